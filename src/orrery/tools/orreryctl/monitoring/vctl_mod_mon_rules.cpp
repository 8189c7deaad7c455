/*
 * Moves the monitoring rules as one JSON array between the daemon and a file or the standard
 * streams, or has the daemon load its defaults. The subcommands supply what is special to rules,
 * the client call as a lambda and the texts, and leave the course of the transfer to shared array
 * helpers. For export and import, execute and run meet in one method, with the parsed file name or
 * without one.
 */
#include "vctl_mod_mon_rules.h"

#include "orreryctl_array_transfer.h"
#include "orreryctl_output.h"
#include "vctl_mod_mon_rpc.h"

namespace OrreryCtl::Mon {

namespace {

// The values are positional and must keep the order of ArrayImport's fields. The placeholders
// belong to the texts too: the parse error takes two values, the success text takes the ID that
// set_rules returned.
constexpr ArrayImport RULES_IMPORT{
    "Reading monitoring rules from the standard input (Ctrl-D to finish, Ctrl-C to cancel)...\n", true, nullptr,
    "Failed to parse the rules: {} at {}\n", "Expected a JSON array of rules\n", nullptr,
    "\nMonitoring rules imported with new conf ID {}\n"};

} // namespace

Rules::Rules(Module* module) : Command(module, QStringLiteral("rules"), QStringLiteral("Export and import monitoring rules"))
{
    add_command(new RulesExport(this));
    add_command(new RulesImport(this));
    add_command(new RulesDefault(this));
}

void Rules::print_help()
{
    // {0} to {2} are filled in by print_help_text itself; extra arguments start at {3}, here the
    // daemon's configuration directory.
    print_help_text("\nExport and import monitoring rules.\n"
                    "\nUSAGE:\n    {0} {1} {2} <subcommand> [<options>]\n"
                    "\nSUBCOMMANDS:\n\n"
                    "  export [-f,--file FILENAME]\n"
                    "    Exports monitoring rules to the standard output or optionally to FILENAME.\n\n"
                    "  import [-f,--file FILENAME]\n"
                    "    Imports monitoring rules from the standard input or optionally from FILENAME.\n\n"
                    "  default\n"
                    "    Loads default monitoring rules from '{3}/default_monitor_rules.json'.\n\n"
                    "The Orrery daemon must be running for these commands to work.\n",
                    daemon_etc_dir());
}

RulesExport::RulesExport(Command* parent) : SubCommand(parent, QStringLiteral("export"), QStringLiteral("Export monitoring rules"))
{
}

void RulesExport::print_help()
{
    print_help_text("\nExport monitoring rules to the standard output or optionally to a file.\n"
                    "\n  {0} {1} {2} export [-f,--file FILENAME]\n"
                    "\n  --file FILENAME\n"
                    "\n    Write the rules to the specified file.\n"
                    "\nEXAMPLES:\n"
                    "\nExport monitoring rules to the file 'rules.json':\n"
                    "\n> {0} {1} {2} export -f rules.json\n");
}

Result RulesExport::execute(QStringList& args)
{
    std::optional<QString> file;
    // Any outcome but CONTINUE ends the command as a failure before the daemon is asked for
    // anything.
    if (parse_transfer_options(args, name(), &file, nullptr) != CONTINUE)
        return STOP_FAILURE;
    return export_rules(file);
}

Result RulesExport::run()
{
    // No file name means standard output, the same as execute without --file.
    return export_rules(std::nullopt);
}

Result RulesExport::export_rules(const std::optional<QString>& file)
{
    // The client is looked up when the helper calls this, not before. No value means that the
    // client is missing, which differs from an empty array of rules; a VException from get_rules
    // passes through to the helper.
    return export_array(file, [this]() -> std::optional<QJsonArray> {
        Rpc* rpc = client_of(*this);
        // The explicit optional gives both branches a common type; a bare QJsonArray and nullopt
        // have none.
        return rpc ? std::optional(rpc->get_rules()) : std::nullopt;
    });
}

RulesImport::RulesImport(Command* parent) : SubCommand(parent, QStringLiteral("import"), QStringLiteral("Import monitoring rules"))
{
}

void RulesImport::print_help()
{
    print_help_text("\nImport monitoring rules from the standard input or optionally from a file.\n"
                    "\n  {0} {1} {2} import [-f,--file FILENAME]\n"
                    "\n  --file FILENAME\n"
                    "\n    Read the rules from the specified file.\n"
                    "\nEXAMPLES:\n"
                    "\nImport monitoring rules from the file 'rules.json':\n"
                    "\n> {0} {1} {2} import -f rules.json\n");
}

Result RulesImport::execute(QStringList& args)
{
    std::optional<QString> file;
    if (parse_transfer_options(args, name(), &file, nullptr) != CONTINUE)
        return STOP_FAILURE;
    return import_rules(file);
}

Result RulesImport::run()
{
    return import_rules(std::nullopt);
}

Result RulesImport::import_rules(const std::optional<QString>& file)
{
    // set_rules stores the array as a whole, so a rule that is absent from the input is gone from
    // the store afterwards. The returned ID goes into the success text.
    return import_array(file, false, RULES_IMPORT, [this](const QJsonArray& rules) -> std::optional<quint32> {
        Rpc* rpc = client_of(*this);
        return rpc ? std::optional(rpc->set_rules(rules)) : std::nullopt;
    });
}

RulesDefault::RulesDefault(Command* parent)
    : SubCommand(parent, QStringLiteral("default"), QStringLiteral("Load default monitoring rules"))
{
}

void RulesDefault::print_help()
{
    print_help_text("\nLoad default monitoring rules from '{3}/default_monitor_rules.json'.\n"
                    "\n  {0} {1} {2} default\n",
                    daemon_etc_dir());
}

Result RulesDefault::run()
{
    return load_defaults();
}

Result RulesDefault::load_defaults()
{
    // False stands for a missing client alone; a refusal by the daemon leaves the lambda as a
    // VException.
    const auto load = [this] {
        Rpc* rpc = client_of(*this);
        if (rpc)
            rpc->load_default_rules();
        return rpc != nullptr;
    };
    return load_default_array(true, nullptr, load, "\nDefault monitoring rules loaded\n");
}

} // namespace OrreryCtl::Mon
