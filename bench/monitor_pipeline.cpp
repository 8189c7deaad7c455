// Matched monitoring events through the event queue's slots (start data, event, end of request) into
// SQLite, with aggregation on and off, until the store's database thread has committed them in its
// batches, against the same statements run directly with QSqlQuery on one connection in the
// transactions of the single-threaded design: per request one for the request row (target and node
// looked up, superglobals written), per event one for the issue (looked up by its key when
// aggregating), the event and its measure. Prints both rates and their ratio.

#include "bench_options.h"
#include "../tests/orrery/ext/ox_conf/conf_neighbours.h"
#include "../tests/orrery/ext/test_plugins/memory_config.h"

#include <ox_monitor_args.h>
#include <ox_monitor_db.h>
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
#include <vconfigfile.h>

namespace {

// Both sides handle the same requests, built from one loop index: through_queue passes them to
// Monitor::Queue and waits in flush, while Direct runs the handler's named statements itself and
// commits twice per request. They work on one SQLite database in turn, never at once, and draw
// request ids from one counter. main runs them alternately for k_rounds rounds with aggregation
// off, then on, and compares the best rate of each.
constexpr int k_events = 500;
constexpr int k_rounds = 20;
constexpr int k_urls = 10;
constexpr int64_t k_start = 1'700'000'000;

const char* const k_rules = R"([{"rule_id": 3, "rule_type": "request-slow-exec", "rule_name": "Slow Request Execution",
  "conditions": [{"condition_id": 1, "severity": "notice", "threshold": 2000},
                 {"condition_id": 2, "severity": "warning", "threshold": 5000}]}])";

// Index i and i + 10 give the same URL, so 500 events name only ten targets: nearly all target
// lookups find a row, and with aggregation on the events fall under ten keys.
QString url_of(int i)
{
    return QStringLiteral("/shop/item.php?id=%1").arg(i % k_urls);
}

// Request ids go on across rounds and runs: each request is new to the database.
int64_t g_next_id = 1;

// The time is in seconds and nanoseconds: 250000000 here is the 250000 microseconds that Direct
// adds to its time. The other values must match the ones Direct binds too, or the two sides would
// not store the same rows.
orrery::data::php::RInit rinit(int64_t id, int i)
{
    auto* d = new orrery::data::php::detail::RInit;
    d->request_id = id;
    d->time = {k_start + i, 250000000};
    d->php_version = {8, 2, 7, {}, 0};
    d->node_name = QStringLiteral("web-1");
    d->method = QStringLiteral("GET");
    d->target = url_of(i);
    d->pid = 4242;
    return orrery::data::php::RInit(d);
}

// Holds one superglobal, _SERVER, with two string entries, the same name and values that Direct
// writes as one superglobal row and two value rows.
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

// The id must be that of the request's start data, as it is what ties the event to its request.
// The duration of six seconds is the 6000000 microseconds that Direct stores as the event's
// measure.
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
        // All four calls carry the same id and follow a request's own order: start data,
        // superglobals, event, end.
        queue.rinit_data(rinit(id, i));
        queue.server_vars(superglobals(id, i));
        queue.monitor_event(event(id));
        queue.rshutdown(id);
    }
    // Inside the timed part on purpose: without it the figure would cover only handing the events
    // over, and the store could still be writing when Direct starts on the same database.
    queue.flush();
    // Events per second from nanoseconds: 500 events in 50 ms are 500e9 / 50e6 = 10000.
    return k_events * 1e9 / double(timer.nsecsElapsed());
}

// Ends the bench on the first failed statement, since a statement that does nothing would be timed
// as a fast one.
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
    // Keeps the handler's pointer without owning it, so the handler must outlive this object. The
    // QSqlDatabase is a handle to the existing connection, not a second one.
    Direct(VDb::Handler* handler, const VDb::Connection& conn) : m_handler(handler), m_db(conn->database()) {}

    // Stores k_events requests with one event each and returns the rate. ttl is in seconds and
    // matters only when aggregating.
    double run(bool aggregate, int ttl)
    {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < k_events; ++i) {
            const int64_t id = g_next_id++;
            const QString url = url_of(i);
            // For i = 3 this is 1700000003 * 1000000 + 250000 = 1700000003250000.
            const qint64 time_usec = (k_start + i) * 1000000 + 250000;

            m_db.transaction();
            const QString hash = QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex());
            qint64 target_id = -1;
            QSqlQuery find = query("get-target-id-for-hash");
            find.bindValue(":hash", hash);
            check(find.exec(), find);
            // The hash only narrows the search: two URLs could share one, so the stored URL is
            // compared as well. If no row matches, target_id stays -1 and the target is inserted.
            while (find.next() && target_id < 0)
                if (find.value(1).toString() == url)
                    target_id = find.value(0).toLongLong();
            if (target_id < 0)
                target_id = insert("store-target", {{":hash", hash}, {":url", url}});
            QSqlQuery node = query("get-node-id-for-name");
            node.bindValue(":name", QStringLiteral("web-1"));
            check(node.exec(), node);
            // The name is the same for all requests, so the node is inserted once at most and
            // found from then on.
            const qint64 node_id = node.next() ? node.value(0).toLongLong()
                                               : insert("store-node", {{":name", QStringLiteral("web-1")}});
            insert("store-request", {{":request_id", qint64(id)}, {":php_major_version", 8}, {":php_minor_version", 2},
                                     {":php_release", 7}, {":time_usec", time_usec}, {":method", QStringLiteral("GET")},
                                     {":target_id", target_id}, {":node_id", node_id}, {":pid", 4242},
                                     {":traceparent", QVariant()}});
            // The id of this row is needed for the value rows that follow. Each of those fills
            // string_value and leaves the columns of the other types null.
            const qint64 global = insert("store-superglobal", {{":request_id", qint64(id)}, {":name", QStringLiteral("_SERVER")}});
            for (const auto& [key, value] : {std::pair{QStringLiteral("REQUEST_METHOD"), QStringLiteral("GET")},
                                             std::pair{QStringLiteral("REQUEST_URI"), url}})
                insert("store-superglobal-value", {{":superglobal_id", global}, {":key", key}, {":bool_value", QVariant()},
                                                   {":string_value", value}, {":int_value", QVariant()},
                                                   {":double_value", QVariant()}, {":json_value", QVariant()}});
            m_db.commit();

            // The request is committed before its event's transaction begins, so each request
            // costs two commits here, while the queue's store may put many requests into one
            // batch.
            m_db.transaction();
            qint64 issue_id = -1;
            QString key;
            if (aggregate) {
                // The key is a hash over event type, rule name, severity, URL and method.
                // QDataStream writes each string with its length, so text moved from one field to
                // its neighbour gives other bytes. In this bench only the URL varies.
                QByteArray bytes;
                QDataStream s(&bytes, QIODevice::WriteOnly);
                s << qint32(2) << QStringLiteral("Slow Request Execution") << qint32(0) << url << QStringLiteral("GET");
                key = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
                QSqlQuery issue = query("get-issue-id-and-cnt-for-agg-key");
                issue.bindValue(":agg_key", key);
                // The lookup is given the time ttl seconds before the event. If it finds an issue,
                // that one gets the new time and a count one higher; otherwise issue_id stays -1
                // and a new issue is inserted below.
                issue.bindValue(":time_usec", time_usec - qint64(ttl) * 1000000);
                check(issue.exec(), issue);
                if (issue.next()) {
                    issue_id = issue.value(0).toLongLong();
                    exec("update-issue-time-and-count", {{":time_usec", time_usec}, {":cnt", issue.value(1).toLongLong() + 1},
                                                         {":issue_id", issue_id}});
                }
            }
            // Without aggregation this is reached for each event, so each gets an issue of its
            // own, with a null key and a count of 1.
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
    // Takes the SQL text from the handler by name, so the statements are not written out a second
    // time here. It prepares anew on each call, and that cost is part of the direct side's figure.
    QSqlQuery query(const char* name)
    {
        QSqlQuery q(m_db);
        check(q.prepare(m_handler->named_statement(name).sql()), q);
        return q;
    }

    // Returns the executed query so that insert() can ask it for the new row's id; callers that
    // need no id drop it.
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

} // namespace

int main(int argc, char** argv)
{
    benchopt::parse(argc, argv, "usage: monitor_pipeline", {});
    QCoreApplication app(argc, argv);
    VLogger::setMaxVerbosity(VLogger::Warning);
    QTemporaryDir dir;
    VornPHPX::ConfigFile config{QString(), QString()};
    config.add_value("database.type", "sqlite");
    config.add_value("database.path", dir.path());
    std::unique_ptr<VDb::Manager> manager;
    if (!VDb::Manager::init(config, "BENCH", &manager))
        return 1;
    // The handler comes from the manager and is used by the queue and by Direct alike, so the
    // manager stays in scope until main ends.
    VDb::Handler* handler = manager->create_handler("monitor", QStringLiteral("monitor"));
    if (!handler || !Monitor::DbSchema::init(handler))
        return 1;
    const VDb::Connection conn = handler->connection(QString());
    // Keep the disk out of the figures: both sides share this connection and its settings.
    VDb::Query(conn).exec("PRAGMA synchronous=OFF");
    VDb::Query(conn).exec("PRAGMA journal_mode=MEMORY");

    TestPlugins::MemoryConfig rules;
    // The rules must be in place and the interface registered before queue.init below is given the
    // application.
    rules.setJsonValue("monitor", "rules", k_rules);
    conftest::Application application;
    application.registerInterface("IConfig", &rules);

    std::printf("monitor_pipeline (SQLite, one matched slow-request event per request, %d URLs, best of %d rounds "
                "of %d events)\n",
                k_urls, k_rounds, k_events);
    // The database is not emptied between the two settings, so the second one starts with the
    // targets, the node and the rows of the first.
    for (const bool aggregate : {false, true}) {
        Monitor::Args args;
        args.aggregate_events = aggregate;
        Monitor::Queue queue(&args);
        // Exactly one rule must have been loaded; otherwise the rates would not be those of
        // matched events.
        if (!queue.init(&application, handler) || queue.rule_count() != 1)
            return 1;
        Direct direct(handler, conn);
        double ours = 0;
        double floor = 0;
        // The sides take turns within each round, so that the growing tables and a slow spell of
        // the machine touch both. The best round of each is kept, as the one least disturbed.
        for (int round = 0; round < k_rounds; ++round) {
            ours = std::max(ours, through_queue(queue));
            floor = std::max(floor, direct.run(aggregate, args.aggregate_ttl));
        }
        // Done while the queue, the application and the handler all still exist; the queue goes
        // out of scope at the end of this pass.
        queue.finalise(&application);
        std::printf("aggregation %s\n", aggregate ? "on" : "off");
        std::printf("  Monitor::Queue:    %10.0f events/s\n", ours);
        std::printf("  direct QSqlQuery:  %10.0f events/s\n", floor);
        // The target is only printed: a lower ratio does not change the exit status.
        std::printf("  ratio:             %10.2f (target >= 0.80)\n", ours / floor);
    }
    return 0;
}
