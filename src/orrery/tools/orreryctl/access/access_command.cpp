/*
 * Shared groundwork for the access subcommands: they take their arguments off the front of the
 * word list, then run a callback against the access database, either inside a transaction or as a
 * plain read. Helpers that refuse an argument print the caller's message themselves, so the caller
 * only has to pass the failure on.
 */
#include "access_command.h"

#include "access_db.h"
#include "module_access.h"
#include "orreryctl_output.h"

namespace OrreryCtl {

Result AccessCommand::execute(QStringList& args)
{
    static constexpr DispatchTexts texts{"\nMissing subcommand for command '{}'\n",
                                         "\nInvalid option '{}' for command '{}'\n",
                                         "\nInvalid subcommand '{}' for '{}'\n"};
    return dispatch_words(args, texts, stderr, [this](const QString& word, QStringList& rest) {
        return run_subcommand(word, rest);
    });
}

AccessDb* AccessCommand::access_db()
{
    // Null when the module is of another type; change() and read() turn that into STOP_FAILURE.
    auto* access = qobject_cast<ModuleAccess*>(module());
    return access ? access->access_db() : nullptr;
}

std::optional<QString> AccessCommand::take_argument(QStringList& args, bool dash_allowed, std::string_view missing)
{
    // The empty test has to come first, as constFirst() needs an element. "--" is refused even
    // where a dash is allowed, and a refused word stays in the list.
    if (args.isEmpty() || args.constFirst() == QLatin1String("--") ||
        (!dash_allowed && args.constFirst().startsWith(QLatin1Char('-')))) {
        // The text is passed as an argument, not as the format, so braces in it are printed as
        // they are.
        print_err("{}", missing);
        return std::nullopt;
    }
    return args.takeFirst();
}

QStringList AccessCommand::split_list(const QString& list)
{
    // "a,,b," gives "a" and "b", and "," gives an empty list. Spaces are kept.
    return list.split(QLatin1Char(','), Qt::SkipEmptyParts);
}

std::optional<QStringList> AccessCommand::take_list(QStringList& args, bool dash_allowed, std::string_view missing,
                                                    std::string_view empty)
{
    const std::optional<QString> list = take_argument(args, dash_allowed, missing);
    if (!list)
        return std::nullopt;
    QStringList names = split_list(*list);
    // Reached by an argument such as ",", which is present but names nothing; it has already been
    // taken off the list by then.
    if (names.isEmpty()) {
        print_err("{}", empty);
        return std::nullopt;
    }
    return names;
}

std::optional<QStringList> AccessCommand::take_optional_list(QStringList& args)
{
    // Absence is no error here: nothing is printed and the word is left for whoever reads next. A
    // lone "," still returns a list, an empty one.
    if (args.isEmpty() || args.constFirst() == QLatin1String("--") || args.constFirst().startsWith(QLatin1Char('-')))
        return std::nullopt;
    return split_list(args.takeFirst());
}

Result AccessCommand::change(const std::function<bool(AccessDb&)>& changes)
{
    AccessDb* db = access_db();
    if (!db || !db->begin_transaction())
        return STOP_FAILURE;
    // Commits only if the callback returned true; a false callback or a failed commit both lead to
    // the rollback. A transaction that never began returns above without one.
    if (!changes(*db) || !db->commit()) {
        db->rollback();
        return STOP_FAILURE;
    }
    return CONTINUE;
}

Result AccessCommand::read(const std::function<bool(AccessDb&)>& reading)
{
    AccessDb* db = access_db();
    return db && reading(*db) ? CONTINUE : STOP_FAILURE;
}

Result AccessCommand::change_named(QStringList& args, bool dash_allowed, std::string_view missing,
                                   const std::function<bool(AccessDb&, const QString&)>& changes)
{
    const std::optional<QString> name = take_argument(args, dash_allowed, missing);
    // The name is taken before the database is touched, so a missing argument never opens a
    // transaction.
    return name ? change([&](AccessDb& db) { return changes(db, *name); }) : STOP_FAILURE;
}

Result AccessCommand::read_named(QStringList& args, bool dash_allowed, std::string_view missing,
                                 const std::function<bool(AccessDb&, const QString&)>& reading)
{
    const std::optional<QString> name = take_argument(args, dash_allowed, missing);
    return name ? read([&](AccessDb& db) { return reading(db, *name); }) : STOP_FAILURE;
}

bool AccessCommand::all_exist(const QStringList& names, const std::function<bool(const QString&)>& exists,
                              const char* what)
{
    // Stops at the first unknown name and reports only that one; an empty list passes.
    for (const QString& name : names) {
        if (!exists(name)) {
            print_err("\nNo {} with the name '{}'\n", what, name);
            return false;
        }
    }
    return true;
}

} // namespace OrreryCtl
