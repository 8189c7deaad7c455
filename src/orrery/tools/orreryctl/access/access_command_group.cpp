/*
 * Turns the words after `group` into calls on AccessDb. run_subcommand compares the word with
 * fixed names and either hands a small lambda to read, read_named or change_named, or passes the
 * remaining arguments to a helper. The helpers take their arguments in command-line order, stop
 * with STOP_FAILURE when one is missing, and enter change() last, so no transaction starts on an
 * incomplete command. Inside change() the first false ends the work and rolls back what was
 * already done.
 */
#include "access_command_group.h"

#include "access_db.h"
#include "access_help.h"
#include "access_permissions.h"
#include "orreryctl_options.h"

namespace OrreryCtl {

AccessCommandGroup::AccessCommandGroup(Module* module)
    : AccessCommand(module, QStringLiteral("group"), QStringLiteral("Manage RBAC groups"))
{
}

void AccessCommandGroup::print_help()
{
    print_help_layout(GROUP_HELP, "");
}

// The bool after `args` decides whether the group name may begin with "-": `enable` takes "-x" as
// a name, while `disable` stops with its message.
std::optional<Result> AccessCommandGroup::run_subcommand(const QString& word, QStringList& args)
{
    if (word == QLatin1String("list"))
        return read([](AccessDb& db) { return db.list_groups(); });
    if (word == QLatin1String("print"))
        return read_named(args, true, "\nSubcommand 'print' requires a GROUP\n",
                          [](AccessDb& db, const QString& group) { return db.print_group(group); });
    if (word == QLatin1String("remove"))
        return change_named(args, true, "\nSubcommand 'remove' requires a GROUP\n",
                            [](AccessDb& db, const QString& group) { return db.remove_group(group); });
    if (word == QLatin1String("enable"))
        return change_named(args, true, "\nSubcommand 'enable' requires a GROUP\n",
                            [](AccessDb& db, const QString& group) { return db.set_group_disabled(group, false); });
    if (word == QLatin1String("disable"))
        return change_named(args, false, "\nSubcommand 'disable' requires a GROUP\n",
                            [](AccessDb& db, const QString& group) { return db.set_group_disabled(group, true); });
    if (word == QLatin1String("comment")) {
        const auto group = take_argument(args, false, "\nSubcommand 'comment' requires a GROUP\n");
        if (!group)
            return STOP_FAILURE;
        // The text may begin with "-", so a comment such as "-temporary" is accepted; the group
        // before it may not.
        const auto comment = take_argument(args, true, "\nSubcommand 'comment' requires a COMMENT\n");
        return comment ? change([&](AccessDb& db) { return db.set_group_comment(*group, *comment); }) : STOP_FAILURE;
    }
    if (word == QLatin1String("add-user"))
        return members(args, true);
    if (word == QLatin1String("remove-user"))
        return members(args, false);
    if (word == QLatin1String("set-permissions"))
        return set_permissions(args);
    if (word == QLatin1String("add"))
        return add(args);
    // No value means the word is unknown, which differs from STOP_FAILURE, where the word was
    // known but its arguments or its work failed.
    return std::nullopt;
}

// Serves both directions; `adding` picks the word in the messages, the AccessDb call, and whether
// the user list may begin with "-".
Result AccessCommandGroup::members(QStringList& args, bool adding)
{
    const char* const sub = adding ? "add-user" : "remove-user";
    const auto group = take_argument(args, false, fmt::format("\nSubcommand '{}' requires a GROUP\n", sub));
    if (!group)
        return STOP_FAILURE;
    const auto users = take_list(args, adding, fmt::format("\nSubcommand '{}' requires USER(s)\n", sub),
                                 fmt::format("\nSubcommand '{}' requires at least one USER\n", sub));
    if (!users)
        return STOP_FAILURE;
    AccessDb* db = access_db();
    // The users are checked before the transaction, but the group is not: change_membership looks
    // it up for each user. take_list refuses an empty list, so the loop below runs at least once
    // and an unknown group is still noticed.
    if (!db || !all_exist(*users, [db](const QString& user) { return db->user_exists(user); }, "user"))
        return STOP_FAILURE;
    // With "u1,u2" and a failure at u2, the change for u1 is rolled back too. A user who already
    // has the wanted membership counts as success and does not stop the loop.
    return change([&](AccessDb& access) {
        for (const QString& user : *users)
            if (!(adding ? access.add_user_to_group(user, *group) : access.remove_user_from_group(user, *group)))
                return false;
        return true;
    });
}

Result AccessCommandGroup::set_permissions(QStringList& args)
{
    const auto group = take_argument(args, false, "\nSubcommand 'set-permissions' requires a GROUP\n");
    if (!group)
        return STOP_FAILURE;
    // A leading "-" must be allowed here because set_group_permissions reads it as "take these
    // permissions away".
    const auto permission_text = take_argument(args, true, "\nSubcommand 'set-permissions' requires PERMISSIONS\n");
    if (!permission_text)
        return STOP_FAILURE;
    // Without a list the empty QStringList reaches named_or_all_services, whose default turns it
    // into the full list of services.
    const std::optional<QStringList> services = named_or_all_services(take_optional_list(args).value_or(QStringList()));
    if (!services)
        return STOP_FAILURE;
    return change([&](AccessDb& access) {
        for (const QString& service : *services)
            if (!access.set_group_permissions(*group, *permission_text, service))
                return false;
        return true;
    });
}

std::optional<QStringList> AccessCommandGroup::named_or_all_services(QStringList named, bool all_when_none)
{
    AccessDb* db = access_db();
    if (!db || !all_exist(named, [db](const QString& service) { return db->service_exists(service); }, "service"))
        return std::nullopt;
    // An empty list has no names to check above, so it arrives here and is replaced only if the
    // caller asked for that.
    if (named.isEmpty() && all_when_none) {
        const std::optional<QStringList> all = db->services();
        if (!all)
            return std::nullopt;
        named = *all;
    }
    // Sorting gives the changes and their result lines a fixed order, whatever order the names
    // were typed in.
    named.sort();
    return named;
}

Result AccessCommandGroup::add(QStringList& args)
{
    const auto group = take_argument(args, false, "\nSubcommand 'add' requires a GROUP\n");
    if (!group)
        return STOP_FAILURE;
    if (group->isEmpty()) {
        print_err("\nGroup name cannot be empty\n");
        return STOP_FAILURE;
    }
    std::optional<QString> comment;
    std::optional<QString> permission_text;
    QStringList services;
    // Options may come in different orders, and a repeated one replaces the earlier value. The
    // loop ends at "--" or when nothing is left.
    while (!args.isEmpty() && args.constFirst() != QLatin1String("--")) {
        QString value;
        Result m = match_option_value(args, QStringLiteral("--comment"), QStringLiteral("-c"), &value);
        if (m == OPTION_MISSING_VALUE)
            return STOP_FAILURE;
        if (m == OPTION_MATCHED) {
            comment = value;
            continue;
        }
        m = match_option_value(args, QStringLiteral("--permissions"), QStringLiteral("-p"), &value);
        if (m == OPTION_MISSING_VALUE)
            return STOP_FAILURE;
        if (m == OPTION_MATCHED) {
            permission_text = value;
            // The list belongs to the option only when it follows the value directly: `-p P s1,s2`
            // names two services, while `-p P -c text` names none.
            if (auto list = take_optional_list(args))
                services = *list;
            continue;
        }
        print_err("\nInvalid flag '{}' for the subcommand 'add'\n", args.constFirst());
        return STOP_FAILURE;
    }

    // Named services are checked first, then the permission text.
    const std::optional<QStringList> checked = named_or_all_services(services, false);
    if (!checked)
        return STOP_FAILURE;
    if (permission_text && !parse_permissions(*permission_text)) {
        print_err("\nInvalid permissions value '{}'\n", *permission_text);
        return STOP_FAILURE;
    }
    // The second call widens an empty list to all services, but only when there are permissions to
    // set; otherwise a new group gets no permission rows.
    const std::optional<QStringList> targets = permission_text ? named_or_all_services(*checked, true) : checked;
    if (!targets)
        return STOP_FAILURE;
    // The group must be added first, because the comment and permission calls find it by name. A
    // later failure removes the new group again.
    return change([&](AccessDb& access) {
        if (!access.add_group(*group) || (comment && !access.set_group_comment(*group, *comment)))
            return false;
        if (permission_text)
            for (const QString& service : *targets)
                if (!access.set_group_permissions(*group, *permission_text, service))
                    return false;
        return true;
    });
}

} // namespace OrreryCtl
