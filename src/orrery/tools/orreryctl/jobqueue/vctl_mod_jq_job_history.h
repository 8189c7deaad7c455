#pragma once
// `job history`: past runs of jobs, one page at a time, with filters and a paging cursor.

#include "orreryctl_subcommand.h"

namespace OrreryCtl::JQ {

class JobHistory : public SubCommand
{
    Q_OBJECT

public:
    explicit JobHistory(Command* parent);

    void print_help() override;
};

} // namespace OrreryCtl::JQ
