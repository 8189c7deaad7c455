#pragma once
// Shared pieces of the database tests: a log capture, configurations for the three engines and
// names that keep parallel test processes apart.

#include <vdb.h>

#include <QCoreApplication>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <VLogger.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vconfigfile.h>
#include <vector>

namespace VDb {
// Test names and messages show the engine by its name ("sqlite", "psql", "mysql"), not its bytes.
inline void PrintTo(Type type, std::ostream* os)
{
    *os << type_name(type);
}
} // namespace VDb

namespace vdbtest {

// The suffix of a parameterised test's name: the engine's name.
inline std::string engine_name(const ::testing::TestParamInfo<VDb::Type>& info)
{
    return VDb::type_name(info.param);
}

// Keeps every log line (all levels) while it exists.
class LogCapture
{
public:
    LogCapture()
    {
        auto sink = std::make_unique<Sink>(this);
        VLogger::addSink(std::move(sink), VLogger::Trace);
    }
    ~LogCapture() { VLogger::removeSink("vdb-test-capture"); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(const std::string& text) const { return count(text) > 0; }

    int count(const std::string& text) const
    {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const auto& line : m_lines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    // Lines of one level (VLogger's) that contain the text; an empty text counts them all.
    int count_at(int level, const std::string& text = {}) const
    {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (std::size_t i = 0; i < m_lines.size(); ++i)
            n += m_levels[i] == level && m_lines[i].find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
        m_levels.clear();
    }

    std::string all() const
    {
        std::lock_guard lock(m_mutex);
        std::string s;
        for (const auto& line : m_lines)
            s += line;
        return s;
    }

private:
    class Sink : public VLogger::Sink
    {
    public:
        explicit Sink(LogCapture* owner) : VLogger::Sink("vdb-test-capture"), m_owner(owner) {}
        void write(int level, std::string_view line) override
        {
            std::lock_guard lock(m_owner->m_mutex);
            m_owner->m_lines.emplace_back(line);
            m_owner->m_levels.push_back(level);
        }
        void flush() override {}

    private:
        LogCapture* m_owner;
    };

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<int> m_levels;
};

inline VornPHPX::ConfigFile make_config(std::initializer_list<std::pair<const char*, QString>> values)
{
    VornPHPX::ConfigFile config{QString(), QString()};
    for (const auto& [key, value] : values)
        config.add_value(QString::fromUtf8(key), value);
    return config;
}

// A name unique to this process and call, usable as a table prefix or a manager tag.
inline QString unique_name(const char* stem)
{
    static int counter = 0;
    return QStringLiteral("%1_%2_%3").arg(QLatin1String(stem)).arg(qlonglong(::getpid())).arg(++counter);
}

inline QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

// Adds the directives that reach the test server of `type`; false when its environment is absent.
// A private server's settings, when given, stand in for the environment.
inline bool add_engine_directives(VornPHPX::ConfigFile& config, VDb::Type type, const QString& sqlite_dir,
                                  const QHash<QString, QString>* settings = nullptr)
{
    const char* env_prefix = nullptr;
    switch (type) {
    case VDb::Type::Sqlite:
        config.add_value(QStringLiteral("database.type"), QStringLiteral("sqlite"));
        config.add_value(QStringLiteral("database.path"), sqlite_dir);
        return true;
    case VDb::Type::Psql:
        env_prefix = "ORRERY_TEST_PG_";
        config.add_value(QStringLiteral("database.type"), QStringLiteral("psql"));
        config.add_value(QStringLiteral("database.sslmode"), QStringLiteral("disable"));
        break;
    case VDb::Type::Mysql:
        env_prefix = "ORRERY_TEST_MYSQL_";
        config.add_value(QStringLiteral("database.type"), QStringLiteral("mysql"));
        break;
    default:
        return false;
    }
    auto var = [env_prefix, settings](const char* suffix) {
        const std::string name = std::string(env_prefix) + suffix;
        return settings ? settings->value(QString::fromStdString(name)) : env(name.c_str());
    };
    if (var("HOST").isEmpty() || var("PORT").isEmpty())
        return false;
    config.add_value(QStringLiteral("database.hostname"), var("HOST"));
    config.add_value(QStringLiteral("database.port"), var("PORT"));
    config.add_value(QStringLiteral("database.username"), var("USER"));
    config.add_value(QStringLiteral("database.password"), var("PASSWORD"));
    config.add_value(QStringLiteral("database.dbname"), var("DB"));
    return true;
}

// Qt's SQL drivers want an application object.
inline void ensure_app()
{
    static int argc = 1;
    static char name[] = "orrery_db_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// Drops every table and view whose name starts with the prefix from a server database (SQLite tests use a
// temporary folder instead), also when other tables refer to them.
inline void drop_tables(VDb::Manager& manager, const QString& prefix)
{
    try {
        VDb::Handler* h = manager.handler(QStringLiteral("cleanup"));
        if (!h)
            h = manager.create_handler(QStringLiteral("cleanup"), std::nullopt);
        VDb::Connection c = h->connection(QStringLiteral("cleanup"));
        const bool psql = manager.type() == VDb::Type::Psql;
        VDb::Query q(c);
        q.prepare(QStringLiteral("SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = %1 "
                                 "AND table_name LIKE :pattern")
                      .arg(psql ? QStringLiteral("current_schema()") : QStringLiteral("DATABASE()")));
        q.bind(QStringLiteral(":pattern"), prefix + QStringLiteral("%")).exec();
        // Views first: DROP TABLE refuses a view.
        QStringList views;
        QStringList names;
        while (q.next())
            (q.value(1).toString() == QLatin1String("VIEW") ? views : names) << q.value(0).toString();
        for (const QString& view : views)
            VDb::Query(c).exec(QStringLiteral("DROP VIEW IF EXISTS %1%2").arg(view, psql ? QStringLiteral(" CASCADE") : QString()));
        if (!psql)
            VDb::Query(c).exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=0"));
        for (const QString& name : names)
            VDb::Query(c).exec(QStringLiteral("DROP TABLE IF EXISTS %1%2").arg(name, psql ? QStringLiteral(" CASCADE") : QString()));
        if (!psql)
            VDb::Query(c).exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=1"));
    } catch (const VException& e) {
        ADD_FAILURE() << "cleanup: " << e.what();
    }
}

// A manager on the test server of an engine (SQLite in a temporary folder of its own), with a
// global table prefix of its own on the servers, so that parallel tests stay apart. A test adds
// its handler and schema.
class EngineDatabase
{
public:
    VDb::Type engine = VDb::Type::Sqlite;
    QTemporaryDir tmp;
    LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    std::unique_ptr<VDb::Manager> manager;
    QString global_prefix;

    // The configuration of the engine (false when its test server is absent) and a manager on it;
    // `stem` starts the global prefix and the manager's name.
    bool open_engine(VDb::Type type, const char* stem)
    {
        engine = type;
        ensure_app();
        if (!add_engine_directives(config, type, tmp.path()))
            return false;
        if (type != VDb::Type::Sqlite) {
            global_prefix = unique_name(stem);
            config.add_value(QStringLiteral("database_prefix"), global_prefix);
        }
        return restart_manager(stem);
    }

    // A new manager over the same database, as after a restart of the daemon.
    bool restart_manager(const char* stem)
    {
        manager.reset();
        return VDb::Manager::init(config, unique_name(stem), &manager);
    }

    // Drops the test's tables from a server and ends the manager.
    void close_engine()
    {
        if (manager && engine != VDb::Type::Sqlite)
            drop_tables(*manager, global_prefix);
        manager.reset();
    }
};

// A handler of its own on an engine's test database (the test's parameter) with a table of integers,
// `table`, that is dropped from a server at the end.
class HandlerTable : public ::testing::TestWithParam<VDb::Type>
{
protected:
    // `stem` starts the table prefix and the manager's name; `handler` names the handler.
    HandlerTable(const char* stem, const char* handler) : m_stem(stem), m_handler(handler) {}

    QTemporaryDir tmp;
    LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    std::unique_ptr<VDb::Manager> manager;
    VDb::Handler* h = nullptr;
    QString table;

    void SetUp() override
    {
        ensure_app();
        if (!add_engine_directives(config, GetParam(), tmp.path()))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
        config.add_value("database_prefix", unique_name(m_stem));
        ASSERT_TRUE(VDb::Manager::init(config, unique_name(m_stem), &manager)) << log.all();
        h = manager->create_handler(m_handler, std::nullopt);
        table = h->prefix() + "_t";
        VDb::Query(h->connection("main")).exec("CREATE TABLE " + table + " (n INTEGER NOT NULL)");
    }

    void TearDown() override
    {
        if (manager && GetParam() != VDb::Type::Sqlite)
            VDb::Query(h->connection("main")).exec("DROP TABLE " + table);
    }

private:
    const char* m_stem;
    const char* m_handler;
};

// The write lock of a SQLite database, held from a connection of the test's own until the object
// goes: how a long transaction of another writer looks to everyone else.
class SqliteWriteLock
{
public:
    explicit SqliteWriteLock(const QString& file) : m_name(unique_name("write_lock"))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(file);
        m_held = db.open() && QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE"));
    }
    ~SqliteWriteLock()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            if (db.isOpen())
                QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    SqliteWriteLock(const SqliteWriteLock&) = delete;
    SqliteWriteLock& operator=(const SqliteWriteLock&) = delete;

    bool held() const { return m_held; }

private:
    QString m_name;
    bool m_held = false;
};

} // namespace vdbtest
