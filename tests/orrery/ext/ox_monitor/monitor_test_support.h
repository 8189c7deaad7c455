#pragma once
// The monitoring database on a real database of each engine, and the records the store and the queue
// take: requests, monitoring events and job-queue events. A server engine is skipped when its test
// environment is absent.

#include "../../libs/vdb/vdb_test_support.h"

#include <ox_monitor_args.h>
#include <ox_monitor_db.h>
#include <ox_monitor_request.h>
#include <ox_monitor_store.h>

#include <data/monitor_event.h>
#include <monitor_jobqueue_event.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlRecord>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

namespace montest {

using VDb::Type;
using EventData = orrery::data::monitor::detail::Event;

using vdbtest::engine_name;

// Serves the event loop until the condition holds; false when it did not within the time.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

// One "monitor" handler per test. On SQLite the tables keep the plain prefix "monitor" (the fixed
// names of schema 1.x), each test in its own folder; on the servers a unique global prefix keeps
// parallel tests apart.
class DbFixture : public ::testing::TestWithParam<Type>
{
protected:
    QTemporaryDir tmp;
    vdbtest::LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    std::unique_ptr<VDb::Manager> manager;
    VDb::Handler* handler = nullptr;
    QString global_prefix;
    Monitor::Args args;

    void SetUp() override
    {
        vdbtest::ensure_app();
        if (!vdbtest::add_engine_directives(config, GetParam(), tmp.path()))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
        if (!is(Type::Sqlite)) {
            global_prefix = vdbtest::unique_name("mt");
            config.add_value("database_prefix", global_prefix);
        }
        start_manager();
    }

    void TearDown() override
    {
        if (manager && !is(Type::Sqlite))
            vdbtest::drop_tables(*manager, global_prefix);
        manager.reset();
    }

    bool is(Type t) const { return GetParam() == t; }

    // The test server's port (PostgreSQL or MariaDB).
    int port_of_server() const
    {
        return qEnvironmentVariable(is(Type::Psql) ? "ORRERY_TEST_PG_PORT" : "ORRERY_TEST_MYSQL_PORT").toInt();
    }

    void start_manager()
    {
        ASSERT_TRUE(VDb::Manager::init(config, vdbtest::unique_name("M"), &manager)) << log.all();
        handler = manager->create_handler(QStringLiteral("monitor"), QStringLiteral("monitor"));
        ASSERT_NE(handler, nullptr);
    }

    // A restart: a new manager over the same tables.
    void restart()
    {
        manager.reset();
        start_manager();
    }

    QString table(const char* name) const { return handler->prefix() + QLatin1Char('_') + QLatin1String(name); }

    VDb::Connection connection() { return handler->connection(QStringLiteral("test")); }

    // SQL text with the handler's variables ({prefix}, {serial}, ...).
    void exec(const QString& sql)
    {
        VDb::Query q(connection());
        q.exec(sql, handler->vars());
    }

    QVariant scalar(const QString& sql)
    {
        VDb::Query q(connection());
        q.exec(sql, handler->vars());
        return q.next() ? q.value(0) : QVariant();
    }

    qint64 count(const QString& sql) { return scalar(sql).toLongLong(); }

    // Every row of a query, each as its columns' texts ("NULL" for null).
    QList<QStringList> rows(const QString& sql)
    {
        VDb::Query q(connection());
        q.exec(sql, handler->vars());
        QList<QStringList> out;
        while (q.next()) {
            QStringList row;
            for (int i = 0; i < q.record().count(); ++i)
                row << (q.value(i).isNull() ? QStringLiteral("NULL") : q.value(i).toString());
            out << row;
        }
        return out;
    }

    std::optional<QString> schema_version()
    {
        const QVariant v = scalar(QStringLiteral("SELECT value FROM {prefix}_properties WHERE {prop_key}='SCHEMA_VERSION'"));
        return v.isValid() ? std::optional<QString>(v.toString()) : std::nullopt;
    }
};

// --- Records ----------------------------------------------------------------------------------

inline orrery::data::php::VVal string_value(const char* text)
{
    return orrery::data::php::VVal(std::string_view(text));
}

inline orrery::data::php::VVal value_of(orrery::data::php::detail::VVal::Value v)
{
    return orrery::data::php::VVal(new orrery::data::php::detail::VVal(std::move(v)));
}

// The start data of a request.
inline orrery::data::php::RInit rinit(qint64 id, const QString& url = QStringLiteral("/shop/cart.php?id=1"),
                                      VTime::Timestamp time = {1700000000, 123456789},
                                      std::optional<QByteArray> traceparent = std::nullopt)
{
    auto* d = new orrery::data::php::detail::RInit;
    d->request_id = id;
    d->time = time;
    d->php_version = {8, 2, 7, {}, 0};
    d->node_name = QStringLiteral("web-1");
    d->method = QStringLiteral("GET");
    d->target = url;
    d->pid = 4242;
    d->traceparent = std::move(traceparent);
    return orrery::data::php::RInit(d);
}

inline Monitor::Request request(qint64 id, const QString& url = QStringLiteral("/shop/cart.php?id=1"),
                                VTime::Timestamp time = {1700000000, 123456789})
{
    return Monitor::Request(rinit(id, url, time));
}

inline orrery::data::php::Function function(const char* name, std::optional<orrery::data::php::SourceLocation> at = {})
{
    orrery::data::php::Function f;
    f.function_name = QString::fromUtf8(name);
    f.location = std::move(at);
    return f;
}

// An event of the request with the given details; the type follows the details.
inline orrery::data::monitor::Event event(qint64 request_id, const QString& name, EventData::Details details,
                                          std::optional<orrery::data::php::Function> fn = std::nullopt,
                                          std::optional<orrery::data::php::StackTrace> trace = std::nullopt)
{
    auto* d = new EventData;
    d->request_id = request_id;
    d->name = name;
    d->details = std::move(details);
    // The alternatives' order differs from the type numbers.
    static const int32_t types[] = {EventData::FunctionErrorType, EventData::SlowFunctionExecType,
                                    EventData::PhpErrorType,      EventData::SlowRequestType,
                                    EventData::HighMemoryUsageType, EventData::CustomEventType};
    d->type = types[d->details.index()];
    d->function = std::move(fn);
    d->stack_trace = std::move(trace);
    return orrery::data::monitor::Event(d);
}

inline orrery::data::monitor::Event slow_request(qint64 request_id, const QString& name, VTime::Duration d)
{
    return event(request_id, name, EventData::SlowRequest{d});
}

inline orrery::data::monitor::Event php_error(qint64 request_id, const QString& name, int error_type,
                                              std::optional<orrery::data::php::SourceLocation> at = {})
{
    return event(request_id, name,
                 EventData::PhpError{error_type, QStringLiteral("E_WARNING"), QStringLiteral("Division by zero"), at});
}

inline Monitor::JobQueueEvent jobqueue_event(std::optional<QByteArray> agg_data = QByteArray("job-7"),
                                             VTime::Timestamp time = {1700000100, 0})
{
    Monitor::JobQueueEvent e;
    e->time = time;
    e->job_id = 7;
    e->job_name = QStringLiteral("nightly report");
    e->task_id = 70;
    e->queue_id = 3;
    e->queue_name = QStringLiteral("reports");
    e->job_type = 0;
    e->target = QStringLiteral("https://intranet.example/report");
    e->exec_delay = VTime::Duration(90, 500000000);
    e->agg_data = std::move(agg_data);
    return e;
}

} // namespace montest
