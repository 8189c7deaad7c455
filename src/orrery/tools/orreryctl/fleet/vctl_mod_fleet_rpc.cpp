/*
 * Turns each fleet operation into a named call on the application's socket and reshapes the JSON
 * answer into the type its caller wants. Calls in the fleet namespace go through one private
 * helper, while the directive list is read and written as a configuration value. The event loop
 * hands its messages to handle_event, which turns the two known notifications into signals.
 */
#include "vctl_mod_fleet_rpc.h"

#include "orreryctl_app.h"
#include "orreryctl_conf_value.h"
#include "orreryctl_event_loop.h"
#include "orreryctl_rpc.h"

namespace OrreryCtl::Fleet {

namespace {

const QString NODE_DATA = QStringLiteral("node_data");
const QString INI_DIRECTIVES = QStringLiteral("ini_directives");

} // namespace

Rpc::Rpc(App* application) : app(application) {}

// The flag only selects which wait applies; a method without parameters passes the default null
// value.
QJsonValue Rpc::call(const char* method, const QJsonValue& params, bool changes)
{
    CallOptions options;
    options.wait = changes ? CHANGE_WAIT : READ_WAIT;
    return OrreryCtl::call(app->socket(), QString::fromLatin1(method), params, options);
}

QJsonArray Rpc::get_nodes()
{
    return call("fleet.get_nodes").toArray();
}

QJsonObject Rpc::get_node(const QString& name)
{
    return call("fleet.get_node", QJsonObject{{QStringLiteral("name"), name}}).toObject();
}

void Rpc::subscribe()
{
    call("fleet.subscribe");
}

void Rpc::unsubscribe()
{
    call("fleet.unsubscribe");
}

void Rpc::load_default_ini_directives()
{
    call("fleet.load_default_ini_directives", QJsonValue(), true);
}

QJsonArray Rpc::get_ini_directives()
{
    // A missing value becomes JSON null, and toArray makes an empty array of that.
    return get_conf_value(app->socket(), NODE_DATA, INI_DIRECTIVES).value_or(QJsonValue()).toArray();
}

quint32 Rpc::set_ini_directives(const QJsonArray& list)
{
    return set_conf_value(app->socket(), NODE_DATA, INI_DIRECTIVES, list);
}

void Rpc::read_events()
{
    run_event_loop(app->socket(), "Failed to parse fleet event from Orrery daemon",
                   [this](const QJsonObject& message) { handle_event(message); });
}

void Rpc::handle_event(const QJsonObject& message)
{
    if (!message.contains(QLatin1String("event")) || !message.contains(QLatin1String("params")))
        return;
    const QString event = message.value(QLatin1String("event")).toString();
    // Parameters that are not an object arrive here as an empty one and are still emitted, so
    // receivers must test for the members they need.
    const QJsonObject params = message.value(QLatin1String("params")).toObject();
    if (event == QLatin1String("fleet.node_state"))
        emit node_state(params);
    else if (event == QLatin1String("fleet.node_status"))
        emit node_status(params);
}

Rpc* client_of(const Command& command)
{
    return interface_of<Rpc>(command, QStringLiteral("fleet"), "fleet");
}

} // namespace OrreryCtl::Fleet
