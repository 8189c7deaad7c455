#pragma once
// A command of a module; its subcommands are commands too (see SubCommand).

#include "orreryctl_handler.h"

#include <string_view>

namespace OrreryCtl {

class Module;

class Command : public Handler
{
    Q_OBJECT

public:
    Command(Module* module, QString name, QString description);

    Module* module() const { return m_module; }
    // Appended by a concrete command's constructor, before its parent registers it.
    const QStringList& aliases() const { return m_aliases; }

    // Subcommands by name or alias, with the command's messages on standard error.
    Result dispatch_subcommand(QStringList& args);
    Result execute(QStringList& args) override { return dispatch_subcommand(args); }

protected:
    void add_alias(const QString& alias) { m_aliases.append(alias); }
    // The command's help: its header (with {0} the program name, {1} the module name and {2} the
    // command name, ending in "\n\nCOMMANDS:\n" or the like), a line per subcommand, the trailer (formatted alike).
    void print_help_layout(const char* header, const char* trailer = "\n");
    // A help text on standard output, formatted with {0} the program name, {1} the module name,
    // {2} the command name (as in print_help_layout) and {3} `extra`.
    void print_help_text(std::string_view text, const QString& extra = QString()) const;
    // The name shown as {2} in help texts: the command's own, or a subcommand's parent's.
    virtual const QString& help_command_name() const { return name(); }

private:
    Module* m_module;
    QStringList m_aliases;
};

} // namespace OrreryCtl
