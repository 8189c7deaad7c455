#pragma once
// The control tool's client of the daemon's `fleet` namespace and of the tracked INI directive
// list in its configuration store: one blocking operation per method, each one exchange over the
// tool's connection (indented requests, "Error: " before the daemon's text).

#include "orreryctl_interface.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace OrreryCtl {

class App;

namespace Fleet {

class Rpc : public Interface
{
    Q_OBJECT

public:
    explicit Rpc(App* app);

    // The node summaries in the daemon's order; empty when the result is no array.
    QJsonArray get_nodes();
    // The node's details; empty when the result is no object.
    QJsonObject get_node(const QString& name);
    void subscribe();
    void unsubscribe();
    void load_default_ini_directives();
    // The tracked list; empty when nothing is stored or the stored value is no array.
    QJsonArray get_ini_directives();
    // Stores the whole list; the new configuration id.
    quint32 set_ini_directives(const QJsonArray& list);
    // Emits node_state and node_status for their notifications until Ctrl-C; other messages, and
    // notifications without "params", are passed over.
    void read_events();
    // One message of the loop.
    void handle_event(const QJsonObject& message);

signals:
    void node_state(const QJsonObject& params);
    void node_status(const QJsonObject& params);

private:
    QJsonValue call(const char* method, const QJsonValue& params = QJsonValue(), bool changes = false);

    App* app;
};

// The fleet module's client for a command; null, with "Failed to get the 'fleet' interface"
// logged, when it is missing.
Rpc* client_of(const Command& command);

} // namespace Fleet
} // namespace OrreryCtl
