/*
 * Wraps the daemon's monitoring calls in methods that block on the application's socket and hand
 * back plain JSON. The rules travel through the configuration store helpers under one fixed key
 * pair, the rest through named "mon." calls. For live events a caller subscribes first and then
 * stays in the reading loop, which passes each message to handle_event and from there to the issue
 * signal.
 */
#include "vctl_mod_mon_rpc.h"

#include "orreryctl_app.h"
#include "orreryctl_conf_value.h"
#include "orreryctl_event_loop.h"
#include "orreryctl_rpc.h"

#include <vexception.h>

namespace OrreryCtl::Mon {

namespace {

const QString MONITOR = QStringLiteral("monitor");
const QString RULES = QStringLiteral("rules");

// Ids go out as JSON numbers, which are doubles.
QJsonObject id_params(const char* member, qint64 id)
{
    // A double holds every whole number exactly up to 2^53 (9007199254740992), which bounds the
    // range in which each id arrives unchanged.
    return QJsonObject{{QLatin1String(member), double(id)}};
}

} // namespace

Rpc::Rpc(App* application) : app(application) {}

QJsonArray Rpc::get_rules()
{
    const std::optional<QJsonValue> rules = get_conf_value(app->socket(), MONITOR, RULES);
    // Stored text that is no JSON array or object comes back as null: no rules are stored then.
    if (!rules || rules->isNull())
        throw VException("No monitoring rules found");
    // A stored JSON object is not null and passes the check above, but toArray makes an empty
    // array of it.
    return rules->toArray();
}

quint32 Rpc::set_rules(const QJsonArray& rules)
{
    return set_conf_value(app->socket(), MONITOR, RULES, rules);
}

void Rpc::load_default_rules()
{
    CallOptions options;
    options.needs_result = false;
    options.wait = CHANGE_WAIT;
    call(app->socket(), QStringLiteral("mon.load_default_rules"), QJsonValue(), options);
}

void Rpc::subscribe()
{
    call(app->socket(), QStringLiteral("mon.subscribe"), QJsonValue(), RequestLayout::Indented);
}

void Rpc::unsubscribe()
{
    call(app->socket(), QStringLiteral("mon.unsubscribe"), QJsonValue(), RequestLayout::Indented);
}

QJsonArray Rpc::get_issues(const QJsonObject& params)
{
    // A result that is no array becomes an empty one, which looks to the caller like no issues.
    return call(app->socket(), QStringLiteral("mon.get_issues"), params, RequestLayout::Indented).toArray();
}

QJsonObject Rpc::get_issue(qint64 issue_id)
{
    return call(app->socket(), QStringLiteral("mon.get_issue"), id_params("issue_id", issue_id), RequestLayout::Indented)
        .toObject();
}

QJsonArray Rpc::get_events(qint64 issue_id)
{
    return call(app->socket(), QStringLiteral("mon.get_events"), id_params("issue_id", issue_id), RequestLayout::Indented)
        .toArray();
}

QJsonObject Rpc::get_event(qint64 event_id)
{
    return call(app->socket(), QStringLiteral("mon.get_event"), id_params("event_id", event_id), RequestLayout::Indented)
        .toObject();
}

void Rpc::read_events()
{
    run_event_loop(app->socket(), "Failed to parse monitoring event from Orrery daemon",
                   [this](const QJsonObject& message) { handle_event(message); });
}

void Rpc::handle_event(const QJsonObject& message)
{
    if (!message.contains(QLatin1String("event")))
        throw VException("Missing 'event' in the monitoring event");
    // The name is tested before "params" is required, so other events may come without params and
    // do not end the loop.
    if (message.value(QLatin1String("event")).toString() != QLatin1String("mon.issue"))
        return;
    if (!message.contains(QLatin1String("params")))
        throw VException("Missing 'params' in the monitoring event");
    // A directly connected receiver runs inside this emit, before the next message is handled.
    emit issue(message.value(QLatin1String("params")).toObject());
}

Rpc* client_of(const Command& command)
{
    return interface_of<Rpc>(command, QStringLiteral("monitoring"), "Monitoring");
}

} // namespace OrreryCtl::Mon
