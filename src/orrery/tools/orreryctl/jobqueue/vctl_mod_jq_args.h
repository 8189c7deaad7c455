#pragma once
// The argument tests of the job-queue commands and their shared refusals.

#include "orreryctl_handler.h"

#include <QString>
#include <QStringList>

#include <QStringView>
#include <QVariant>

#include <cstdio>

#include <exception>
#include <initializer_list>
#include <optional>

namespace OrreryCtl {

// Begins with "-" and is not exactly "--"; a lone "-" is a flag.
bool is_flag(const QString& arg);
// The list is not empty and its first word is not "--": the subcommand still has an argument of
// its own. Nothing is removed.
bool has_argument(QStringList& args);

namespace JQ {

// A base-10 signed 64-bit number that is the whole text: an optional sign and digits only.
std::optional<qint64> parse_int64(QStringView text);

// The optional QUEUE that leads a subcommand's arguments: a first argument of its own that is no
// flag is taken off and read with parse_queue_id. No value, with "\nInvalid queue identifier '{}'\n"
// on `stream`, for one that names no queue; an invalid selector when there is none (the default
// queue).
std::optional<QVariant> take_queue(QStringList& args, FILE* stream = stderr);

// The job ID that is the subcommand's first argument, taken off: a base-10 integer of at least 1.
// No value, with "\nSubcommand '{}' requires a job ID value\n" or "\nInvalid job ID value '{}'\n"
// on standard error, when it is missing ("--" or a flag where it belongs) or malformed.
std::optional<qint64> take_job_id(QStringList& args, const QString& subcommand);

// "\nInvalid flag '{}' for the subcommand '{}'\n" on `stream`; 256.
Result invalid_subcommand_flag(const QString& flag, const QString& subcommand, FILE* stream = stdout);

// A flag without a value and what it turns on.
struct Switch {
    const char* long_name;
    const char* short_name;
    bool* on;
};
// The flags of an export or import, up to "--" or a word: the switches and "-f"/"--file" with a
// value (the last one wins). 0; 256 after the matcher's message, or after the invalid-flag refusal
// on `invalid_stream` for any other flag.
Result parse_file_flags(QStringList& args, std::initializer_list<Switch> switches, std::optional<QString>& file,
                        const QString& subcommand, FILE* invalid_stream = stdout);
// A failed daemon call: its text as "\n{}\n" on standard error; 256.
Result failed(const std::exception& e);

} // namespace JQ
} // namespace OrreryCtl
