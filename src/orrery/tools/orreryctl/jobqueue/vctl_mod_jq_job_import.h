#pragma once
// `job import`: the jobs of an exported queue into the default queue or a given one.

#include "orreryctl_subcommand.h"

namespace OrreryCtl::JQ {

class JobImport : public SubCommand
{
    Q_OBJECT

public:
    explicit JobImport(Command* parent);

    void print_help() override;
};

} // namespace OrreryCtl::JQ
