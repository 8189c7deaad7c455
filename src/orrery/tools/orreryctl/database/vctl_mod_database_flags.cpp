/*
 * Reads leading flags and options off an argument list by trying each word against two tables and
 * writing the results through the pointers in them. It stops at the first word that is not an
 * option, or at the first error.
 */
#include "vctl_mod_database_flags.h"

#include "orreryctl_options.h"
#include "orreryctl_output.h"

namespace OrreryCtl::Database {

// A flag is only ever set to true here, so the caller has to initialise it. On failure, the values
// read before the bad word stay written.
Result read_flags(QStringList& args, std::span<const CommandFlag> flags, std::span<const CommandOption> options,
                  const char* invalid, const QString& command)
{
    // Handles one word: a result if some table entry matched or lacked its value, nullopt if no
    // entry knows it.
    const auto next = [&]() -> std::optional<Result> {
        for (const CommandFlag& flag : flags) {
            if (match_option_value(args, QLatin1String(flag.long_name), QLatin1String(flag.short_name), nullptr) ==
                OPTION_MATCHED) {
                *flag.set = true;
                return CONTINUE;
            }
        }
        for (const CommandOption& option : options) {
            QString value;
            const Result r =
                match_option_value(args, QLatin1String(option.long_name), QLatin1String(option.short_name), &value);
            if (r == OPTION_MATCHED) {
                *option.value = value;
                return CONTINUE;
            }
            if (r == OPTION_MISSING_VALUE)
                return STOP_FAILURE;
        }
        return std::nullopt;
    };
    // The loop relies on a match taking its words off args; otherwise the same word would come up
    // again.
    while (!args.isEmpty()) {
        // Copied before next() changes args, so that the message can still show the word.
        const QString first = args.constFirst();
        if (first == QLatin1String("--") || !first.startsWith(QLatin1Char('-')))
            break;
        const std::optional<Result> r = next();
        if (!r) {
            print_to(stdout, invalid, first, command);
            return STOP_FAILURE;
        }
        if (*r != CONTINUE)
            return *r;
    }
    return CONTINUE;
}

} // namespace OrreryCtl::Database
