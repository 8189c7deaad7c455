/*
 * Reads and checks the arguments of the job queue commands, taking accepted words off the front of
 * a shared list. What a parser does not take stays in the list for whoever reads next, and "--"
 * ends a subcommand's own arguments. Refusals are printed here, so a caller only has to pass the
 * failure on.
 */
#include "vctl_mod_jq_args.h"

#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "vctl_mod_jq_rpc.h"

#include <limits>

namespace OrreryCtl {

bool is_flag(const QString& arg)
{
    return arg.startsWith(QLatin1Char('-')) && arg != QLatin1String("--");
}

bool has_argument(QStringList& args)
{
    return !args.isEmpty() && args.constFirst() != QLatin1String("--");
}

namespace JQ {

std::optional<qint64> parse_int64(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    bool negative = false;
    if (text.front() == u'+' || text.front() == u'-') {
        negative = text.front() == u'-';
        // Only one sign is removed, so "+-5" fails at the second one in the digit loop.
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;
    // Accumulated as a negative number, whose range is one larger.
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Tests before multiplying, so the next line cannot overflow. After 922337203685477580 a
        // digit 8 is accepted and gives exactly the minimum, while a 9 is refused.
        if (value < (min + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // The minimum has no positive counterpart: "-9223372036854775808" was returned above, and the
    // same digits without the minus are refused.
    if (value == min)
        return std::nullopt;
    return -value;
}

std::optional<QVariant> take_queue(QStringList& args, FILE* stream)
{
    // A filled optional holding an invalid variant means that no queue was named; an empty
    // optional means a refusal already printed.
    if (!has_argument(args) || is_flag(args.constFirst()))
        return QVariant();
    const QString text = args.takeFirst();
    const QVariant queue = parse_queue_id(text);
    if (!queue.isValid()) {
        print_to(stream, "\nInvalid queue identifier '{}'\n", text);
        return std::nullopt;
    }
    return queue;
}

std::optional<qint64> take_job_id(QStringList& args, const QString& subcommand)
{
    // A negative number such as "-5" counts as a missing ID because of its dash.
    if (!has_argument(args) || args.constFirst().startsWith(QLatin1Char('-'))) {
        print_err("\nSubcommand '{}' requires a job ID value\n", subcommand);
        return std::nullopt;
    }
    const QString text = args.takeFirst();
    const std::optional<qint64> id = parse_int64(text);
    if (!id || *id < 1) {
        print_err("\nInvalid job ID value '{}'\n", text);
        return std::nullopt;
    }
    return id;
}

Result invalid_subcommand_flag(const QString& flag, const QString& subcommand, FILE* stream)
{
    print_to(stream, "\nInvalid flag '{}' for the subcommand '{}'\n", flag, subcommand);
    return STOP_FAILURE;
}

Result parse_file_flags(QStringList& args, std::initializer_list<Switch> switches, std::optional<QString>& file,
                        const QString& subcommand, FILE* invalid_stream)
{
    // Words are left for the next subcommand, so flags must come before them.
    while (has_argument(args) && args.constFirst().startsWith(QLatin1Char('-'))) {
        bool matched = false;
        for (const Switch& s : switches) {
            if (match_option_value(args, QLatin1String(s.long_name), QLatin1String(s.short_name), nullptr) == OPTION_MATCHED) {
                *s.on = matched = true;
                break;
            }
        }
        if (matched)
            continue;
        QString value;
        const Result r = match_option_value(args, QStringLiteral("--file"), QStringLiteral("-f"), &value);
        if (r == OPTION_MISSING_VALUE)
            return STOP_FAILURE;
        if (r != OPTION_MATCHED)
            return invalid_subcommand_flag(args.constFirst(), subcommand, invalid_stream);
        file = value;
    }
    return CONTINUE;
}

Result failed(const std::exception& e)
{
    print_err("\n{}\n", e.what());
    return STOP_FAILURE;
}

} // namespace JQ
} // namespace OrreryCtl
