#pragma once
// A module: the first word after the global options. It owns its commands and the interface
// objects (JSON-RPC wrappers) that its commands fetch by name.

#include "orreryctl_handler.h"

#include <QHash>

namespace OrreryCtl {

class App;

class Module : public Handler
{
    Q_OBJECT

public:
    Module(App* app, QString name, QString description);

    App* app() const { return m_app; }

    QObject* interface(const QString& name) const;
    // Becomes the object's parent; an earlier object of the same name is replaced (it stays a child).
    void add_interface(const QString& name, QObject* object);

    // Commands by name or alias, with the module's messages on standard error.
    Result dispatch_command(QStringList& args);
    Result execute(QStringList& args) override { return dispatch_command(args); }

protected:
    // The module's help: its header (with {0} the program name and {1} the module name, ending in
    // "\n\nCOMMANDS:\n"), a line per command, then the trailer (formatted alike).
    void print_help_layout(const char* header, const char* trailer = "\n");

private:
    App* m_app;
    QHash<QString, QObject*> m_interfaces;
};

} // namespace OrreryCtl
