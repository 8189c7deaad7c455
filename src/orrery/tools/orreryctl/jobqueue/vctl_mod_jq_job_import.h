#pragma once
// `job import`: the jobs of a single-queue export into the default queue or a given one, after the
// outline checks, a listing and a confirmation.

#include "orreryctl_subcommand.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QVariant>

#include <optional>

namespace OrreryCtl::JQ {

class JobImport : public SubCommand
{
    Q_OBJECT

public:
    explicit JobImport(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result import_input(const QVariant& queue, const std::optional<QString>& file, bool yes, bool utc);
    Result import_jobs(const QVariant& queue, const QJsonArray& jobs, bool yes, bool utc);
};

// The whole input as one JSON object (parse errors on standard output); no value after a message.
std::optional<QJsonObject> read_import_object(const std::optional<QString>& file);
// 257 a single-queue document with its jobs, 1 the same with another version, 256 refused.
Result validate_job_import(const QJsonObject& document);
// One row of the listing, or its header for an empty object: name, target, R and schedule, wider
// on a terminal of 112 columns or more, and cut only on a terminal.
void format_import_row(const QJsonObject& job, bool utc, std::optional<int> columns);

} // namespace OrreryCtl::JQ
