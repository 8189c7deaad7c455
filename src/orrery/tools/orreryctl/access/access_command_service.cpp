/*
 * Turns the words after `service` into calls on AccessDb: two readings and one change. Setting
 * permissions works from the service side, applying one permission text to several groups for a
 * single service. Its arguments are taken in command-line order before change() opens the
 * transaction.
 */
#include "access_command_service.h"

#include "access_db.h"
#include "access_help.h"

namespace OrreryCtl {

AccessCommandService::AccessCommandService(Module* module)
    : AccessCommand(module, QStringLiteral("service"), QStringLiteral("Manage RBAC services"))
{
}

void AccessCommandService::print_help()
{
    print_help_layout(SERVICE_HELP, "");
}

std::optional<Result> AccessCommandService::run_subcommand(const QString& word, QStringList& args)
{
    if (word == QLatin1String("list"))
        return read([](AccessDb& db) { return db.list_services(); });
    if (word == QLatin1String("print"))
        return read_named(args, false, "\nSubcommand 'print' requires a SERVICE\n",
                          [](AccessDb& db, const QString& service) { return db.print_service(service); });
    if (word == QLatin1String("set-permissions")) {
        const auto service = take_argument(args, false, "\nSubcommand 'set-permissions' requires a SERVICE\n");
        if (!service)
            return STOP_FAILURE;
        // A leading "-" is allowed because it marks permissions to take away, not an option.
        const auto permission_text = take_argument(args, true, "\nSubcommand 'set-permissions' requires PERMISSIONS\n");
        if (!permission_text)
            return STOP_FAILURE;
        std::optional<QStringList> groups =
            take_list(args, false, "\nSubcommand 'set-permissions' requires GROUP(s)\n",
                      "\nSubcommand 'set-permissions' requires at least one GROUP\n");
        if (!groups)
            return STOP_FAILURE;
        // The sorted order fixes the sequence of changes and result lines.
        groups->sort();
        // The service and the groups are checked inside: an unknown one rolls everything back.
        return change([&](AccessDb& db) {
            // If the second of three groups fails, the third is not tried and the first one's
            // change is undone by the rollback.
            for (const QString& group : *groups)
                if (!db.set_group_permissions(group, *permission_text, *service))
                    return false;
            return true;
        });
    }
    return std::nullopt;
}

} // namespace OrreryCtl
