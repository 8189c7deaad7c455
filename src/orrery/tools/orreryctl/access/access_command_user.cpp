/*
 * Turns the words after `user` into calls on AccessDb. Short subcommands go straight from
 * run_subcommand to read, read_named or change_named with a lambda; those with options, lists or a
 * password go through a private helper. A helper gathers its input, including prompts and
 * confirmations, before it enters change(), so no transaction is open while a person is typing.
 * Within change() the first failing step returns false and the earlier steps are rolled back.
 */
#include "access_command_user.h"

#include "access_db.h"
#include "access_help.h"
#include "orreryctl_console.h"
#include "orreryctl_options.h"

namespace OrreryCtl {

namespace {

// A command line is visible in the process list while the tool runs.
void warn_visible_password()
{
    print_err("\nWarning: a password given on the command line can be seen by other local users\n");
}

} // namespace

AccessCommandUser::AccessCommandUser(Module* module)
    : AccessCommand(module, QStringLiteral("user"), QStringLiteral("Manage RBAC users"))
{
}

void AccessCommandUser::print_help()
{
    print_help_layout(USER_HELP, "");
}

// The bool after `args` says whether a name may begin with "-": `enable` accepts such a user,
// while `disable`, `unlock` and `remove` stop with their message.
std::optional<Result> AccessCommandUser::run_subcommand(const QString& word, QStringList& args)
{
    if (word == QLatin1String("list"))
        return read([](AccessDb& db) { return db.list_users(); });
    if (word == QLatin1String("print"))
        return print(args);
    if (word == QLatin1String("enable"))
        return change_named(args, true, "\nSubcommand 'enable' requires a USER\n",
                            [](AccessDb& db, const QString& user) { return db.set_user_disabled(user, false); });
    if (word == QLatin1String("disable"))
        return change_named(args, false, "\nSubcommand 'disable' requires a USER\n",
                            [](AccessDb& db, const QString& user) { return db.set_user_disabled(user, true); });
    if (word == QLatin1String("unlock"))
        return change_named(args, false, "\nSubcommand 'unlock' requires a USER\n",
                            [](AccessDb& db, const QString& user) { return db.unlock_user(user); });
    if (word == QLatin1String("remove"))
        return change_named(args, false, "\nSubcommand 'remove' requires a USER\n",
                            [](AccessDb& db, const QString& user) { return db.remove_user(user); });
    if (word == QLatin1String("comment")) {
        const auto user = take_argument(args, false, "\nSubcommand 'comment' requires a USER\n");
        if (!user)
            return STOP_FAILURE;
        // A comment that begins with "-" is refused here, so the text has to start with another
        // character.
        const auto comment = take_argument(args, false, "\nSubcommand 'comment' requires a COMMENT\n");
        return comment ? change([&](AccessDb& db) { return db.set_user_comment(*user, *comment); }) : STOP_FAILURE;
    }
    if (word == QLatin1String("add-group"))
        return memberships(args, true);
    if (word == QLatin1String("remove-group"))
        return memberships(args, false);
    if (word == QLatin1String("password"))
        return password(args);
    if (word == QLatin1String("add"))
        return add(args);
    return std::nullopt;
}

Result AccessCommandUser::print(QStringList& args)
{
    const auto user = take_argument(args, false, "\nSubcommand 'print' requires a USER\n");
    if (!user)
        return STOP_FAILURE;
    bool utc = false;
    // Takes flags until "--" or the first argument without a leading "-", which stays in `args`.
    // Giving the flag twice has the same effect as once.
    while (!args.isEmpty() && args.constFirst() != QLatin1String("--") && args.constFirst().startsWith(QLatin1Char('-'))) {
        if (args.constFirst() != QLatin1String("-u") && args.constFirst() != QLatin1String("--utc")) {
            print_err("\nInvalid flag '{}' for the subcommand 'print'\n", args.constFirst());
            return STOP_FAILURE;
        }
        args.removeFirst();
        utc = true;
    }
    return read([&](AccessDb& db) { return db.print_user(*user, utc); });
}

Result AccessCommandUser::memberships(QStringList& args, bool adding)
{
    // `adding` selects both this word for the messages and the AccessDb call in the loop below.
    const char* const sub = adding ? "add-group" : "remove-group";
    const auto user = take_argument(args, false, fmt::format("\nSubcommand '{}' requires a USER\n", sub));
    if (!user)
        return STOP_FAILURE;
    const auto groups = take_list(args, false, fmt::format("\nSubcommand '{}' requires GROUP(s)\n", sub),
                                  fmt::format("\nSubcommand '{}' requires at least one GROUP\n", sub));
    if (!groups)
        return STOP_FAILURE;
    AccessDb* db = access_db();
    // The groups are checked before the transaction; the user is looked up inside it by
    // change_membership. take_list never yields an empty list, so an unknown user is always met in
    // the loop.
    if (!db || !all_exist(*groups, [db](const QString& group) { return db->group_exists(group); }, "group"))
        return STOP_FAILURE;
    return change([&](AccessDb& access) {
        for (const QString& group : *groups)
            if (!(adding ? access.add_user_to_group(*user, group) : access.remove_user_from_group(*user, group)))
                return false;
        return true;
    });
}

Result AccessCommandUser::password(QStringList& args)
{
    const auto user = take_argument(args, false, "\nSubcommand 'password' requires a USER\n");
    if (!user)
        return STOP_FAILURE;
    std::optional<QString> secret;
    // The next argument is the password unless it begins with "-", in which case the password is
    // read by read_password instead. An empty argument does not begin with "-", so it is taken and
    // leads to the confirmation below.
    if (!args.isEmpty() && args.constFirst() != QLatin1String("--") && !args.constFirst().startsWith(QLatin1Char('-'))) {
        secret = args.takeFirst();
        warn_visible_password();
    } else {
        // Asked twice without echo on a terminal, or one line of standard input.
        secret = read_password();
        if (!secret)
            return STOP_FAILURE;
    }
    // set_user_password stores NULL for an empty password, so the user is asked first; declining
    // leaves the old password in place.
    if (secret->isEmpty()) {
        print_out("Using an empty password disables the user. Are you sure you want to continue?");
        if (!confirm(true))
            return STOP_FAILURE;
    }
    return change([&](AccessDb& db) { return db.set_user_password(*user, *secret); });
}

// Collects the options first and touches the database only when the whole line has been
// understood. A repeated option replaces the earlier value, so `-g g1 -g g2` joins g2 alone.
Result AccessCommandUser::add(QStringList& args)
{
    const auto user = take_argument(args, false, "\nSubcommand 'add' requires a USER\n");
    if (!user)
        return STOP_FAILURE;
    if (user->isEmpty()) {
        print_err("\nUser name cannot be empty\n");
        return STOP_FAILURE;
    }
    std::optional<QString> comment;
    std::optional<QString> secret;
    bool disable = false;
    QStringList groups;
    while (!args.isEmpty() && args.constFirst() != QLatin1String("--")) {
        QString value;
        Result m = match_option_value(args, QStringLiteral("--comment"), QStringLiteral("-c"), &value);
        if (m == OPTION_MISSING_VALUE)
            return STOP_FAILURE;
        if (m == OPTION_MATCHED) {
            comment = value;
            continue;
        }
        m = match_option_value(args, QStringLiteral("--password"), QStringLiteral("-p"), &value);
        if (m == OPTION_MISSING_VALUE)
            return STOP_FAILURE;
        if (m == OPTION_MATCHED) {
            // An empty value is refused here instead of confirmed. Leaving the option out is the
            // way to add a user without setting a password.
            if (value.isEmpty()) {
                print_err("\nPassword cannot be empty\n");
                return STOP_FAILURE;
            }
            secret = value;
            continue;
        }
        // This flag carries no value, hence the null pointer and the single test for a match.
        if (match_option_value(args, QStringLiteral("--disable"), QStringLiteral("-d"), nullptr) == OPTION_MATCHED) {
            disable = true;
            continue;
        }
        m = match_option_value(args, QStringLiteral("--group"), QStringLiteral("-g"), &value);
        if (m == OPTION_MISSING_VALUE)
            return STOP_FAILURE;
        if (m == OPTION_MATCHED) {
            // Splitting can leave no name at all, which is refused so that the option is not
            // silently ignored.
            groups = split_list(value);
            if (groups.isEmpty()) {
                print_err("\nThe --group flag requires at least one GROUP\n");
                return STOP_FAILURE;
            }
            continue;
        }
        print_err("\nInvalid flag '{}' for the subcommand 'add'\n", args.constFirst());
        return STOP_FAILURE;
    }
    // Warning after the loop gives one message even when the option is repeated, and none when a
    // later option is invalid.
    if (secret)
        warn_visible_password();
    groups.sort();

    // With no groups there is nothing to look up, but a database that cannot be opened still stops
    // the command here.
    AccessDb* db = access_db();
    if (!db || !all_exist(groups, [db](const QString& group) { return db->group_exists(group); }, "group"))
        return STOP_FAILURE;
    // The user must be added first, since the other calls find it by name. The || chain stops at
    // the first failure, and the rollback then removes the new user too, so no half-configured
    // account remains.
    return change([&](AccessDb& access) {
        if (!access.add_user(*user) || (disable && !access.set_user_disabled(*user, true)) ||
            (secret && !access.set_user_password(*user, *secret)) ||
            (comment && !access.set_user_comment(*user, *comment)))
            return false;
        for (const QString& group : groups)
            if (!access.add_user_to_group(*user, group))
                return false;
        return true;
    });
}

} // namespace OrreryCtl
