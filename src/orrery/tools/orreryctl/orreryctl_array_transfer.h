#pragma once
// The arrays that the tool exports and imports whole through the daemon's configuration store (the
// tracked INI directives, the monitoring rules): their options, the question before an export
// overwrites a file, the export written whole or not at all, the input read as a JSON array, and
// the export, import and default steps that both commands take against the daemon.

#include "orreryctl_handler.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <variant>

namespace OrreryCtl {

// The etc directory of the daemon's shipped defaults, named by the help texts.
QString daemon_etc_dir();

// The options at the front of `args`, up to "--" or the first word that is no option:
// "-f"/"--file" FILE when `file` is given, "-y"/"--yes" when `yes` is given. 0 when parsed; 256
// after "Invalid option '{}' for the subcommand '{}'" or a missing value on standard error.
Result parse_transfer_options(QStringList& args, const QString& subcommand, std::optional<QString>* file, bool* yes);

// Refuses a file the tool may not write (see PrivateFile) on standard error, then asks (default
// yes) before an existing one is overwritten, also when standard input is no terminal; false when
// refused, declined or input ends.
bool confirm_overwrite(const std::optional<QString>& file);

// The array as indented JSON: to standard output followed by an empty line, or into a private
// file, which replaces an older one only once every byte is written. Throws "Failed to open file
// '{}': {}" and "Failed to write file '{}': {}"; an older file then stays as it was.
void write_array_export(const QJsonArray& array, const std::optional<QString>& file);

// What an import says while it reads.
struct ArrayImport {
    // Printed before standard input is read.
    const char* notice;
    // The notice also when standard input is no terminal.
    bool notice_always;
    // Asked (default no) before a file is read while standard input is a terminal and no --yes
    // was given ("{}" the file's name); null: never asked.
    const char* file_question;
    // fmt texts on standard error: the parser's error and offset; a document that is no array.
    const char* parse_error;
    const char* not_array;
    // On standard error when an element is no string; null: elements of any kind.
    const char* not_strings;
    // Printed once stored ("{}" the new configuration id).
    const char* imported;
};

// The array from the file or from standard input; otherwise the result to return: 256 after a
// message on standard error or a declined question, 257 after "Empty input!" for empty standard
// input.
std::variant<QJsonArray, Result> read_array_import(const std::optional<QString>& file, bool yes, const ArrayImport& how);

// The daemon's side of a step: nullopt (or false) when the command's client is missing, which its
// lookup has already said; a VException when the daemon fails.
using FetchArray = std::function<std::optional<QJsonArray>()>;
using StoreArray = std::function<std::optional<quint32>(const QJsonArray&)>;
using LoadDefaults = std::function<bool()>;

// `export`: the question before an existing file is overwritten, then the fetched array written
// out. CONTINUE, or STOP_FAILURE with a daemon or file error logged.
Result export_array(const std::optional<QString>& file, const FetchArray& fetch);

// `import`: the array read as `how` says, checked, stored and the new configuration id printed.
Result import_array(const std::optional<QString>& file, bool yes, const ArrayImport& how, const StoreArray& store);

// `default`: asks `question` (default no) while standard input is a terminal and no --yes was
// given (null: never asked), then loads the daemon's shipped defaults and prints `loaded`.
Result load_default_array(bool yes, const char* question, const LoadDefaults& load, const char* loaded);

} // namespace OrreryCtl
