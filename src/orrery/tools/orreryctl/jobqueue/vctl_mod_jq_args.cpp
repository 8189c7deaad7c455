#include "vctl_mod_jq_args.h"

#include "orreryctl_output.h"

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

Result invalid_subcommand_flag(const QString& flag, const QString& subcommand)
{
    print_out("\nInvalid flag '{}' for the subcommand '{}'\n", flag, subcommand);
    return STOP_FAILURE;
}

Result failed(const std::exception& e)
{
    print_err("\n{}\n", e.what());
    return STOP_FAILURE;
}

} // namespace JQ
} // namespace OrreryCtl
