#pragma once
// `job list`: the jobs of one queue or of all queues as a table, optionally sorted.

#include "orreryctl_subcommand.h"

#include <QVariant>

namespace OrreryCtl::JQ {

class JobList : public SubCommand
{
    Q_OBJECT

public:
    explicit JobList(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    // The default queue, no options.
    Result run() override { return list(QVariant(), 0); }
    // `options`: the JobListOption bits.
    Result list(const QVariant& queue, unsigned options);
};

} // namespace OrreryCtl::JQ
