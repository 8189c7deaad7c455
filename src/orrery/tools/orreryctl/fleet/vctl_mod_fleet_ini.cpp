/*
 * Lets the user read and change the list of tracked INI directives held by the daemon. Ini only
 * groups the subcommands, and each of these reaches the daemon through the Rpc client that
 * client_of() finds. Export, import and default pass callbacks to shared array transfer functions,
 * which do the reading, asking and reporting. Add and remove share edit_directives(), which
 * fetches the whole list, lets a lambda change the local copy and stores the whole list again, so
 * their lambdas never talk to the daemon themselves.
 */
#include "vctl_mod_fleet_ini.h"

#include "orreryctl_array_transfer.h"
#include "orreryctl_output.h"
#include "vctl_mod_fleet_rpc.h"

#include <vexception.h>

#include <QSet>

#include <functional>
#include <string>

namespace OrreryCtl::Fleet {

namespace {

// The wording that import_array() uses for this list. The values for the {} placeholders come from
// there, so a reworded text has to keep their number and order.
constexpr ArrayImport INI_IMPORT{
    "Reading INI directives list from the standard input (Ctrl-D to finish, Ctrl-C to cancel)...\n", false,
    "Replace the current INI directives with the contents of '{}'?",
    "Failed to parse the directive list: {} at offset {}\n", "Expected a JSON array of directive name strings\n",
    "All array elements must be strings\n", "\nINI directives imported with new conf ID {}\n"};

// The names of an add or remove argument list, or the result after a message.
std::variant<QStringList, Result> names_argument(QStringList& args, const QString& subcommand)
{
    if (args.isEmpty()) {
        print_err("\nMissing NAME[,NAME...] argument for '{}'\n", subcommand);
        return STOP_FAILURE;
    }
    // Exactly one token is accepted. "add a, b" reaches this point as "a," and "b", and the second
    // one is refused instead of being silently dropped.
    const QString token = args.takeFirst();
    if (!args.isEmpty()) {
        print_err("\nUnexpected extra argument(s) for '{}'\n", subcommand);
        return STOP_FAILURE;
    }
    const QStringList names = split_directive_names(token);
    // A token such as "," or one of blanks and commas is present but holds no name, so it gets its
    // own message.
    if (names.isEmpty()) {
        print_err("\nNo directive names given\n");
        return STOP_FAILURE;
    }
    return names;
}

// Changes the stored list for the names given; the summary of the change, or nullopt after saying
// that there was nothing to do.
using DirectiveEdit = std::function<std::optional<std::string>(QJsonArray& list, const QStringList& names)>;

// Add and remove: the names, the stored list changed by `edit` and stored again, then the summary
// with the new conf ID.
Result edit_directives(const Command& command, QStringList& args, const DirectiveEdit& edit)
{
    // The arguments are checked before the client is looked up, so a malformed line ends without
    // any call to the daemon.
    const std::variant<QStringList, Result> names = names_argument(args, command.name());
    if (const Result* r = std::get_if<Result>(&names))
        return *r;
    Rpc* rpc = client_of(command);
    if (!rpc)
        return STOP_FAILURE;
    try {
        // Fetch, edit and store share one try block: if the fetch throws, nothing is stored, and
        // the error is logged for either call.
        QJsonArray list = rpc->get_ini_directives();
        const std::optional<std::string> summary = edit(list, std::get<QStringList>(names));
        // Nothing to change is a success, not an error. The edit has already told the user, and
        // the list is not stored, so no new conf ID arises here.
        if (!summary)
            return CONTINUE;
        // The complete edited list is sent, not the difference; the returned conf ID goes into the
        // summary line.
        const quint32 cid = rpc->set_ini_directives(list);
        print_out("\n{}; new conf ID {}\n", *summary, cid);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return STOP_FAILURE;
    }
    return CONTINUE;
}

} // namespace

QStringList split_directive_names(const QString& token)
{
    QStringList names;
    for (const QString& part : token.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString name = part.trimmed();
        // SkipEmptyParts drops only parts of zero length. In "a, ,b" the middle part is a blank,
        // which becomes empty through trimming and is dropped here, leaving a and b.
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

Ini::Ini(Module* module) : Command(module, QStringLiteral("ini"), QStringLiteral("Manage the tracked PHP INI directives list"))
{
    add_command(new IniExport(this));
    add_command(new IniImport(this));
    add_command(new IniAdd(this));
    add_command(new IniRemove(this));
    add_command(new IniDefault(this));
}

void Ini::print_help()
{
    // print_help_text() fills {0} to {2} itself, so the first extra argument, the daemon's
    // configuration folder, is {3}.
    print_help_text(
        "\nManage the list of PHP INI directives reported by connected PHP nodes.\n"
        "\nUSAGE:\n  {0} {1} {2} <subcommand> [<options>]\n"
        "\nSUBCOMMANDS:\n\n"
        "  export [-f,--file FILENAME]\n"
        "    Print the configured directive list as a JSON array to stdout, or to FILENAME.\n\n"
        "  import [-f,--file FILENAME] [-y,--yes]\n"
        "    Replace the directive list with a JSON array read from stdin or from FILENAME.\n\n"
        "  add NAME[,NAME...]\n"
        "    Add one or more directive names to the configured list (deduplicating).\n\n"
        "  remove NAME[,NAME...]\n"
        "    Remove one or more directive names from the configured list.\n\n"
        "  default [-y,--yes]\n"
        "    Replace the configured list with the bundled defaults from '{3}/default_ini_directives.json'.\n\n"
        "The Orrery daemon must be running for these subcommands to work.\n",
        daemon_etc_dir());
}

IniExport::IniExport(Command* parent)
    : SubCommand(parent, QStringLiteral("export"), QStringLiteral("Export the tracked INI directives list"))
{
}

void IniExport::print_help()
{
    print_help_text("\nPrint the configured PHP INI directive list as a JSON array.\n"
                    "\n  {0} {1} {2} export [-f,--file FILENAME]\n"
                    "\n  --file FILENAME\n"
                    "\n    Write the directive list to the specified file instead of stdout.\n");
}

Result IniExport::execute(QStringList& args)
{
    std::optional<QString> file;
    // There is no target for --yes, as an export replaces nothing and asks nothing.
    if (parse_transfer_options(args, name(), &file, nullptr) != CONTINUE)
        return STOP_FAILURE;
    return export_list(file);
}

Result IniExport::run()
{
    return export_list(std::nullopt);
}

Result IniExport::export_list(const std::optional<QString>& file)
{
    // The callback returns nullopt when there is no client, which keeps that case apart from an
    // empty list. It catches nothing, so an exception from the daemon call passes on to
    // export_array().
    return export_array(file, [this]() -> std::optional<QJsonArray> {
        Rpc* rpc = client_of(*this);
        return rpc ? std::optional(rpc->get_ini_directives()) : std::nullopt;
    });
}

IniImport::IniImport(Command* parent)
    : SubCommand(parent, QStringLiteral("import"), QStringLiteral("Import the tracked INI directives list"))
{
}

void IniImport::print_help()
{
    print_help_text("\nReplace the configured PHP INI directive list from a JSON array.\n"
                    "\n  {0} {1} {2} import [-f,--file FILENAME] [-y,--yes]\n"
                    "\n  --file FILENAME\n"
                    "\n    Read the directive list from the specified file instead of stdin.\n"
                    "\n  --yes\n"
                    "\n    Skip the confirmation prompt. Reading from stdin implies --yes.\n");
}

Result IniImport::execute(QStringList& args)
{
    std::optional<QString> file;
    bool yes = false;
    if (parse_transfer_options(args, name(), &file, &yes) != CONTINUE)
        return STOP_FAILURE;
    return import_list(file, yes);
}

Result IniImport::run()
{
    // The import without arguments: no file, and no consent given in advance.
    return import_list(std::nullopt, false);
}

Result IniImport::import_list(const std::optional<QString>& file, bool yes)
{
    // The callback gets the list to store and returns the new conf ID for the closing message, or
    // nullopt without a client. An exception from the call passes on to import_array().
    return import_array(file, yes, INI_IMPORT, [this](const QJsonArray& list) -> std::optional<quint32> {
        Rpc* rpc = client_of(*this);
        return rpc ? std::optional(rpc->set_ini_directives(list)) : std::nullopt;
    });
}

IniAdd::IniAdd(Command* parent) : SubCommand(parent, QStringLiteral("add"), QStringLiteral("Add INI directives to the tracked list"))
{
}

void IniAdd::print_help()
{
    print_help_text("\nAdd directive names to the configured list (deduplicating).\n"
                    "\n  {0} {1} {2} add NAME[,NAME...]\n"
                    "\nThe argument is a single token containing one or more directive names separated\n"
                    "by commas. Names that are already present in the list are skipped.\n");
}

Result IniAdd::execute(QStringList& args)
{
    return edit_directives(*this, args, [](QJsonArray& list, const QStringList& names) -> std::optional<std::string> {
        QSet<QString> present;
        // The set serves only the lookup; the list itself keeps the order. An element that is not
        // a string enters as an empty text, which cannot equal a requested name because
        // split_directive_names() drops empty ones.
        for (const QJsonValue& element : list)
            present.insert(element.toString());
        int added = 0;
        int already = 0;
        for (const QString& directive : names) {
            if (present.contains(directive)) {
                ++already;
                continue;
            }
            list.append(directive);
            // A name just added counts as present from now on, so repeats within one token are
            // caught too: with the list [a] and the names a,b,b, one is added and two are already
            // present.
            present.insert(directive);
            ++added;
        }
        // Without an addition the list is unchanged, and nullopt keeps edit_directives() from
        // storing it again.
        if (added == 0) {
            print_out("\nNo new directives to add; {} already present\n", already);
            return std::nullopt;
        }
        return fmt::format("Added {} directive(s); {} already present", added, already);
    });
}

IniRemove::IniRemove(Command* parent)
    : SubCommand(parent, QStringLiteral("remove"), QStringLiteral("Remove INI directives from the tracked list"))
{
}

void IniRemove::print_help()
{
    print_help_text("\nRemove directive names from the configured list.\n"
                    "\n  {0} {1} {2} remove NAME[,NAME...]\n"
                    "\nThe argument is a single token containing one or more directive names separated\n"
                    "by commas. Names that are not present in the list are ignored.\n");
}

Result IniRemove::execute(QStringList& args)
{
    return edit_directives(*this, args, [](QJsonArray& list, const QStringList& names) -> std::optional<std::string> {
        // As a set, so a name given twice has no further effect and each element needs one lookup.
        const QSet<QString> gone(names.begin(), names.end());
        QJsonArray kept;
        int removed = 0;
        // Counts removed elements, not requested names: from [a,b,a] the names a,c remove two and
        // leave [b]. std::as_const selects the const iterators, so that reading does not detach
        // the shared array.
        for (const QJsonValue& element : std::as_const(list)) {
            // Elements that are not strings are kept untouched; the check stops them from being
            // compared as empty text.
            if (element.isString() && gone.contains(element.toString()))
                ++removed;
            else
                kept.append(element);
        }
        if (removed == 0) {
            print_out("\nNo matching directives in the configured list; nothing to do\n");
            return std::nullopt;
        }
        // The caller's list is replaced only once something was removed; this is the list that
        // edit_directives() then stores.
        list = kept;
        return fmt::format("Removed {} directive(s)", removed);
    });
}

IniDefault::IniDefault(Command* parent)
    : SubCommand(parent, QStringLiteral("default"), QStringLiteral("Reset INI directives to the bundled defaults"))
{
}

void IniDefault::print_help()
{
    print_help_text("\nReset the configured PHP INI directive list to the bundled defaults from\n"
                    "'{3}/default_ini_directives.json'.\n"
                    "\n  {0} {1} {2} default [-y,--yes]\n"
                    "\n  --yes\n"
                    "\n    Skip the confirmation prompt.\n",
                    daemon_etc_dir());
}

Result IniDefault::execute(QStringList& args)
{
    bool yes = false;
    // Only --yes has a target here, since the defaults are loaded by the daemon and not from a
    // file named by the user.
    if (parse_transfer_options(args, name(), nullptr, &yes) != CONTINUE)
        return STOP_FAILURE;
    return load_defaults(yes);
}

Result IniDefault::run()
{
    return load_defaults(false);
}

Result IniDefault::load_defaults(bool yes)
{
    // Handed over as a callback, so that load_default_array() can put the question first. False
    // means only that there was no client; a failed call shows as an exception.
    const auto load = [this] {
        Rpc* rpc = client_of(*this);
        if (rpc)
            rpc->load_default_ini_directives();
        return rpc != nullptr;
    };
    return load_default_array(yes, "Replace the current INI directives with the bundled defaults?", load,
                              "\nDefault INI directives loaded\n");
}

} // namespace OrreryCtl::Fleet
