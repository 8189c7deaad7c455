#pragma once
// The centre of monitoring: the rules loaded from the configuration store, the PHP requests in
// flight, and the road of every event from the node link or the job queue: find the rule, match,
// store, then hand the stored event to the followers (actions, export, notification).

#include "ox_monitor_request.h"
#include "ox_monitor_rule.h"
#include "ox_monitor_store.h"

#include <data/monitor_event.h>
#include <data/php_request_id.h>
#include <data/php_rinit.h>
#include <data/php_superglobals.h>
#include <iconfig.h>
#include <monitor_jobqueue_event.h>

#include <VJson.h>
#include <ox_rate_warning.h>

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

namespace VDb {
class Handler;
}
namespace VornPHPX {
class IApplication;
class RequestIdHolder;
}

namespace Monitor {

class ActionHandler;
class Args;
class Cleanup;
class Db;
class EventFollower;
class MonitorInterface;
class OtelExporter;
class Session;

class Queue : public QObject
{
    Q_OBJECT
public:
    explicit Queue(const Args* args, QObject* parent = nullptr);
    ~Queue() override;

    // Needs "IConfig"; loads the rules, opens the store and registers "IMonitor" last.
    bool init(VornPHPX::IApplication* app, VDb::Handler* handler);
    // Follows the node link's request and monitoring signals; false without them. Exports to
    // "IOpenTelemetry" when a provider is registered.
    bool postInit(VornPHPX::IApplication* app);
    void preFinalize(VornPHPX::IApplication* app);
    // Unregisters "IMonitor" and releases the components; rules and requests stay until destruction.
    void finalise(VornPHPX::IApplication* app);

    // Replaces the rules with those of the configuration store; writes the default rules there when
    // it has none. A broken value keeps the rules in force.
    bool load_rules_from_config();
    // Copies the default rules file into the configuration store, whose change notification loads
    // them; false when the file cannot be read or the store refuses the value.
    bool load_default_rules();
    // Replaces the rule tables from a parsed rules array; false (rules kept) for anything else.
    bool load_rules_json(const VJson::Document& document);

    // The road of a matched job-queue event after matching: store, actions, export, then the followers.
    // The store writes on its database thread; what follows runs here once the event is committed.
    void process_jobqueue_event(const JobQueueEvent& event, const std::shared_ptr<Rule>& rule,
                                const Condition& condition, int severity);
    // Waits until every event handed to the store so far is stored and has gone its road.
    void flush();

    // Followers see every stored event whose actions did not stop it, after the export, in the order
    // they were added; not owned.
    void add_follower(EventFollower* follower);
    void remove_follower(EventFollower* follower);

    // The store while the queue is initialised, else null.
    Db* store() const { return m_store.get(); }
    Cleanup* cleanup() const { return m_cleanup.get(); }
    // The `mon` namespace while the queue is initialised, else null.
    Session* session() const { return m_session.get(); }
    bool exporting() const { return bool(m_exporter); }
    std::shared_ptr<Rule> rule(const QString& name) const { return m_rules_by_name.value(name); }
    // Ascending rule id.
    QList<std::shared_ptr<Rule>> rules_of_type(int type) const { return m_rules_by_type.value(type); }
    qsizetype rule_count() const { return m_rules_by_name.size(); }
    bool has_request(orrery::data::php::RequestId id) const { return m_requests.contains(id); }

    // The default rules file: default_monitor_rules.json in the installation's etc directory.
    const QString& default_rules_file() const { return m_default_rules_file; }
    void set_default_rules_file(const QString& path) { m_default_rules_file = path; }

public slots:
    void rinit_data(const orrery::data::php::RInit& data);
    void rshutdown(orrery::data::php::RequestId id);
    void server_vars(const orrery::data::php::Superglobals& vars);
    void monitor_event(const orrery::data::monitor::Event& event);
    void conf_changed(VornPHPX::IConfig::ConfID_t id);
    void orrery_event(int event_type, const QVariant& data);

private:
    // The request in flight with the id; null, with a warning, when it never started.
    std::shared_ptr<Request> known_request(orrery::data::php::RequestId id) const;
    // Whether the event carries what its type needs; logs why not.
    static bool has_payload(const orrery::data::monitor::Event& event);
    // The steps after storing: actions, export, followers.
    void follow_monitor_event(const Rule& rule, const Condition& condition, const Request& request,
                              const orrery::data::monitor::Event& event, int severity, const EventIds& ids);
    void follow_jobqueue_event(const JobQueueEvent& event, const Rule& rule, const Condition& condition, int severity,
                               const EventIds& ids);

    const Args* m_args;
    VornPHPX::IConfig* m_config = nullptr;
    std::unique_ptr<OtelExporter> m_exporter;
    std::unique_ptr<Db> m_store;
    std::unique_ptr<Cleanup> m_cleanup;
    std::unique_ptr<ActionHandler> m_actions;
    QHash<QString, std::shared_ptr<Rule>> m_rules_by_name;
    QHash<int, QList<std::shared_ptr<Rule>>> m_rules_by_type;
    // Shared with the events on their way to the store, so never changed in place once shared.
    QHash<orrery::data::php::RequestId, std::shared_ptr<Request>> m_requests;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<MonitorInterface> m_interface;
    // What the requests table holds, for whatever hands out request ids.
    std::unique_ptr<VornPHPX::RequestIdHolder> m_held_ids;
    QList<EventFollower*> m_followers;
    QString m_default_rules_file;
    Orrery::RateWarning m_loaded_notes{"Loaded default monitoring rules", Orrery::RateWarning::DEFAULT_INTERVAL_MS,
                                       VLogger::Notice};
};

} // namespace Monitor
