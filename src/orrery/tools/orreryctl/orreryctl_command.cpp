/*
 * Gives commands their shared parts: handing words on to a subcommand with error texts worded for
 * commands, and help texts filled in with names. The names are looked up through the module and
 * its app at each print, so both must be alive by then.
 */
#include "orreryctl_command.h"

#include "orreryctl_app.h"
#include "orreryctl_module.h"

#include "orreryctl_output.h"

namespace OrreryCtl {

Command::Command(Module* module, QString name, QString description)
    : Handler(std::move(name), std::move(description)), m_module(module)
{
}

Result Command::dispatch_subcommand(QStringList& args)
{
    static constexpr DispatchTexts texts{"\nMissing subcommand for command '{}'\n",
                                         "\nInvalid option '{}' for command '{}'\n",
                                         "\nInvalid subcommand '{}' for command '{}'\n"};
    return dispatch_children(args, texts);
}

void Command::print_help_layout(const char* header, const char* trailer)
{
    print_to(stdout, header, m_module->app()->program_name(), m_module->name(), help_command_name());
    print_children();
    print_to(stdout, trailer, m_module->app()->program_name(), m_module->name(), help_command_name());
}

void Command::print_help_text(std::string_view text, const QString& extra) const
{
    // A text without {3} simply leaves `extra` unused.
    print_to(stdout, text, m_module->app()->program_name(), m_module->name(), help_command_name(), extra);
}

} // namespace OrreryCtl
