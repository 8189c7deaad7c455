/*
 * Matches monitoring events of PHP requests and job-queue events against the configured rules,
 * stores those that match and, once the store has given them ids, sends them through URL actions,
 * export and followers. A PHP event needs its request, so a table keeps each accepted request from
 * its start until its shutdown; job-queue events need none. The rules sit in two indexes, by name
 * for PHP events and by type for job-queue events, filled together on each load. `init()` has to
 * run before `postInit()`, and `preFinalize()` flushes the store before `finalise()` takes the
 * parts down.
 */
#include "ox_monitor_queue.h"

#include "ox_monitor_action_handler.h"
#include "ox_monitor_args.h"
#include "ox_monitor_cleanup.h"
#include "ox_monitor_follower.h"
#include "ox_monitor_interface.h"
#include "ox_monitor_log_text.h"
#include "ox_monitor_otel_exporter.h"
#include "ox_monitor_session.h"
#include "ox_monitor_store.h"

#include <ox_default_json.h>
#include <ox_install_dirs.h>
#include <iapplication.h>
#include <imonitorreal.h>
#include <iopentelemetry.h>
#include <iphpreal.h>
#include <ox_request_id_holder.h>

#include <QFile>
#include <QJsonDocument>
#include <QSet>

#include <VLogger.h>


namespace Monitor {

namespace {

using EventData = orrery::data::monitor::detail::Event;

// Gives null both when nothing is registered under the name and when the object does not implement
// the interface, so callers need only one test.
template <class Interface>
Interface* lookup(VornPHPX::IApplication* app, const char* name)
{
    QObject* object = app->getInterface(name);
    return object ? qobject_cast<Interface*>(object) : nullptr;
}

} // namespace

Queue::Queue(const Args* args, QObject* parent)
    : QObject(parent), m_args(args),
      m_default_rules_file(VornPHPX::etc_dir() + QStringLiteral("/default_monitor_rules.json"))
{
    // Makes the type known to Qt by this name at run time, which a queued connection carrying it
    // needs.
    qRegisterMetaType<JobQueueEvent>("Monitor::JobQueueEvent");
}

Queue::~Queue() = default;

bool Queue::init(VornPHPX::IApplication* app, VDb::Handler* handler)
{
    m_config = lookup<VornPHPX::IConfig>(app, "IConfig");
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return false;
    }
    // Direct on this thread: a change made here reloads the rules before the changing call returns.
    connect(m_config, &VornPHPX::IConfig::changed, this, &Queue::conf_changed);
    // Has to come after the connect: when no rules are configured, the defaults are only stored,
    // and it is the change signal that loads them. The result is ignored on purpose of starting
    // anyway; a later change of the configuration loads the rules again.
    load_rules_from_config();

    m_store = std::make_unique<Db>(m_args);
    if (!m_store->init(handler))
        return false;
    // The callback keeps a bare pointer to the store, so this holder must be gone before the store
    // is; `finalise()` resets it first.
    m_held_ids = std::make_unique<VornPHPX::RequestIdHolder>(
        [store = m_store.get()](unsigned int from, unsigned int to) { return store->highest_request_id(from, to); },
        m_store->location());
    m_held_ids->join(app);

    m_cleanup = std::make_unique<Cleanup>(m_args);
    connect(m_cleanup.get(), &Cleanup::request_deleted, m_store.get(), &Db::request_deleted);
    // The cleanup works with the store's shared rows, which is why the store is set up before it.
    if (!m_cleanup->init(handler, m_store->shared_rows()))
        return false;

    m_actions = std::make_unique<ActionHandler>(m_args, this);
    if (!m_actions->init(handler))
        return false;

    m_session = std::make_unique<Session>(*m_args, this);
    if (!m_session->init(handler))
        return false;

    // Registered last, when the store, actions and session are ready, because other plug-ins can
    // send events as soon as they find the interface. An earlier failure returns without having
    // registered it.
    m_interface = std::make_unique<MonitorInterface>();
    connect(m_interface.get(), &MonitorInterface::event_triggered, this, &Queue::orrery_event);
    app->registerInterface("IMonitor", m_interface.get());
    return true;
}

bool Queue::postInit(VornPHPX::IApplication* app)
{
    if (m_store && !m_store->postInit(app))
        return false;

    auto* php = lookup<VornPHPX::IPhpReal>(app, "IPhpReal");
    if (!php) {
        VLOG(VLogger::Error, "No IPhpReal interface");
        return false;
    }
    // `monitor_event()` drops an event whose request is not in the table, so the request signals
    // are connected before the event signal.
    connect(php, &VornPHPX::IPhpReal::rinit_data, this, &Queue::rinit_data);
    connect(php, &VornPHPX::IPhpReal::rshutdown, this, &Queue::rshutdown);
    connect(php, &VornPHPX::IPhpReal::superglobals, this, &Queue::server_vars);

    auto* monitor = lookup<VornPHPX::IMonitorReal>(app, "IMonitorReal");
    if (!monitor) {
        VLOG(VLogger::Error, "No IMonitorReal interface");
        return false;
    }
    // Multiplies the setting by 1048576, so 64 becomes 67108864. Widening to 64 bits before the
    // shift matters: 4096 gives 4294967296, which does not fit a 32-bit int.
    monitor->setStorageBound(int64_t(m_args->max_pending_size) << 20);
    connect(monitor, &VornPHPX::IMonitorReal::monitor_event, this, &Queue::monitor_event);

    // The provider is optional. Without it `m_exporter` stays null and events skip the export
    // step.
    if (auto* provider = lookup<VornPHPX::IOpenTelemetry>(app, "IOpenTelemetry")) {
        m_exporter = std::make_unique<OtelExporter>(provider);
        VLOG(VLogger::Notice, "OpenTelemetry exporter for Monitoring events enabled");
    }
    if (m_session) {
        if (!m_session->postInit(app))
            return false;
        // Subscribers hear of every stored event that went through its actions, and of code traces.
        add_follower(m_session.get());
        connect(m_store.get(), &Db::issue_code_trace_changed, m_session.get(), &Session::issue_changed);
    }
    return true;
}

void Queue::preFinalize(VornPHPX::IApplication* app)
{
    // What the node link delivered before it stopped is stored and goes its road while the
    // followers are still there.
    flush();
    m_exporter.reset();
    // `postInit()` held these interfaces only in local variables, so they are looked up again; one
    // that is no longer registered is passed over.
    if (auto* monitor = lookup<VornPHPX::IMonitorReal>(app, "IMonitorReal"))
        disconnect(monitor, &VornPHPX::IMonitorReal::monitor_event, this, &Queue::monitor_event);
    if (auto* php = lookup<VornPHPX::IPhpReal>(app, "IPhpReal")) {
        disconnect(php, &VornPHPX::IPhpReal::rinit_data, this, &Queue::rinit_data);
        disconnect(php, &VornPHPX::IPhpReal::rshutdown, this, &Queue::rshutdown);
        disconnect(php, &VornPHPX::IPhpReal::superglobals, this, &Queue::server_vars);
    }
    if (m_session) {
        // The follower list holds bare pointers, so the session has to leave it before
        // `finalise()` destroys the session.
        remove_follower(m_session.get());
        if (m_store)
            disconnect(m_store.get(), &Db::issue_code_trace_changed, m_session.get(), &Session::issue_changed);
        m_session->preFinalize();
    }
    if (m_store)
        m_store->preFinalize(app);
}

void Queue::finalise(VornPHPX::IApplication* app)
{
    // Users go before what they use: the id holder asks the store and the cleanup shares its rows,
    // so the store is taken down last. The null tests let this run after an `init()` that stopped
    // halfway, and also a second time.
    if (m_held_ids) {
        m_held_ids->leave(app);
        m_held_ids.reset();
    }
    if (m_interface) {
        app->unregisterInterface("IMonitor", m_interface.get());
        m_interface.reset();
    }
    if (m_session) {
        m_session->finalize(app);
        m_session.reset();
    }
    if (m_actions) {
        m_actions->finalize();
        m_actions.reset();
    }
    if (m_cleanup) {
        m_cleanup->finalize();
        m_cleanup.reset();
    }
    if (m_store) {
        m_store->finalize();
        m_store.reset();
    }
    // Only forgotten, not deleted. From here on the loaders find it null and report failure.
    m_config = nullptr;
}

void Queue::add_follower(EventFollower* follower)
{
    // A null or already listed follower is ignored, so adding one twice does not make it see an
    // event twice.
    if (follower && !m_followers.contains(follower))
        m_followers.append(follower);
}

void Queue::remove_follower(EventFollower* follower)
{
    m_followers.removeAll(follower);
}

// --- Rules ----------------------------------------------------------------------------------

bool Queue::load_rules_from_config()
{
    VLOG(VLogger::Info, "Loading monitoring rules from the configuration");
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return false;
    }
    const std::optional<QByteArray> value = m_config->getJsonValue(QStringLiteral("monitor"), QStringLiteral("rules"));
    if (!value || value->isEmpty()) {
        VLOG(VLogger::Notice, "The monitor.rules configuration value is missing; resetting to default rules");
        // Storing the defaults signals a change, which leads through `conf_changed()` back into
        // this method with the value now present. That nested call fills the indexes before this
        // one returns.
        return load_default_rules();
    }
    const VJson::Document document =
        VJson::Document::fromJson(std::string_view(value->constData(), std::size_t(value->size())));
    // Invalid JSON ends the load before `load_rules_json()` clears the indexes, so the rules in
    // force stay. The defaults do not replace it either: they are for a missing or empty value
    // only.
    if (!document.is_valid()) {
        VLOG(VLogger::Warning, "Invalid monitoring rules JSON");
        return false;
    }
    if (!load_rules_json(document))
        return false;
    VLOG(VLogger::Notice, "Loaded monitoring rules from configuration CONF ID {}", m_config->confId());
    return true;
}

bool Queue::load_default_rules()
{
    const QString& path = m_default_rules_file;
    VLOG(VLogger::Info, "Loading default monitoring rules from {}", path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        VLOG(VLogger::Error, "Failed to open default monitoring rules file {}: {}", path, file.errorString());
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // Malformed text parses to a null document and fails this test too, so only an array can reach
    // the configuration as default rules.
    if (!document.isArray()) {
        VLOG(VLogger::Warning, "Invalid default monitoring rules json document; expected a json array");
        return false;
    }
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return false;
    }
    // The store's change notification loads the rules before this call returns; the same rules
    // stored already are the rules in force.
    if (Orrery::store_default_json(*m_config, QStringLiteral("monitor"), QStringLiteral("rules"), document) ==
        Orrery::DefaultJson::Failed) {
        VLOG(VLogger::Error, "Failed to store the default monitoring rules in the configuration");
        return false;
    }
    // A client may repeat the call as fast as it likes.
    VLOG_RATED(m_loaded_notes, {}, VLogger::Notice, "Loaded default monitoring rules from {}", path);
    return true;
}

bool Queue::load_rules_json(const VJson::Document& document)
{
    // Tested before anything is cleared, so a document of the wrong shape leaves the old rules in
    // force. Past this point the old set is gone and a bad element is skipped alone; an empty
    // array leaves no rules and still counts as success.
    if (!document.is_array()) {
        VLOG(VLogger::Error, "Invalid monitoring rules JSON document; expected a JSON array");
        return false;
    }
    // This drops only the indexes' shares. A rule held by an event on its way to the store lives
    // on until that event is done.
    m_rules_by_name.clear();
    m_rules_by_type.clear();
    QHash<int, std::shared_ptr<Rule>> by_id;

    const VJson::Array rules = document.array();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const VJson::Value element = rules.at(i);
        if (!element.is_object()) {
            VLOG(VLogger::Warning, "Invalid monitoring rule; expected a JSON object");
            continue;
        }
        const VJson::Object object = element.to_object();
        if (!object.contains("rule_type")) {
            VLOG(VLogger::Warning, "Missing monitoring rule \"rule_type\" element");
            continue;
        }
        const VJson::Value type = object.value("rule_type");
        if (!type.is_string()) {
            VLOG(VLogger::Warning, "Invalid monitoring rule \"rule_type\" element; expected a string");
            continue;
        }
        const std::shared_ptr<Rule> rule = Rule::create(type.to_string(std::string()));
        if (!rule || !rule->load(object))
            continue;
        // Ids and names must both be unique, and the first in array order wins. With the rules (5,
        // "a"), (5, "b") and (6, "a"), the second fails on its id and the third on its name, so
        // only the first is kept.
        if (const std::shared_ptr<Rule> taken = by_id.value(rule->id())) {
            VLOG(VLogger::Warning, "Duplicate rule \"{}\" with ID {} ignored; ID {} is already used for the rule \"{}\"",
                 name_for_log(rule->name()), rule->id(), taken->id(), name_for_log(taken->name()));
            continue;
        }
        if (const std::shared_ptr<Rule> taken = m_rules_by_name.value(rule->name())) {
            VLOG(VLogger::Warning,
                 "Duplicate rule \"{}\" with ID {} ignored; \"{}\" is already used for the rule with ID {}",
                 name_for_log(rule->name()), rule->id(), name_for_log(taken->name()), taken->id());
            continue;
        }
        // Entered only after both tests, so a rejected rule reserves neither its id nor its name
        // for those that follow.
        by_id.insert(rule->id(), rule);
        VLOG(VLogger::Info, "Loaded monitoring rule \"{}\" with ID {}", name_for_log(rule->name()), rule->id());
        m_rules_by_name.insert(rule->name(), rule);
        m_rules_by_type[rule->type()].append(rule);
    }
    // `orrery_event()` takes the first rule that matches, so this order decides which one wins:
    // ids 7, 2 and 5 are tried as 2, 5, 7, wherever they stand in the JSON.
    for (auto& list : m_rules_by_type)
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->id() < b->id(); });
    return true;
}

void Queue::conf_changed(VornPHPX::IConfig::ConfID_t)
{
    // The id that comes with the signal is not used; the current value is read from the
    // configuration again.
    load_rules_from_config();
}

// --- Requests in flight ---------------------------------------------------------------------

void Queue::rinit_data(const orrery::data::php::RInit& data)
{
    // Id 0 counts as no request. The null test comes first because the second test dereferences
    // the data.
    if (data.isNull() || data->request_id.value() == 0) {
        VLOG(VLogger::Error, "Invalid RINIT data");
        return;
    }
    const orrery::data::php::RequestId id = data->request_id;
    // A repeated start keeps the first entry, which may already hold merged superglobals that a
    // new one would lose.
    if (m_requests.contains(id)) {
        VLOG(VLogger::Warning, "Request with ID {} already received", id.value());
        return;
    }
    m_requests.insert(id, std::make_shared<Request>(data));
    VLOG(VLogger::Debug, "New monitoring event request with ID {}", id.value());
}

void Queue::server_vars(const orrery::data::php::Superglobals& vars)
{
    if (vars.isNull())
        return;
    std::shared_ptr<Request> request = known_request(vars->request_id);
    if (!request)
        return;
    // An event on its way to the store reads the request on the database thread: it keeps the
    // request as it was, and the table gets a changed copy.
    if (request.use_count() > 2) {
        // The table and the local pointer make two owners, so a count of three or more means that
        // something else, such as a posted event, holds the request. The insert below replaces the
        // table's entry, and the old object lives until its last holder lets go.
        request = std::make_shared<Request>(*request);
        m_requests.insert(vars->request_id, request);
    }
    request->merge_superglobals(vars);
}

std::shared_ptr<Request> Queue::known_request(orrery::data::php::RequestId id) const
{
    // An id that is not in the table gives a null pointer. The miss is logged here, so callers can
    // simply return.
    std::shared_ptr<Request> request = m_requests.value(id);
    if (!request)
        VLOG(VLogger::Warning, "Request with ID {} not known", id.value());
    return request;
}

void Queue::rshutdown(orrery::data::php::RequestId id)
{
    // Only the table's share is dropped; an event already posted still holds the request through
    // its own pointer.
    m_requests.remove(id);
    VLOG(VLogger::Debug, "Removed monitoring event request with ID {}", id.value());
    if (m_store)
        m_store->forget_request(id);
}

// --- Monitoring events of the PHP nodes -----------------------------------------------------

bool Queue::has_payload(const orrery::data::monitor::Event& event)
{
    // This helper and the next log and return false, so an expression like `x || no_time()` is
    // true when the data is there and logs only when it is not.
    auto no_function = [&] {
        VLOG(VLogger::Warning, "No function data for the monitoring event \"{}\"", name_for_log(event->name));
        return false;
    };
    auto no_time = [&] {
        VLOG(VLogger::Warning, "No execution time for the monitoring event \"{}\"", name_for_log(event->name));
        return false;
    };
    switch (event->type) {
    case EventData::SlowFunctionExecType: {
        if (!event->function)
            return no_function();
        // `std::get_if` gives null when the variant holds another kind of details, so an event
        // whose type and details disagree is refused like one without a duration.
        const auto* slow = std::get_if<EventData::SlowFunctionExec>(&event->details);
        return (slow && slow->duration.isNormalized()) || no_time();
    }
    case EventData::FunctionErrorType:
        return event->function || no_function();
    case EventData::SlowRequestType: {
        const auto* slow = std::get_if<EventData::SlowRequest>(&event->details);
        return (slow && slow->duration.isNormalized()) || no_time();
    }
    case EventData::HighMemoryUsageType: {
        const auto* memory = std::get_if<EventData::HighMemoryUsage>(&event->details);
        // A usage of 0 is treated as missing data, the same as absent details.
        if (memory && memory->memory_usage != 0)
            return true;
        VLOG(VLogger::Warning, "No memory usage data for the monitoring event \"{}\"", name_for_log(event->name));
        return false;
    }
    // These two types are accepted without a look at their function or details.
    case EventData::PhpErrorType:
    case EventData::CustomEventType:
        return true;
    default:
        VLOG(VLogger::Error, "Invalid message type {}", event->type);
        return false;
    }
}

void Queue::monitor_event(const orrery::data::monitor::Event& event)
{
    if (event.isNull())
        return;
    // An event that comes before its request's start or after its shutdown finds no entry and is
    // dropped with a warning.
    const std::shared_ptr<Request> request = known_request(event->request_id);
    if (!request || !has_payload(event))
        return;
    // The node names the rule that fired; the event is checked against it again.
    const std::shared_ptr<Rule> rule = m_rules_by_name.value(event->name);
    if (!rule) {
        VLOG(VLogger::Warning, "No monitoring rule with the name \"{}\" found", name_for_log(event->name));
        return;
    }
    const Condition* condition = rule->match(event);
    // No match is an ordinary outcome, for instance when the rules were reloaded after the node
    // checked the event, so it is not logged.
    if (!condition)
        return;
    const int severity = rule->severity(event, *condition);

    // The texts are built only for a log that shows the line.
    if (VLogger::admits(VLogger::Info)) {
        std::string traceparent;
        if (request->trace_context)
            traceparent = fmt::format(" with traceparent value '{}'", request->trace_context->to_traceparent());
        VLOG(VLogger::Info, "Monitoring {} event {} '{}'{}", severity_to_string(severity),
             rule_type_to_string(event->type), name_for_log(event->name), traceparent);
    }

    if (!m_store)
        return;
    // The rule keeps the condition alive until the event has gone its road.
    m_store->post_event(request, event, severity, [this, rule, condition, request, event, severity](const EventIds& ids) {
        follow_monitor_event(*rule, *condition, *request, event, severity, ids);
    });
}

void Queue::follow_monitor_event(const Rule& rule, const Condition& condition, const Request& request,
                                 const orrery::data::monitor::Event& event, int severity, const EventIds& ids)
{
    const QList<Action> actions = rule.actions_for_condition(condition);
    // With no actions for the condition, or no action handler, the event goes straight on. When
    // the handler returns false, neither the export nor the followers get the event.
    if (!actions.isEmpty() && m_actions &&
        !m_actions->monitor_event(actions, request, event, severity, ids.event_id, ids.issue_id))
        return;
    if (m_exporter)
        m_exporter->export_monitor_event(event, request, severity, ids.issue_id);
    // A copy: a follower may change the list.
    const QList<EventFollower*> followers = m_followers;
    for (EventFollower* follower : followers)
        if (!follower->monitor_event(rule, condition, request, event, severity, ids))
            return;
}

void Queue::flush()
{
    if (m_store)
        m_store->flush();
}

// --- Job-queue events -----------------------------------------------------------------------

void Queue::orrery_event(int event_type, const QVariant& data)
{
    // The types are told apart by numeric range, so the order of the `RuleType` values matters.
    // From `SlowFunctionExec` up to just below `JqExecDelay` they are known but not accepted here;
    // from `JqExecDelay` to `JqExecFailure` they are job-queue types.
    if (event_type < RuleType::SlowFunctionExec || event_type > RuleType::JqExecFailure) {
        VLOG(VLogger::Error, "Invalid monitoring event type {}", event_type);
        return;
    }
    if (event_type < RuleType::JqExecDelay) {
        VLOG(VLogger::Error, "Unknown Orrery monitoring event type {}", rule_type_to_string(event_type));
        return;
    }
    if (!data.canConvert<JobQueueEvent>()) {
        VLOG(VLogger::Error, "Invalid Job Queue monitoring event data for event type {}",
             rule_type_to_string(event_type));
        return;
    }
    // The first rule of the type, in id order, that matches.
    const QList<std::shared_ptr<Rule>> rules = m_rules_by_type.value(event_type);
    std::shared_ptr<Rule> rule;
    const Condition* condition = nullptr;
    for (const std::shared_ptr<Rule>& candidate : rules) {
        // Each try overwrites `condition`, so it is null again after a rule that does not match,
        // while `rule` is set only on a match. After the loop the two are therefore either both
        // set or both null, also when the list is empty.
        if ((condition = candidate->match_jobqueue(data))) {
            rule = candidate;
            break;
        }
    }
    if (!condition)
        return;
    const int severity = rule->severity_jobqueue(data, *condition);
    if (VLogger::admits(VLogger::Info))
        VLOG(VLogger::Info, "Monitoring {} event {} \"{}\"", severity_to_string(severity),
             rule_type_to_string(event_type), name_for_log(rule->name()));
    process_jobqueue_event(data.value<JobQueueEvent>(), rule, *condition, severity);
}

void Queue::process_jobqueue_event(const JobQueueEvent& event, const std::shared_ptr<Rule>& rule,
                                   const Condition& condition, int severity)
{
    if (!m_store)
        return;
    // Capturing the reference by value would copy the condition itself. The pointer keeps to the
    // rule's own condition, which the captured `rule` keeps alive until the callback has run.
    const Condition* matched = &condition;
    m_store->post_jobqueue_event(event, rule, severity, [this, event, rule, matched, severity](const EventIds& ids) {
        follow_jobqueue_event(event, *rule, *matched, severity, ids);
    });
}

void Queue::follow_jobqueue_event(const JobQueueEvent& event, const Rule& rule, const Condition& condition,
                                  int severity, const EventIds& ids)
{
    const QList<Action> actions = rule.actions_for_condition(condition);
    // Same order as in `follow_monitor_event()`: actions first, and a false from them ends the
    // road before the export and the followers.
    if (!actions.isEmpty() && m_actions &&
        !m_actions->jobqueue_event(actions, event, rule, severity, ids.event_id, ids.issue_id))
        return;
    if (m_exporter)
        m_exporter->export_jobqueue_event(event, rule, severity, ids.issue_id);
    // Iterates over a copy, so a follower may add or remove followers during its call without
    // disturbing the loop.
    const QList<EventFollower*> followers = m_followers;
    for (EventFollower* follower : followers)
        if (!follower->jobqueue_event(rule, condition, event, severity, ids))
            return;
}

} // namespace Monitor
