#pragma once
// The flag parser of the database commands that take flags before their run: flags and options
// from the front of the arguments, up to "--" or the first word that is no option, which stays for
// the module.

#include "orreryctl_handler.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <span>

namespace OrreryCtl::Database {

struct CommandFlag {
    const char* long_name;
    const char* short_name;
    bool* set;
};

struct CommandOption {
    const char* long_name;
    const char* short_name;
    std::optional<QString>* value; // a later one replaces an earlier one
};

// CONTINUE when the flags were read; STOP_FAILURE after the option matcher's message about a
// missing value, or after `invalid` (a format of the word and `command`) on standard output.
Result read_flags(QStringList& args, std::span<const CommandFlag> flags, std::span<const CommandOption> options,
                  const char* invalid, const QString& command);

} // namespace OrreryCtl::Database
