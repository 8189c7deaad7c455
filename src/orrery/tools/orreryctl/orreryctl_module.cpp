/*
 * Adds to the generic word dispatch what a module needs: a table of named objects for its
 * commands, its own error texts and a help page built around the list of children.
 */
#include "orreryctl_module.h"

#include "orreryctl_app.h"
#include "orreryctl_command.h"

#include "orreryctl_output.h"

namespace OrreryCtl {

Module::Module(App* app, QString name, QString description)
    : Handler(std::move(name), std::move(description)), m_app(app)
{
}

QObject* Module::interface(const QString& name) const
{
    return m_interfaces.value(name, nullptr);
}

void Module::add_interface(const QString& name, QObject* object)
{
    object->setParent(this);
    m_interfaces.insert(name, object);
}

Result Module::dispatch_command(QStringList& args)
{
    // Filled by position in the order missing, option, unknown; all are plain strings, so a
    // swapped pair would still compile.
    static constexpr DispatchTexts texts{"\nMissing command for module '{}'\n",
                                         "\nInvalid option '{}' for module '{}'\n",
                                         "\nInvalid command '{}' for module '{}'\n"};
    return dispatch_children(args, texts);
}

void Module::print_help_layout(const char* header, const char* trailer)
{
    print_to(stdout, header, m_app->program_name(), name());
    print_children();
    print_to(stdout, trailer, m_app->program_name(), name());
}

} // namespace OrreryCtl
