// The event queue with its neighbours in the process: an in-memory configuration store, the node
// link's feed objects and a store on SQLite. Rules, requests in flight, the road of monitoring and
// job-queue events up to the followers of a stored event, and the "IMonitor" entry.

#include "../ox_conf/conf_neighbours.h"
#include "../test_plugins/feed_objects.h"
#include "../test_plugins/memory_config.h"
#include "monitor_test_support.h"

#include <http_test_server.h>

#include <ox_monitor_follower.h>
#include <ox_monitor_interface.h>
#include <ox_monitor_queue.h>

#include <iopentelemetry.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>

#include <thread>

using namespace montest;

namespace {

// A store that takes values but refuses to keep the ones it is told to refuse.
class RefusingConfig : public TestPlugins::MemoryConfig
{
    Q_OBJECT
public:
    // On refusal the base class is not called, so the value already stored stays as it is and 0
    // tells the writer that nothing was kept.
    ConfID_t setJsonValue(const QString& ns, const QString& key, const QByteArray& json) override
    {
        return refuse ? 0 : MemoryConfig::setJsonValue(ns, key, json);
    }
    // Tests flip this after start(), so that the first rules still get in and only a later write
    // is refused.
    bool refuse = false;
};

// Records what reaches it and answers as told.
class Recorder : public Monitor::EventFollower
{
public:
    // The answer stays the same for the follower's whole life: true lets an event go on to the
    // next follower, false ends its road here.
    explicit Recorder(bool answer = true) : m_answer(answer) {}
    bool monitor_event(const Monitor::Rule& rule, const Monitor::Condition& condition, const Monitor::Request& request,
                       const orrery::data::monitor::Event&, int severity, const Monitor::EventIds& ids) override
    {
        // One line holds everything a test compares. "Slow Request Execution c2 r7 s0 e1 i1" reads
        // as rule name, condition 2, request 7, severity 0 (warning; critical is 1), event 1 and
        // issue 1.
        seen << QStringLiteral("%1 c%2 r%3 s%4 e%5 i%6")
                    .arg(rule.name())
                    .arg(condition.id)
                    .arg(request.request_id.value())
                    .arg(severity)
                    .arg(ids.event_id)
                    .arg(ids.issue_id);
        return m_answer;
    }
    bool jobqueue_event(const Monitor::Rule& rule, const Monitor::Condition& condition,
                        const Monitor::JobQueueEvent& event, int severity, const Monitor::EventIds& ids) override
    {
        // The same layout as for request events, with the task after "t" where the request stood
        // after "r".
        seen << QStringLiteral("%1 c%2 t%3 s%4 e%5 i%6")
                    .arg(rule.name())
                    .arg(condition.id)
                    .arg(event->task_id)
                    .arg(severity)
                    .arg(ids.event_id)
                    .arg(ids.issue_id);
        return m_answer;
    }
    // Grows by one line per call whatever the answer is, so a follower that ends the road still
    // shows what reached it.
    QStringList seen;

private:
    bool m_answer;
};

// An OpenTelemetry provider that keeps the names of what it receives.
class Provider : public VornPHPX::IOpenTelemetry
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IOpenTelemetry)
public:
    void exportEvent(const Orrery::OTel::Event& event) override { names << QString::fromUtf8(event.name); }
    // Nothing is recorded here. The export test finds the job-queue rule "Late" in names, which
    // shows that such events arrive through exportEvent() as well.
    void exportJobEvent(const VornPHPX::IOpenTelemetry::JobEvent&) override {}
    QStringList names;
};

// The two thresholds of rule 3 show which condition is chosen: 3 s is 3000 ms and meets only
// condition 1, 6 s meets both. The two jq-exec-delay rules stand with 20 before 9, so that sorting
// by ID can be told apart from the order in the document.
const char* const k_rules = R"([
  {"rule_id": 3, "rule_type": "request-slow-exec", "rule_name": "Slow Request Execution",
   "conditions": [{"condition_id": 1, "severity": "notice", "threshold": 2000},
                  {"condition_id": 2, "severity": "warning", "threshold": 5000}]},
  {"rule_id": 5, "rule_type": "php-error", "rule_name": "PHP Error",
   "conditions": [{"condition_id": 1, "severity": "critical", "mask": 2}]},
  {"rule_id": 20, "rule_type": "jq-exec-delay", "rule_name": "Late Twenty",
   "conditions": [{"condition_id": 1, "severity": "critical", "threshold": 10}]},
  {"rule_id": 9, "rule_type": "jq-exec-delay", "rule_name": "Late Nine",
   "conditions": [{"condition_id": 1, "severity": "warning", "threshold": 10}]}
])";

// On SQLite: the queue's work does not depend on the engine, which the store's tests cover.
class MonitorQueue : public DbFixture
{
protected:
    // The neighbours are declared before the queue. Members are destroyed in reverse order, so
    // they outlive it even if TearDown() did not get as far as resetting it.
    RefusingConfig store_config;
    conftest::Application app;
    conftest::UserManager users;
    conftest::SessionManager sessions;
    TestPlugins::PhpFeed php;
    TestPlugins::MonitorFeed feed;
    // Held by pointer because it has to be built after the base fixture is set up and destroyed
    // before that fixture is torn down.
    std::unique_ptr<Monitor::Queue> queue;

    // Creates the tables and registers the neighbours before the queue exists, but does not start
    // it. A test calls start() itself, so it can first put rules into the store or leave it empty.
    void SetUp() override
    {
        DbFixture::SetUp();
        ASSERT_TRUE(Monitor::DbSchema::init(handler)) << log.all();
        app.registerInterface("IConfig", &store_config);
        app.registerInterface("IPhpReal", &php);
        app.registerInterface("IMonitorReal", &feed);
        app.registerInterface("IUserManager", &users);
        app.registerInterface("ISession", &sessions);
        queue = std::make_unique<Monitor::Queue>(&args);
    }

    void TearDown() override
    {
        // A failed assertion in SetUp() skips the test body but still runs TearDown(), and then
        // there may be no queue yet. Some tests have already called preFinalize() or finalise()
        // themselves, so both must bear a second call.
        if (queue) {
            queue->preFinalize(&app);
            queue->finalise(&app);
        }
        // The queue works on the fixture's database handler, so it has to go before the base class
        // takes that down.
        queue.reset();
        DbFixture::TearDown();
    }

    // The order matters: init() needs IConfig and the database handler and loads the rules,
    // postInit() then looks for the feeds whose signals the tests emit.
    void start()
    {
        ASSERT_TRUE(queue->init(&app, handler)) << log.all();
        ASSERT_TRUE(queue->postInit(&app)) << log.all();
    }

    // Before start() this only fills the store. Afterwards the write also notifies the queue, and
    // the new rules are in force when the call returns, which is why tests check rule_count()
    // right after it.
    void set_rules(const QByteArray& json) { store_config.setJsonValue("monitor", "rules", json); }

    // Sees only what has already reached the table. Storing happens on another thread, so a test
    // that expects a row first calls flush() or waits for a follower.
    qint64 events() { return count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_events")); }

    // Emits a request's start data as the node link does.
    void begin(qint64 id, std::optional<QByteArray> traceparent = std::nullopt)
    {
        // Without a traceparent the request carries no trace context; the test that looks for the
        // trace value in the log passes one.
        emit php.rinit_data(rinit(id, QStringLiteral("/shop/cart.php?id=1"), {1700000000, 0}, std::move(traceparent)));
    }

    // Runs the main thread's event loop until the condition holds, for at most 10 s. Work queued
    // to this thread from another one is delivered only while events are processed, so a plain
    // sleep would never see it. The condition is asked once more at the end, so success in the
    // last round still counts.
    static bool wait_for(const std::function<bool()>& done)
    {
        QDeadlineTimer deadline(10000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, MonitorQueue, ::testing::Values(Type::Sqlite), engine_name);

// The position of the first line with the text, -1 when none has it.
qsizetype line_of(const std::string& all, const std::string& text)
{
    // The result is a byte offset into the whole log, not a line number. It serves to tell which
    // of two texts was written first.
    const auto at = all.find(text);
    return at == std::string::npos ? -1 : qsizetype(at);
}

// With nothing stored under monitor.rules, the queue writes its default rules into the store and
// lets the change notification load them, as it would for a user's edit. The load is therefore
// nested inside the write, and the order of the log lines proves it.
TEST_P(MonitorQueue, EmptyStoreGetsTheDefaultRulesThroughItsChange)
{
    start();
    EXPECT_EQ(queue->rule_count(), 8);
    EXPECT_FALSE(store_config.getJsonValue("monitor", "rules").value_or(QByteArray()).isEmpty());
    const std::string all = log.all();
    const qsizetype loading = line_of(all, "Loading default monitoring rules from " + queue->default_rules_file().toStdString());
    const qsizetype nested = line_of(all, "Loaded monitoring rules from configuration CONF ID 1");
    const qsizetype loaded = line_of(all, "Loaded default monitoring rules from ");
    // One check for presence is enough. A missing text gives -1, so if the nested or the final
    // line were absent, one of the two comparisons below would fail.
    ASSERT_GE(loading, 0) << all;
    EXPECT_LT(loading, nested);
    EXPECT_LT(nested, loaded);
    EXPECT_TRUE(log.contains("The monitor.rules configuration value is missing; resetting to default rules"));
    EXPECT_EQ(queue->rules_of_type(Monitor::RuleType::JqExecFailure).size(), 1);
}

// Three ways for the defaults to fail: the store refuses them, the file is absent, the file holds
// no array. In each case the caller gets false and the four rules already loaded stay in force.
TEST_P(MonitorQueue, DefaultRulesFailWhenTheFileOrTheStoreFails)
{
    set_rules(k_rules);
    start();
    ASSERT_EQ(queue->rule_count(), 4);

    // The store refuses the value: no change notification, and the caller learns it.
    store_config.refuse = true;
    EXPECT_FALSE(queue->load_default_rules());
    EXPECT_TRUE(log.contains("Failed to store the default monitoring rules in the configuration"));
    // The log has not been cleared since the start, so this also shows that a store with rules in
    // it did not fall back to the defaults.
    EXPECT_FALSE(log.contains("Loaded default monitoring rules from"));
    EXPECT_EQ(queue->rule_count(), 4);
    // The store accepts values again, so the next two failures can only come from the file.
    store_config.refuse = false;

    queue->set_default_rules_file(tmp.filePath("absent.json"));
    EXPECT_FALSE(queue->load_default_rules());
    EXPECT_TRUE(log.contains("Failed to open default monitoring rules file " + tmp.filePath("absent.json").toStdString()));

    // Valid JSON of the wrong kind: it passes the parser and fails at the demand for an array.
    QFile object(tmp.filePath("object.json"));
    ASSERT_TRUE(object.open(QIODevice::WriteOnly));
    object.write("{\"rule_id\": 1}");
    // Closing writes out the buffered text, without which the loader could find an empty file.
    object.close();
    queue->set_default_rules_file(object.fileName());
    EXPECT_FALSE(queue->load_default_rules());
    EXPECT_TRUE(log.contains("Invalid default monitoring rules json document; expected a json array"));
    EXPECT_EQ(queue->rule_count(), 4);
}

TEST_P(MonitorQueue, RulesFollowEveryChangeOfTheStore)
{
    set_rules(k_rules);
    start();
    EXPECT_EQ(queue->rule_count(), 4);
    // Rules of one type come back sorted by ID: 9 before 20, although k_rules lists 20 first.
    const auto late = queue->rules_of_type(Monitor::RuleType::JqExecDelay);
    ASSERT_EQ(late.size(), 2);
    EXPECT_EQ(late[0]->id(), 9);
    EXPECT_EQ(late[1]->id(), 20);

    // Any key reloads everything.
    const int loads = log.count("Loading monitoring rules from the configuration");
    // The key belongs to another namespace and still causes exactly one more load. The count is
    // compared with its earlier value because the start has already logged a load.
    store_config.setValue("other", "key", 1);
    EXPECT_EQ(log.count("Loading monitoring rules from the configuration"), loads + 1);

    struct Case {
        const char* json;
        const char* line;
        qsizetype rules;
    };
    // The first two documents are refused whole, so the 4 earlier rules stay. The third is an
    // array and takes effect although none of its elements gives a rule, which leaves 0. With
    // duplicates the first rule wins, leaving 1.
    const Case cases[] = {
        {"[{", "Invalid monitoring rules JSON", 4},
        {"{\"a\": 1}", "Invalid monitoring rules JSON document; expected a JSON array", 4},
        {"[1, {\"rule_id\": 1}, {\"rule_type\": 5}, {\"rule_type\": \"nonsense\"}]", "Missing monitoring rule \"rule_type\" element", 0},
        {R"([{"rule_id": 1, "rule_type": "custom", "rule_name": "A", "conditions": [{"condition_id": 1, "severity": "notice"}]},
             {"rule_id": 1, "rule_type": "custom", "rule_name": "B", "conditions": [{"condition_id": 1, "severity": "notice"}]}])",
         "Duplicate rule \"B\" with ID 1 ignored; ID 1 is already used for the rule \"A\"", 1},
        {R"([{"rule_id": 1, "rule_type": "custom", "rule_name": "A", "conditions": [{"condition_id": 1, "severity": "notice"}]},
             {"rule_id": 2, "rule_type": "custom", "rule_name": "A", "conditions": [{"condition_id": 1, "severity": "notice"}]}])",
         "Duplicate rule \"A\" with ID 2 ignored; \"A\" is already used for the rule with ID 1", 1},
        // A rule refused by its own load takes neither its id nor its name.
        {R"([{"rule_id": 1, "rule_type": "custom", "rule_name": "A"},
             {"rule_id": 1, "rule_type": "custom", "rule_name": "A", "conditions": [{"condition_id": 1, "severity": "notice"}]}])",
         "Loaded monitoring rule \"A\" with ID 1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Each case starts again from the four rules, so that a count of 4 afterwards means
        // "kept". The log is cleared only after this reload, so the expected line must come from
        // the case itself.
        set_rules(k_rules);
        ASSERT_EQ(queue->rule_count(), 4);
        log.clear();
        set_rules(c.json);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_EQ(queue->rule_count(), c.rules);
    }
}

// A request is known from its start data until its shutdown, and monitoring events for it count
// only in between. The test goes through that span and tries each signal with an ID that does not
// fit.
TEST_P(MonitorQueue, RequestsInFlight)
{
    set_rules(k_rules);
    start();
    begin(7);
    EXPECT_TRUE(queue->has_request(7));
    EXPECT_TRUE(log.contains("New monitoring event request with ID 7"));
    emit php.rinit_data(rinit(7, QStringLiteral("/second")));
    EXPECT_TRUE(log.contains("Request with ID 7 already received"));
    // A default-constructed RInit carries no data at all, which is reported differently from a
    // repeated ID.
    emit php.rinit_data(orrery::data::php::RInit());
    EXPECT_TRUE(log.contains("Invalid RINIT data"));

    auto* vars = new orrery::data::php::detail::Superglobals;
    vars->request_id = 8;
    emit php.superglobals(orrery::data::php::Superglobals(vars));
    EXPECT_TRUE(log.contains("Request with ID 8 not known"));

    // The first start data counts: the stored URL is the first one.
    emit feed.monitor_event(slow_request(7, QStringLiteral("Slow Request Execution"), {3, 0}));
    // Waits until the event is in the database; without it the query below could run too early.
    queue->flush();
    EXPECT_EQ(scalar("SELECT url FROM {prefix}_targets").toString(), "/shop/cart.php?id=1");

    emit php.rshutdown(7);
    EXPECT_FALSE(queue->has_request(7));
    // The shutdown of a request that never began is logged like any other and does no harm.
    emit php.rshutdown(9);
    EXPECT_TRUE(log.contains("Removed monitoring event request with ID 9"));
    // The very event that was stored above is now refused, because its request has ended; the
    // count below stays at 1.
    emit feed.monitor_event(slow_request(7, QStringLiteral("Slow Request Execution"), {3, 0}));
    EXPECT_TRUE(log.contains("Request with ID 7 not known"));
    queue->flush();
    EXPECT_EQ(events(), 1);
}

// Sends events that fail one check each, then lets good ones through to the database and the
// followers. The checks cover the event's own data, the rule's name, the request, and the rule's
// type and conditions.
TEST_P(MonitorQueue, MonitoringEventsAreCheckedMatchedStoredAndFollowed)
{
    set_rules(k_rules);
    start();
    Recorder first, second;
    // Followers hear of an event in the order in which they were added, and each must answer true
    // for the next one to be asked.
    queue->add_follower(&first);
    queue->add_follower(&second);
    begin(7, QByteArray("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"));

    struct Case {
        orrery::data::monitor::Event event;
        const char* line; // nullptr: dropped without a line
    };
    // 1 s with -5 ns counts as no execution time, as does -1 s with 5 ns, and a memory usage of 0
    // counts as no data. The name "PHP Error" does find rule 5, but that rule is of type
    // php-error, so even a request of 30 s does not match it.
    const Case dropped[] = {
        {event(7, "Slow Function Execution", EventData::SlowFunctionExec{{3, 0}}),
         "No function data for the monitoring event \"Slow Function Execution\""},
        {event(7, "Slow Function Execution", EventData::SlowFunctionExec{{1, -5}}, function("f")),
         "No execution time for the monitoring event \"Slow Function Execution\""},
        {event(7, "Function Error", EventData::FunctionError{}), "No function data for the monitoring event \"Function Error\""},
        {slow_request(7, "Slow Request Execution", {-1, 5}), "No execution time for the monitoring event \"Slow Request Execution\""},
        {event(7, "High Memory Usage", EventData::HighMemoryUsage{0}),
         "No memory usage data for the monitoring event \"High Memory Usage\""},
        {slow_request(7, "Nobody", {3, 0}), "No monitoring rule with the name \"Nobody\" found"},
        {slow_request(8, "Slow Request Execution", {3, 0}), "Request with ID 8 not known"},
        // Below the lowest threshold, and a rule of another type: silent.
        {slow_request(7, "Slow Request Execution", {1, 0}), nullptr},
        {slow_request(7, "PHP Error", {30, 0}), nullptr},
    };
    for (const Case& c : dropped) {
        log.clear();
        emit feed.monitor_event(c.event);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line << "\n" << log.all();
        }
        // The line for a matching event begins with a capital "Monitoring ", so the lower-case
        // word in the refusals does not trip this check.
        EXPECT_FALSE(log.contains("Monitoring ")) << log.all();
    }
    auto unknown = slow_request(7, "Slow Request Execution", {3, 0});
    // Only the type is changed in an otherwise good slow request, so nothing else can be the
    // reason for the refusal. The cast is needed because the event gives out its data as const.
    const_cast<EventData*>(unknown.data())->type = 8;
    emit feed.monitor_event(unknown);
    EXPECT_TRUE(log.contains("Invalid message type 8"));
    EXPECT_EQ(events(), 0);
    EXPECT_TRUE(first.seen.isEmpty());

    // 0 s and -5 ns is a valid (tiny) time: checked, then below the threshold.
    log.clear();
    emit feed.monitor_event(event(7, "Slow Function Execution", EventData::SlowFunctionExec{{0, -5}}, function("f")));
    // k_rules has no rule of this name. Getting as far as this message shows that the time was
    // accepted, since the event's data is checked before the rule is looked up.
    EXPECT_TRUE(log.contains("No monitoring rule with the name \"Slow Function Execution\" found"));

    // 6 s is 6000 ms and exceeds both thresholds of rule 3, 2000 and 5000. Condition 2 is chosen,
    // hence "warning" in the log and c2 with s0 at the followers.
    emit feed.monitor_event(slow_request(7, "Slow Request Execution", {6, 0}));
    queue->flush();
    EXPECT_TRUE(log.contains("Monitoring warning event request-slow-exec 'Slow Request Execution' with traceparent "
                             "value '00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01'"))
        << log.all();
    EXPECT_EQ(events(), 1);
    ASSERT_EQ(first.seen.size(), 1);
    EXPECT_EQ(first.seen[0], "Slow Request Execution c2 r7 s0 e1 i1");
    EXPECT_EQ(second.seen, first.seen);

    // A follower that ends the road: the event stays stored, the next follower never sees it.
    Recorder stopper(false);
    // Both are taken off and only the second is added again, so that it stands behind the stopper.
    queue->remove_follower(&first);
    queue->remove_follower(&second);
    queue->add_follower(&stopper);
    queue->add_follower(&second);
    // The error type 2 meets the mask 2 of rule 5, whose only condition is critical, so the
    // follower sees s1.
    emit feed.monitor_event(php_error(7, "PHP Error", 2));
    queue->flush();
    EXPECT_EQ(events(), 2);
    EXPECT_EQ(stopper.seen, QStringList{"PHP Error c1 r7 s1 e2 i2"});
    // Still the one line from the slow request.
    EXPECT_EQ(second.seen.size(), 1);
}

// The slot only queues: another connection that holds the write lock keeps the events from the
// database, not the main thread from its next event, and they are all stored once it lets go.
TEST_P(MonitorQueue, EventsWaitForABusyDatabaseOnTheStoresThreadNotOnTheMainThread)
{
    set_rules(k_rules);
    start();
    Recorder recorder;
    queue->add_follower(&recorder);
    begin(7);
    {
        VDb::Connection blocker = handler->connection(QStringLiteral("blocker"));
        VDb::Connection::Transaction busy(blocker);
        // This thread holds the write lock itself until commit(). If the slot wrote to the
        // database directly, it would wait here for a lock that only its own caller can release.
        for (int i = 0; i < 3; ++i)
            emit feed.monitor_event(slow_request(7, "Slow Request Execution", {3, 0}));
        // Followers are told only after an event is stored, so none has been told while the lock
        // is held.
        EXPECT_TRUE(recorder.seen.isEmpty());
        busy.commit();
    }
    // Must come after the commit: flush() waits for the stored events, and they wait for the lock.
    queue->flush();
    EXPECT_EQ(events(), 3);
    EXPECT_EQ(recorder.seen.size(), 3);
    EXPECT_FALSE(log.contains("Failed to store")) << log.all();
}

// Other plugins report job-queue events through the "IMonitor" entry, with a type number and a
// QVariant. The test checks how the entry is found, what it refuses, and that it may be called
// from another thread.
TEST_P(MonitorQueue, JobQueueEventsThroughIMonitor)
{
    set_rules(k_rules);
    start();
    Recorder recorder;
    queue->add_follower(&recorder);
    QObject* object = app.getInterface("IMonitor");
    ASSERT_NE(object, nullptr);
    // The same object must answer to its class name, to the interface cast and, below, to the full
    // interface identifier.
    EXPECT_NE(object->qt_metacast("Monitor::MonitorInterface"), nullptr);
    auto* monitor = qobject_cast<VornPHPX::IMonitor*>(object);
    ASSERT_NE(monitor, nullptr);
    EXPECT_NE(object->qt_metacast(ORRERY_IID_PREFIX "VornPHPX::IMonitor/1.0"), nullptr);

    struct Case {
        int type;
        QVariant data;
        const char* line;
    };
    // 8 and -1 lie just outside the range of types on either side. 3 is a real type but belongs to
    // requests, not to the job queue, and 6 is right but comes with a number in place of an event.
    const Case refused[] = {
        {8, QVariant::fromValue(jobqueue_event()), "Invalid monitoring event type 8"},
        {-1, QVariant::fromValue(jobqueue_event()), "Invalid monitoring event type -1"},
        {3, QVariant::fromValue(jobqueue_event()), "Unknown Orrery monitoring event type request-high-mem-usage"},
        {6, QVariant(42), "Invalid Job Queue monitoring event data for event type jq-exec-delay"},
    };
    for (const Case& c : refused) {
        log.clear();
        monitor->triggerEvent(c.type, c.data);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_EQ(log.count("Monitoring "), 0);
    }
    // No failure rules: silent.
    log.clear();
    auto failure = jobqueue_event();
    // A failed status makes the event fit type 7, so the silence comes from k_rules having no rule
    // for failures.
    failure->status = JQ::Job::Timeout;
    monitor->triggerEvent(7, QVariant::fromValue(failure));
    EXPECT_FALSE(log.contains("Monitoring ")) << log.all();
    EXPECT_EQ(events(), 0);

    // From another thread, as the job queue calls it: two matching rules, the lower id wins.
    std::thread caller([monitor] { monitor->triggerEvent(6, QVariant::fromValue(jobqueue_event())); });
    // join() blocks the main thread without running its event loop, so it returns only because
    // triggerEvent() does not wait for that thread.
    caller.join();
    ASSERT_TRUE(wait_for([&] { return !recorder.seen.isEmpty(); })) << log.all();
    // Rules 9 and 20 both match with threshold 10. Rule 9 is taken although 20 is critical, so the
    // severity is 0, and just one event is stored.
    EXPECT_EQ(recorder.seen, QStringList{"Late Nine c1 t70 s0 e1 i1"});
    EXPECT_TRUE(log.contains("Monitoring warning event jq-exec-delay \"Late Nine\""));
    EXPECT_EQ(events(), 1);

    queue->finalise(&app);
    EXPECT_EQ(app.getInterface("IMonitor"), nullptr);
}

// After storing, an event passes three stations: its rule's actions, the export and the followers.
// A rule without actions skips only the first, while a failure there ends the road.
TEST_P(MonitorQueue, StoredEventsRunTheirActionsThenTheExportThenTheFollowers)
{
    httptest::Server server;
    server.route(QStringLiteral("/hook"), httptest::Response{200, "ok", {}, httptest::Response::Answer});
    // Both "%1" marks are replaced by the server's address in one arg() call. The server must
    // therefore be up before the rules are written.
    const QByteArray rules = QStringLiteral(R"([
      {"rule_id": 3, "rule_type": "request-slow-exec", "rule_name": "Slow Request Execution",
       "conditions": [{"condition_id": 1, "severity": "warning", "threshold": 2000}],
       "actions": [{"action_id": 1, "action_type": "url", "action_target": "%1"}]},
      {"rule_id": 4, "rule_type": "jq-exec-delay", "rule_name": "Late",
       "conditions": [{"condition_id": 1, "severity": "critical", "threshold": 10}],
       "actions": [{"action_id": 1, "action_type": "url", "action_target": "%1", "action_content_type": "x-www-form-urlencoded"}]},
      {"rule_id": 5, "rule_type": "php-error", "rule_name": "PHP Error",
       "conditions": [{"condition_id": 1, "severity": "critical", "mask": 2}]}])")
                                 .arg(server.url("/hook"))
                                 .toUtf8();
    Provider provider;
    // Registered before start(), because the queue decides during its start whether it exports.
    app.registerInterface("IOpenTelemetry", &provider);
    set_rules(rules);
    start();
    EXPECT_TRUE(queue->exporting());
    EXPECT_TRUE(log.contains("OpenTelemetry exporter for Monitoring events enabled"));
    Recorder recorder;
    queue->add_follower(&recorder);

    begin(7);
    emit feed.monitor_event(slow_request(7, "Slow Request Execution", {3, 0}));
    emit feed.monitor_event(php_error(7, "PHP Error", 2)); // no actions: exported and followed all the same
    auto* monitor = qobject_cast<VornPHPX::IMonitor*>(app.getInterface("IMonitor"));
    monitor->triggerEvent(6, QVariant::fromValue(jobqueue_event()));
    // The export comes before the followers, so once the recorder has three lines the provider has
    // its three names too.
    ASSERT_TRUE(wait_for([&] { return recorder.seen.size() == 3; })) << log.all();
    EXPECT_EQ(provider.names, (QStringList{"Slow Request Execution", "PHP Error", "Late"}));
    ASSERT_TRUE(server.wait_for_requests(2)) << log.all();
    // The second request is that of "Late". The short content type in its rule is sent with
    // "application/" in front.
    EXPECT_EQ(server.requests().value(1).header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM {prefix}_actions")), 2);

    // An action row that cannot be stored stops the road after storing: no export, no follower.
    exec(QStringLiteral("DROP TABLE {prefix}_actions"));
    emit feed.monitor_event(slow_request(7, "Slow Request Execution", {4, 0}));
    queue->flush();
    EXPECT_TRUE(log.contains("Failed to store action: "));
    // The fourth event row stays although its action row could not be written.
    EXPECT_EQ(events(), 4);
    EXPECT_EQ(recorder.seen.size(), 3);
    EXPECT_EQ(provider.names.size(), 3);

    // Without a provider at the next start there is no export.
    queue->preFinalize(&app);
    // preFinalize() lets go of the provider, so exporting() turns false even though the provider
    // is still registered.
    EXPECT_FALSE(queue->exporting());
}

// Neighbours are added to an empty application one at a time, and each step fails until those it
// needs are there. The same queue can be tried again after a failed init() or postInit().
TEST_P(MonitorQueue, MissingNeighboursFailTheirStep)
{
    conftest::Application bare;
    EXPECT_FALSE(queue->init(&bare, handler));
    EXPECT_TRUE(log.contains("No IConfig interface"));

    bare.registerInterface("IConfig", &store_config);
    ASSERT_TRUE(queue->init(&bare, handler));
    EXPECT_FALSE(queue->postInit(&bare));
    EXPECT_TRUE(log.contains("No IPhpReal interface"));
    // Missing code tracing is logged but is not what fails the step: SetUp() registers none
    // either, and postInit() succeeds there.
    EXPECT_TRUE(log.contains("No ICodeTracing interface"));
    bare.registerInterface("IPhpReal", &php);
    EXPECT_FALSE(queue->postInit(&bare));
    EXPECT_TRUE(log.contains("No IMonitorReal interface"));
    // Shutting down after a postInit() that never succeeded must work and must leave no "IMonitor"
    // entry behind.
    queue->preFinalize(&bare);
    queue->finalise(&bare);
    EXPECT_EQ(bare.getInterface("IMonitor"), nullptr);
}

} // namespace

#include "ox_monitor_queue_test.moc"
