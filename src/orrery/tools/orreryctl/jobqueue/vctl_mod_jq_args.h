#pragma once
// The argument tests of the job-queue commands and their shared refusals.

#include "orreryctl_handler.h"

#include <QString>
#include <QStringList>

#include <exception>

namespace OrreryCtl {

// Begins with "-" and is not exactly "--"; a lone "-" is a flag.
bool is_flag(const QString& arg);
// The list is not empty and its first word is not "--": the subcommand still has an argument of
// its own. Nothing is removed.
bool has_argument(QStringList& args);

namespace JQ {

// "\nInvalid flag '{}' for the subcommand '{}'\n" on standard output; 256.
Result invalid_subcommand_flag(const QString& flag, const QString& subcommand);
// A failed daemon call: its text as "\n{}\n" on standard error; 256.
Result failed(const std::exception& e);

} // namespace JQ
} // namespace OrreryCtl
