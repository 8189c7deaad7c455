#pragma once
// Shared pieces of the job-queue tests: a log capture, attribute containers, queue records, and a
// job-queue database on a real server of each engine (skipped when its environment is absent).

#include "../../libs/vdb/vdb_test_support.h"

#include <ox_jq_args.h>
#include <ox_jq_db.h>
#include <ox_jq_exception.h>
#include <ox_jq_job_data.h>
#include <ox_jq_queue_data.h>

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlRecord>

#include <functional>
#include <memory>

namespace jqtest {

using VDb::Type;

using vdbtest::engine_name;

// Qt's SQL drivers want an application object.
inline void ensure_app()
{
    static int argc = 1;
    static char name[] = "ox_jq_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

inline JQ::Attributes attrs(std::initializer_list<std::pair<const int, QVariant>> values)
{
    JQ::Attributes a;
    a.values = QMap<int, QVariant>(values);
    return a;
}

// The message of the JQ::Exception that `f` throws, with its kind; empty when it throws nothing.
inline std::string failure(const std::function<void()>& f, int* kind = nullptr)
{
    try {
        f();
    } catch (const JQ::Exception& e) {
        if (kind)
            *kind = e.kind();
        return e.what();
    }
    return {};
}

// A null value of a known type, which the records skip (and the time-zone check refuses).
inline QVariant null_string()
{
    return QVariant(QMetaType::fromType<QString>());
}

// A job-queue database with its schema, on one engine, with tables of its own.
class DbFixture : public ::testing::TestWithParam<Type>
{
protected:
    QTemporaryDir tmp;
    vdbtest::LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    std::unique_ptr<VDb::Manager> manager;
    VDb::Handler* handler = nullptr;
    QString global_prefix;

    void SetUp() override
    {
        ensure_app();
        if (!vdbtest::add_engine_directives(config, GetParam(), tmp.path()))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
        global_prefix = vdbtest::unique_name("jq");
        config.add_value("database_prefix", global_prefix);
        start_manager();
    }

    void TearDown() override
    {
        if (manager && GetParam() != Type::Sqlite)
            drop_own_tables();
        manager.reset();
    }

    bool is(Type t) const { return GetParam() == t; }

    // The fixture's database as directives of a daemon: the SQLite folder, or the server and the
    // table prefix.
    QStringList database_directives() const
    {
        QStringList directives;
        for (auto it = config.values().cbegin(); it != config.values().cend(); ++it)
            if (it.key() != QLatin1String("database.path"))
                directives << it.key() + "=" + it.value();
        if (is(Type::Sqlite))
            directives << "database.path=" + tmp.path();
        return directives;
    }

    void start_manager()
    {
        ASSERT_TRUE(VDb::Manager::init(config, vdbtest::unique_name("J"), &manager)) << log.all();
        handler = manager->create_handler(QStringLiteral("jobqueue"), QStringLiteral("jobqueue"));
        ASSERT_NE(handler, nullptr);
    }

    // A restart: a new manager and handler over the same tables.
    void restart()
    {
        manager.reset();
        start_manager();
    }

    void open_schema() { ASSERT_TRUE(JQ::Db::init_schema(handler)) << log.all(); }

    VDb::Connection connection() { return handler->connection(QStringLiteral("test")); }

    QVariant scalar(const QString& sql, const QHash<QString, QVariant>& binds = {})
    {
        VDb::Query q(connection());
        q.prepare(sql, handler->vars());
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.exec();
        return q.next() ? q.value(0) : QVariant();
    }

    void exec(const QString& sql) { VDb::Query(connection()).exec(sql, handler->vars()); }

    QString table(const char* stem) const { return handler->prefix() + QLatin1Char('_') + QLatin1String(stem); }

    QStringList columns(const char* stem)
    {
        const QSqlRecord record = connection()->database().record(table(stem));
        QStringList names;
        for (int i = 0; i < record.count(); ++i)
            names << record.fieldName(i).toLower();
        return names;
    }

    QStringList rows(const QString& sql)
    {
        VDb::Query q(connection());
        q.exec(sql, handler->vars());
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        out.sort();
        return out;
    }

    void drop_own_tables()
    {
        try {
            VDb::Handler* h = manager->create_handler(QStringLiteral("cleanup"), std::nullopt);
            VDb::Connection c = h->connection(QStringLiteral("cleanup"));
            const QString schema = is(Type::Psql) ? "current_schema()" : "DATABASE()";
            QStringList names;
            QStringList views; // the daemon's other plug-ins make views with the same prefix
            {
                VDb::Query q(c);
                q.prepare(QStringLiteral("SELECT table_name, table_type FROM information_schema.tables "
                                         "WHERE table_schema = %1 AND table_name LIKE :pattern")
                              .arg(schema));
                q.bind(":pattern", global_prefix + "%").exec();
                while (q.next())
                    (q.value(1).toString() == QLatin1String("VIEW") ? views : names) << q.value(0).toString();
            }
            if (!views.isEmpty())
                VDb::Query(c).exec(QStringLiteral("DROP VIEW %1").arg(views.join(", ")));
            // Foreign keys tie the tables together.
            if (names.isEmpty())
                return;
            if (is(Type::Mysql))
                VDb::Query(c).exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=0"));
            VDb::Query(c).exec(QStringLiteral("DROP TABLE %1%2").arg(names.join(", "), is(Type::Psql) ? " CASCADE" : ""));
            if (is(Type::Mysql))
                VDb::Query(c).exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=1"));
        } catch (const VException& e) {
            ADD_FAILURE() << "cleanup: " << e.what();
        }
    }
};

} // namespace jqtest

#include <ox_jq_cleanup.h>
#include <ox_jq_task_data.h>

namespace jqtest {

// A job-queue database object over a fresh schema, with helpers that store queues, jobs and tasks.
class StorageFixture : public DbFixture
{
protected:
    JQ::Args args;
    std::unique_ptr<JQ::Db> db;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        open_schema();
        db = std::make_unique<JQ::Db>(args, handler);
        ASSERT_TRUE(db->init());
    }

    void TearDown() override
    {
        if (db)
            db->finalize();
        db.reset();
        DbFixture::TearDown();
    }

    JQ::QueueAttr queue(const QString& name)
    {
        JQ::QueueAttr q = JQ::QueueAttr::create(&args, name);
        q->from_attributes({});
        db->store_queue(q);
        return q;
    }

    JQ::JobDef job(const JQ::QueueAttr& q, const JQ::Attributes& a, JQ::Job::Status status = JQ::Job::Scheduled)
    {
        JQ::JobDef j = JQ::JobDef::create(q, a);
        j->status = status;
        db->store_job(j);
        return j;
    }

    JQ::JobDef http_job(const JQ::QueueAttr& q)
    {
        return job(q, attrs({{JQ::Job::target, "https://example.test/hook"}, {JQ::Job::name, "hook"}}));
    }

    // A stored task of the job, finished at `completion_ms` when given.
    JQ::Task task(const JQ::JobDef& j, std::optional<qint64> completion_ms = std::nullopt,
                  JQ::Job::Status status = JQ::Job::Completed, quint64 flags = 0)
    {
        JQ::Task t = JQ::Task::create(j);
        t->flags = flags;
        t->job_copy->scheduled_time = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
        db->store_task(t);
        if (completion_ms) {
            t->status = status;
            t->job_copy->status = status;
            t->job_copy->completion_time = QDateTime::fromMSecsSinceEpoch(*completion_ms, Qt::UTC);
            db->update_task_status(t, false);
        }
        return t;
    }
};

} // namespace jqtest
