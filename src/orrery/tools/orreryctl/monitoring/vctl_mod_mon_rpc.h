#pragma once
// The control tool's client of the daemon's `mon` namespace and of the monitoring rules in its
// configuration store: one blocking operation per method, each one exchange over the tool's
// connection (indented requests, "Error: " before the daemon's text).

#include "orreryctl_interface.h"

#include <QJsonArray>
#include <QJsonObject>

namespace OrreryCtl {

class App;

namespace Mon {

class Rpc : public Interface
{
    Q_OBJECT

public:
    explicit Rpc(App* app);

    // The stored rules; "No monitoring rules found" when nothing, or a null value, is stored.
    QJsonArray get_rules();
    // Stores the whole array; the new configuration id.
    quint32 set_rules(const QJsonArray& rules);
    // A reply without "result" counts as done.
    void load_default_rules();
    void subscribe();
    void unsubscribe();
    // The params are sent as given, also when empty.
    QJsonArray get_issues(const QJsonObject& params);
    QJsonObject get_issue(qint64 issue_id);
    QJsonArray get_events(qint64 issue_id);
    QJsonObject get_event(qint64 event_id);
    // Emits issue for every "mon.issue" notification until Ctrl-C; other events are passed over.
    // A message without "event", or a "mon.issue" without "params", ends it with a VException.
    void read_events();
    // One message of the loop.
    void handle_event(const QJsonObject& message);

signals:
    void issue(const QJsonObject& params);

private:
    App* app;
};

// The monitoring module's client for a command; null, with "Failed to get the 'Monitoring'
// interface" logged, when it is missing.
Rpc* client_of(const Command& command);

} // namespace Mon
} // namespace OrreryCtl
