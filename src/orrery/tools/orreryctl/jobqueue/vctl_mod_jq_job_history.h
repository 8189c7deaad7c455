#pragma once
// `job history`: past runs of jobs, one page at a time, with filters and a paging cursor.

#include "orreryctl_subcommand.h"

#include <QJsonObject>

namespace OrreryCtl::JQ {

class JobHistory : public SubCommand
{
    Q_OBJECT

public:
    explicit JobHistory(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    // The first page of the default queue.
    Result run() override;
    // One page of `jq.get_job_history` with these params; the next cursor on standard error.
    Result list(const QJsonObject& params, bool utc);
};

} // namespace OrreryCtl::JQ
