/*
 * Tests the first argument of a list against an option's names and, on a match, takes it off the
 * list, with its value when the caller gives a target. The two wrappers answer for an empty list;
 * match_option itself needs at least one argument.
 */
#include "orreryctl_options.h"

#include "orreryctl_output.h"

namespace OrreryCtl {

Result match_option(QStringList& args, const QString& long_name, const QString& short_name, QString* value)
{
    const QString& first = args.constFirst();
    // Only an option that takes a value is split at '=': '--size=5' is compared as '--size' and
    // yields '5', while a flag given as '--quiet=1' does not match '--quiet'.
    const qsizetype equals = value ? first.indexOf(QLatin1Char('=')) : -1;
    const QString compared = equals >= 0 ? first.left(equals) : first;
    // An empty name never matches (match_flag has no short name).
    if ((long_name.isEmpty() || compared != long_name) && (short_name.isEmpty() || compared != short_name))
        return OPTION_NOT_MATCHED;
    // `first` refers into the list, so it must not be used from here on.
    const QString taken = args.takeFirst();
    if (!value)
        return OPTION_MATCHED;
    if (equals >= 0) {
        *value = taken.mid(equals + 1);
        return OPTION_MATCHED;
    }
    // A value that starts with '-', such as -5, is accepted only in the '=' form.
    if (!args.isEmpty() && args.constFirst() != QLatin1String("--") && !args.constFirst().startsWith(QLatin1Char('-'))) {
        *value = args.takeFirst();
        return OPTION_MATCHED;
    }
    print_err("\nOption '{}' requires a value\n", long_name.isEmpty() ? short_name : long_name);
    return OPTION_MISSING_VALUE;
}

Result match_option_value(QStringList& args, const QString& long_name, const QString& short_name, QString* value)
{
    return args.isEmpty() ? OPTION_NOT_MATCHED : match_option(args, long_name, short_name, value);
}

Result match_flag(QStringList& args, const QString& name, QString* value)
{
    return args.isEmpty() ? OPTION_NOT_MATCHED : match_option(args, name, QString(), value);
}

} // namespace OrreryCtl
