// Matched monitoring events through the event queue's slots (start data, event, end of request) into
// SQLite, with aggregation on and off, until the store's database thread has committed them in its
// batches, against the same statements run directly with QSqlQuery on one connection in the
// transactions of the single-threaded design: per request one for the request row (target and node
// looked up, superglobals written), per event one for the issue (looked up by its key when
// aggregating), the event and its measure. Prints both rates and their ratio.
//
// "monitor_pipeline hot [-e sqlite|psql|mysql] [-d seconds]": for a while, the events of every
// request (two each) count one issue, and each ended request's code trace is stored and then
// processed, through the queue's and the store's slots, with both database threads of a server
// busy (the tests' servers, ORRERY_TEST_PG_* and ORRERY_TEST_MYSQL_*). Prints the events posted,
// stored, dropped and lost, whether the issue counts them all, and the deadlocks the server counted;
// the floor is the same load with an issue of its own per event and no code traces.

#include "bench_options.h"
#include "../tests/orrery/ext/ox_conf/conf_neighbours.h"
#include "../tests/orrery/ext/test_plugins/memory_config.h"

#include <ox_monitor_args.h>
#include <ox_monitor_db.h>
#include <ox_monitor_follower.h>
#include <ox_monitor_queue.h>
#include <ox_monitor_store.h>

#include <vdb.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <VLogger.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>
#include <vconfigfile.h>

#include <QThread>

namespace {

constexpr int k_events = 500;
constexpr int k_rounds = 20;
constexpr int k_urls = 10;
constexpr int64_t k_start = 1'700'000'000;

const char* const k_rules = R"([{"rule_id": 3, "rule_type": "request-slow-exec", "rule_name": "Slow Request Execution",
  "conditions": [{"condition_id": 1, "severity": "notice", "threshold": 2000},
                 {"condition_id": 2, "severity": "warning", "threshold": 5000}]}])";

QString url_of(int i)
{
    return QStringLiteral("/shop/item.php?id=%1").arg(i % k_urls);
}

// Request ids go on across rounds and runs: each request is new to the database.
int64_t g_next_id = 1;

orrery::data::php::RInit rinit(int64_t id, int i, const QString& url = QString())
{
    auto* d = new orrery::data::php::detail::RInit;
    d->request_id = id;
    d->time = {k_start + i, 250000000};
    d->php_version = {8, 2, 7, {}, 0};
    d->node_name = QStringLiteral("web-1");
    d->method = QStringLiteral("GET");
    d->target = url.isEmpty() ? url_of(i) : url;
    d->pid = 4242;
    return orrery::data::php::RInit(d);
}

orrery::data::php::Superglobals superglobals(int64_t id, int i)
{
    using orrery::data::php::VVal;
    auto* d = new orrery::data::php::detail::Superglobals;
    d->request_id = id;
    orrery::data::php::VornArray vars;
    vars.push_back(VVal(std::string_view("REQUEST_METHOD")), VVal(std::string_view("GET")));
    const std::string uri = url_of(i).toStdString();
    vars.push_back(VVal(std::string_view("REQUEST_URI")), VVal(std::string_view(uri)));
    d->variables.push_back(VVal(std::string_view("_SERVER")),
                           VVal(new orrery::data::php::detail::VVal(orrery::data::php::detail::VVal::Value(vars))));
    return orrery::data::php::Superglobals(d);
}

orrery::data::monitor::Event event(int64_t id)
{
    auto* d = new orrery::data::monitor::detail::Event;
    d->request_id = id;
    d->type = orrery::data::monitor::detail::Event::SlowRequestType;
    d->name = QStringLiteral("Slow Request Execution");
    d->details = orrery::data::monitor::detail::Event::SlowRequest{{6, 0}};
    return orrery::data::monitor::Event(d);
}

// Events per second through the queue's slots until the store's thread has committed them.
double through_queue(Monitor::Queue& queue)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < k_events; ++i) {
        const int64_t id = g_next_id++;
        queue.rinit_data(rinit(id, i));
        queue.server_vars(superglobals(id, i));
        queue.monitor_event(event(id));
        queue.rshutdown(id);
    }
    queue.flush();
    return k_events * 1e9 / double(timer.nsecsElapsed());
}

void check(bool ok, const QSqlQuery& q)
{
    if (!ok) {
        std::fprintf(stderr, "query failed: %s\n", q.lastError().text().toUtf8().constData());
        std::exit(1);
    }
}

// The bare library: the same statements, prepared and bound by hand, in the same transactions.
class Direct
{
public:
    Direct(VDb::Handler* handler, const VDb::Connection& conn) : m_handler(handler), m_db(conn->database()) {}

    double run(bool aggregate, int ttl)
    {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < k_events; ++i) {
            const int64_t id = g_next_id++;
            const QString url = url_of(i);
            const qint64 time_usec = (k_start + i) * 1000000 + 250000;

            m_db.transaction();
            const QString hash = QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex());
            qint64 target_id = -1;
            QSqlQuery find = query("get-target-id-for-hash");
            find.bindValue(":hash", hash);
            check(find.exec(), find);
            while (find.next() && target_id < 0)
                if (find.value(1).toString() == url)
                    target_id = find.value(0).toLongLong();
            if (target_id < 0)
                target_id = insert("store-target", {{":hash", hash}, {":url", url}});
            QSqlQuery node = query("get-node-id-for-name");
            node.bindValue(":name", QStringLiteral("web-1"));
            check(node.exec(), node);
            const qint64 node_id = node.next() ? node.value(0).toLongLong()
                                               : insert("store-node", {{":name", QStringLiteral("web-1")}});
            insert("store-request", {{":request_id", qint64(id)}, {":php_major_version", 8}, {":php_minor_version", 2},
                                     {":php_release", 7}, {":time_usec", time_usec}, {":method", QStringLiteral("GET")},
                                     {":target_id", target_id}, {":node_id", node_id}, {":pid", 4242},
                                     {":traceparent", QVariant()}});
            const qint64 global = insert("store-superglobal", {{":request_id", qint64(id)}, {":name", QStringLiteral("_SERVER")}});
            for (const auto& [key, value] : {std::pair{QStringLiteral("REQUEST_METHOD"), QStringLiteral("GET")},
                                             std::pair{QStringLiteral("REQUEST_URI"), url}})
                insert("store-superglobal-value", {{":superglobal_id", global}, {":key", key}, {":bool_value", QVariant()},
                                                   {":string_value", value}, {":int_value", QVariant()},
                                                   {":double_value", QVariant()}, {":json_value", QVariant()}});
            m_db.commit();

            m_db.transaction();
            qint64 issue_id = -1;
            QString key;
            if (aggregate) {
                QByteArray bytes;
                QDataStream s(&bytes, QIODevice::WriteOnly);
                s << qint32(2) << QStringLiteral("Slow Request Execution") << qint32(0) << url << QStringLiteral("GET");
                key = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
                QSqlQuery issue = query("get-issue-id-and-cnt-for-agg-key");
                issue.bindValue(":agg_key", key);
                issue.bindValue(":time_usec", time_usec - qint64(ttl) * 1000000);
                check(issue.exec(), issue);
                if (issue.next()) {
                    issue_id = issue.value(0).toLongLong();
                    exec("update-issue-time-and-count", {{":time_usec", time_usec}, {":cnt", issue.value(1).toLongLong() + 1},
                                                         {":issue_id", issue_id}});
                }
            }
            if (issue_id < 0)
                issue_id = insert("store-issue", {{":agg_key", key.isEmpty() ? QVariant() : QVariant(key)},
                                                  {":rule_name", QStringLiteral("Slow Request Execution")},
                                                  {":event_type", 2}, {":severity", 0}, {":time_usec", time_usec}, {":cnt", 1}});
            const qint64 event_id = insert("store-event", {{":request_id", qint64(id)}, {":issue_id", issue_id},
                                                           {":time_usec", time_usec}, {":codetrace_status", -1}});
            exec("store-event-int-data", {{":event_id", event_id}, {":value", qint64(6000000)}});
            m_db.commit();
        }
        return k_events * 1e9 / double(timer.nsecsElapsed());
    }

private:
    QSqlQuery query(const char* name)
    {
        QSqlQuery q(m_db);
        check(q.prepare(m_handler->named_statement(name).sql()), q);
        return q;
    }

    QSqlQuery exec(const char* name, std::initializer_list<std::pair<const char*, QVariant>> values)
    {
        QSqlQuery q = query(name);
        for (const auto& [placeholder, value] : values)
            q.bindValue(QString::fromLatin1(placeholder), value);
        check(q.exec(), q);
        return q;
    }

    qint64 insert(const char* name, std::initializer_list<std::pair<const char*, QVariant>> values)
    {
        return exec(name, values).lastInsertId().toLongLong();
    }

    VDb::Handler* m_handler;
    QSqlDatabase m_db;
};

// The monitoring database's handler with its schema; null when it cannot be had.
VDb::Handler* open_monitoring(const VornPHPX::ConfigFile& config, std::unique_ptr<VDb::Manager>& manager)
{
    if (!VDb::Manager::init(config, "BENCH", &manager))
        return nullptr;
    VDb::Handler* handler = manager->create_handler("monitor", QStringLiteral("monitor"));
    return handler && Monitor::DbSchema::init(handler) ? handler : nullptr;
}

// --- The hot issue on a server ------------------------------------------------------------------

// The database directives of an engine; on a server a table prefix of this run's own.
bool engine_config(const std::string& engine, const QString& dir, VornPHPX::ConfigFile& config, QString& prefix)
{
    if (engine == "sqlite") {
        config.add_value("database.type", "sqlite");
        config.add_value("database.path", dir);
        return true;
    }
    const char* server = engine == "mysql" ? "ORRERY_TEST_MYSQL_" : engine == "psql" ? "ORRERY_TEST_PG_" : nullptr;
    if (!server)
        return false;
    const auto var = [server](const char* suffix) { return qEnvironmentVariable((std::string(server) + suffix).c_str()); };
    if (var("HOST").isEmpty())
        return false;
    config.add_value("database.type", QString::fromStdString(engine));
    config.add_value("database.hostname", var("HOST"));
    config.add_value("database.port", var("PORT"));
    config.add_value("database.username", var("USER"));
    config.add_value("database.password", var("PASSWORD"));
    config.add_value("database.dbname", var("DB"));
    if (engine == "psql")
        config.add_value("database.sslmode", "disable");
    prefix = QStringLiteral("bench_%1").arg(::getpid());
    config.add_value("database_prefix", prefix);
    return true;
}

qint64 first_value(const VDb::Connection& c, const QString& sql, int column = 0)
{
    VDb::Query q(c);
    q.exec(sql);
    return q.next() ? q.value(column).toLongLong() : 0;
}

// The deadlocks the server has broken since its start.
qint64 server_deadlocks(const VDb::Connection& c)
{
    switch (c.type()) {
    case VDb::Type::Mysql:
        return first_value(c, QStringLiteral("SHOW GLOBAL STATUS LIKE 'Innodb_deadlocks'"), 1);
    case VDb::Type::Psql:
        return first_value(c, QStringLiteral("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()"));
    default:
        return 0;
    }
}

// Counts the events whose batch is committed.
class Committed : public Monitor::EventFollower
{
public:
    bool monitor_event(const Monitor::Rule&, const Monitor::Condition&, const Monitor::Request&,
                       const orrery::data::monitor::Event&, int, const Monitor::EventIds&) override
    {
        ++count;
        return true;
    }
    bool jobqueue_event(const Monitor::Rule&, const Monitor::Condition&, const Monitor::JobQueueEvent&, int,
                        const Monitor::EventIds&) override
    {
        return true;
    }
    qint64 count = 0;
};

struct HotRun {
    qint64 posted = 0;
    qint64 stored = 0;
    qint64 dropped = 0;
    qint64 counted = 0; // the issues' counts together
    qint64 issues = 0;
    qint64 deadlocks = 0;
    qint64 moved = 0; // notifications of issues whose newest code trace moved
    double seconds = 0;
};

// Requests for `seconds`, each with two slow-request events and its end; `hot`: their events all
// count one issue and each ended request's code trace is stored, then processed, else each event
// opens an issue of its own and no code trace comes. Fed as fast as the database threads take it.
HotRun run_hot(VDb::Handler* handler, conftest::Application& application, bool hot, int seconds)
{
    Monitor::Args args;
    args.aggregate_events = hot;
    args.aggregate_ttl = 3600;
    // The requests are dated 2023: no cleanup of them in between.
    args.history_time = 0;
    Monitor::Queue queue(&args);
    HotRun run;
    if (!queue.init(&application, handler) || queue.rule_count() != 1)
        return run;
    Monitor::Db* store = queue.store();
    Committed committed;
    queue.add_follower(&committed);
    // As the `mon` namespace follows them: the store works out which issues' code traces moved.
    qint64 moved = 0;
    QObject::connect(store, &Monitor::Db::issue_code_trace_changed, store, [&moved](qint64) { ++moved; });
    const VDb::Connection c = handler->connection(QStringLiteral("observer"));
    const QString events = QStringLiteral("SELECT COUNT(*) FROM %1_events").arg(handler->prefix());
    const qint64 events_before = first_value(c, events);
    const qint64 deadlocks_before = server_deadlocks(c);
    const qint64 first = g_next_id;
    constexpr int k_lag = 8; // requests between a request's end and its code trace's storing
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < qint64(seconds) * 1000) {
        for (int i = 0; i < 64; ++i) {
            const int64_t id = g_next_id++;
            queue.rinit_data(rinit(id, int(id), hot ? QStringLiteral("/hot") : QString()));
            queue.server_vars(superglobals(id, int(id)));
            queue.monitor_event(event(id));
            queue.monitor_event(event(id));
            queue.rshutdown(id);
            run.posted += 2;
            if (hot && id - k_lag >= first)
                store->code_trace_stored(uint(id - k_lag));
            if (hot && id - 2 * k_lag >= first)
                store->code_trace_processed(uint(id - 2 * k_lag));
        }
        // The follow-ups of committed batches, and no more waiting than a few batches.
        QCoreApplication::processEvents();
        while (run.posted - committed.count > 12000) {
            QThread::usleep(500);
            QCoreApplication::processEvents();
        }
    }
    queue.flush();
    queue.remove_follower(&committed);
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    run.dropped = store->dropped();
    queue.finalise(&application);
    run.stored = first_value(c, events) - events_before;
    run.counted = first_value(c, QStringLiteral("SELECT SUM(count) FROM %1_issues").arg(handler->prefix()));
    run.issues = first_value(c, QStringLiteral("SELECT COUNT(*) FROM %1_issues").arg(handler->prefix()));
    run.deadlocks = server_deadlocks(c) - deadlocks_before;
    run.moved = moved;
    return run;
}

void drop_tables(VDb::Handler* handler, const QString& prefix)
{
    if (prefix.isEmpty())
        return;
    const VDb::Connection c = handler->connection(QStringLiteral("drop"));
    VDb::Query q(c);
    if (c.type() == VDb::Type::Mysql)
        q.exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=0"));
    q.exec(QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_name LIKE '%1\\_%'").arg(prefix));
    QStringList drops;
    while (q.next())
        drops << QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(q.value(0).toString());
    for (const QString& statement : drops)
        VDb::Query(c).exec(statement);
}

int hot_main(const std::string& engine, int seconds)
{
    QTemporaryDir dir;
    VornPHPX::ConfigFile config{QString(), QString()};
    QString prefix;
    if (!engine_config(engine, dir.path(), config, prefix)) {
        std::fprintf(stderr, "no %s server: export the environment of tests/services/start.sh\n", engine.c_str());
        return 2;
    }
    std::unique_ptr<VDb::Manager> manager;
    VDb::Handler* handler = open_monitoring(config, manager);
    if (!handler)
        return 1;
    TestPlugins::MemoryConfig rules;
    rules.setJsonValue("monitor", "rules", k_rules);
    conftest::Application application;
    application.registerInterface("IConfig", &rules);

    const int floor_seconds = std::max(1, seconds / 3);
    std::printf("monitor_pipeline hot (%s): requests of two slow-request events each, through the queue's slots\n",
                engine.c_str());
    const HotRun ours = run_hot(handler, application, true, seconds);
    const HotRun floor = run_hot(handler, application, false, floor_seconds);
    drop_tables(handler, prefix);
    const auto rate = [](const HotRun& r) { return r.seconds > 0 ? double(r.stored) / r.seconds : 0.0; };
    const auto line = [&](const char* what, const HotRun& r) {
        std::printf("  %-44s %8.0f events/s over %.1f s; posted %lld, stored %lld, dropped %lld, lost %lld; "
                    "server deadlocks %lld\n",
                    what, rate(r), r.seconds, (long long)r.posted, (long long)r.stored, (long long)r.dropped,
                    (long long)(r.posted - r.dropped - r.stored), (long long)r.deadlocks);
    };
    line("one hot issue, code traces stored + processed:", ours);
    std::printf("  the hot issue counts %lld of its %lld events (%lld issue rows); %lld code-trace notifications\n",
                (long long)ours.counted, (long long)ours.stored, (long long)ours.issues, (long long)ours.moved);
    line("floor, an issue per event, no code traces:", floor);
    std::printf("  ratio: %.2f (targets: lost 0, deadlocks 0, counts equal events)\n",
                rate(floor) > 0 ? rate(ours) / rate(floor) : 0.0);
    return ours.posted - ours.dropped == ours.stored && ours.counted == ours.stored ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: monitor_pipeline\n       monitor_pipeline hot [-e sqlite|psql|mysql] [-d seconds]";
    std::string engine;
    int seconds = 0;
    const std::vector<std::string> words =
        benchopt::parse(argc, argv, usage, {benchopt::text("-e", engine), benchopt::integer("-d", seconds)}, true);
    const bool hot = !words.empty() && words[0] == "hot";
    if (words.size() > (hot ? 1u : 0u))
        benchopt::refuse(usage, "unexpected argument '" + words.back() + "'");
    if (!hot && (!engine.empty() || seconds))
        benchopt::refuse(usage, "-e and -d go with hot");
    if (engine.empty())
        engine = "mysql";
    if (engine != "sqlite" && engine != "psql" && engine != "mysql")
        benchopt::refuse(usage, "'" + engine + "' is no engine for -e");
    QCoreApplication app(argc, argv);
    VLogger::setMaxVerbosity(VLogger::Warning);
    if (hot)
        return hot_main(engine, seconds ? seconds : 60);
    QTemporaryDir dir;
    VornPHPX::ConfigFile config{QString(), QString()};
    config.add_value("database.type", "sqlite");
    config.add_value("database.path", dir.path());
    std::unique_ptr<VDb::Manager> manager;
    VDb::Handler* handler = open_monitoring(config, manager);
    if (!handler)
        return 1;
    const VDb::Connection conn = handler->connection(QString());
    // Keep the disk out of the figures: both sides share this connection and its settings.
    VDb::Query(conn).exec("PRAGMA synchronous=OFF");
    VDb::Query(conn).exec("PRAGMA journal_mode=MEMORY");

    TestPlugins::MemoryConfig rules;
    rules.setJsonValue("monitor", "rules", k_rules);
    conftest::Application application;
    application.registerInterface("IConfig", &rules);

    std::printf("monitor_pipeline (SQLite, one matched slow-request event per request, %d URLs, best of %d rounds "
                "of %d events)\n",
                k_urls, k_rounds, k_events);
    for (const bool aggregate : {false, true}) {
        Monitor::Args args;
        args.aggregate_events = aggregate;
        Monitor::Queue queue(&args);
        if (!queue.init(&application, handler) || queue.rule_count() != 1)
            return 1;
        Direct direct(handler, conn);
        double ours = 0;
        double floor = 0;
        for (int round = 0; round < k_rounds; ++round) {
            ours = std::max(ours, through_queue(queue));
            floor = std::max(floor, direct.run(aggregate, args.aggregate_ttl));
        }
        queue.finalise(&application);
        std::printf("aggregation %s\n", aggregate ? "on" : "off");
        std::printf("  Monitor::Queue:    %10.0f events/s\n", ours);
        std::printf("  direct QSqlQuery:  %10.0f events/s\n", floor);
        std::printf("  ratio:             %10.2f (target >= 0.80)\n", ours / floor);
    }
    return 0;
}
