#pragma once
// `queue export` and `queue import`: the daemon's export documents written to a file or standard
// output, and read back, checked, shown and confirmed before an import. The reading and the outline
// checks are shared with `job import`.

#include "orreryctl_subcommand.h"

#include <QJsonObject>
#include <QString>
#include <QVariant>

#include <cstdio>
#include <optional>

namespace OrreryCtl::JQ {

class QueueExport : public SubCommand
{
    Q_OBJECT

public:
    explicit QueueExport(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    // All queues to standard output.
    Result run() override;
    Result run_export(const QVariant& queue, const std::optional<QString>& file, bool yes);
    Result export_one(const QVariant& queue, const std::optional<QString>& file);
    Result export_all(const std::optional<QString>& file);
};

class QueueImport : public SubCommand
{
    Q_OBJECT

public:
    enum Flag : unsigned { YES = 1, SUSPEND = 2 };

    explicit QueueImport(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result import(const std::optional<QString>& file, unsigned flags);
    Result import_all(const QJsonObject& document, unsigned flags);
    Result import_one(const QJsonObject& document, unsigned flags);
};

// The document as indented JSON: into the file (written whole beside it, then renamed over it,
// readable by its owner only), or to standard output with an empty line after it. False, with the
// message on standard error, when the file could not be written; an older file then stays as it was.
bool write_export(const QJsonObject& document, const std::optional<QString>& file);

// What reading an import needs to say: the notice shown before reading a terminal, and where a
// JSON parse error goes.
struct ImportReading {
    const char* terminal_notice;
    FILE* parse_errors;
};

// The whole input (the file, or standard input) as one JSON object; no value after a message.
std::optional<QJsonObject> read_json_object(const std::optional<QString>& file, const ImportReading& reading);
// Queue imports: their notice, parse errors on standard error.
std::optional<QJsonObject> read_import_input(const std::optional<QString>& file);

// "metadata" with a "version": no value after a message; true when the version is "1.0", false
// after the warning for another one.
std::optional<bool> check_import_version(const QJsonObject& document);

// 257 the document has the shape of an export, 256 it has not (message printed), 0 its version
// differs.
Result validate_queue_import(const QJsonObject& document);
// A queue object of an import: not empty, named unless it is the default one, with "jobs".
bool validate_import_queue(const QJsonObject& queue);
// The default queue (invalid selector) for a queue marked default, else its name.
QVariant queue_id_from_export(const QJsonObject& queue);

} // namespace OrreryCtl::JQ
