#pragma once
// `job print ID[:RUN-ID]`: one job with its details and last runs, or one run with its details.

#include "orreryctl_subcommand.h"

namespace OrreryCtl::JQ {

class JobPrint : public SubCommand
{
    Q_OBJECT

public:
    explicit JobPrint(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result print_job(qint64 job_id, bool utc);
    Result print_run(qint64 job_id, qint64 run_id, bool utc);
};

} // namespace OrreryCtl::JQ
