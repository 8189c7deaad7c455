#pragma once
// The `timezones` command: the time-zone identifiers that the running daemon accepts for jobs and
// queue defaults, one per line, optionally only those that contain a filter.

#include "orreryctl_command.h"

namespace OrreryCtl::JQ {

class Timezones : public Command
{
    Q_OBJECT

public:
    explicit Timezones(Module* module);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override { return list(QString()); }
    // 0 when an identifier was printed; 256 when none matched or the daemon call failed.
    Result list(const QString& filter);
};

} // namespace OrreryCtl::JQ
