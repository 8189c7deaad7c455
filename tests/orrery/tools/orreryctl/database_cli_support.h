#pragma once
// The database commands as users run them: the real orreryctl with a configuration of the test's
// own on SQLite or a test server (a global table prefix of its own there, dropped at the end), the
// databases made by "orreryd --init-only" with the six storing plug-ins, and a daemon to refuse.

#include "../../ext/ox_sock/transport_daemon.h"
#include "../../libs/vdb/vdb_test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <sys/stat.h>

namespace DbCliTest {

using namespace TransportTest;

struct CtlRun {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

inline QString orreryctl()
{
    return buildDir() + QStringLiteral("/bin/orreryctl");
}

// The creation instants, the only lines in which two exports of the same data differ.
inline QByteArray without_instants(QByteArray file)
{
    static const QRegularExpression instant(QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"));
    return QString::fromUtf8(file).replace(instant, QStringLiteral("<instant>")).toUtf8();
}

inline QStringList framing(const QByteArray& file)
{
    QStringList lines;
    for (const QByteArray& line : file.split('\n')) {
        if (line.startsWith(">>>DATABASE:") || line.startsWith("SCHEMA:") || line.startsWith("<<<END:FILE"))
            lines << QString::fromUtf8(line);
    }
    return lines;
}

inline mode_t file_mode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

inline QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline void write_file(const QString& path, const QByteArray& data, QFile::Permissions permissions)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    ASSERT_TRUE(f.setPermissions(permissions));
}

inline const QFile::Permissions k_0644 = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;

class DatabaseCli : public ::testing::TestWithParam<VDb::Type>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        vdbtest::ensure_app();
        // The engine's directives as a loaded configuration gives them, then as file lines.
        VornPHPX::ConfigFile engine = vdbtest::make_config({});
        if (!vdbtest::add_engine_directives(engine, GetParam(), m_dir.path() + QStringLiteral("/db")))
            GTEST_SKIP() << VDb::type_name(GetParam()) << " test server not configured";
        for (const char* key : {"database.type", "database.sslmode", "database.hostname", "database.port",
                                "database.username", "database.password", "database.dbname"}) {
            if (const auto value = engine.opt_value(QString::fromLatin1(key)))
                m_directives << QStringLiteral("%1=%2").arg(QLatin1String(key), *value);
        }
        if (GetParam() != VDb::Type::Sqlite) {
            m_prefix = vdbtest::unique_name("ctlcli");
            m_directives << QStringLiteral("database_prefix=%1").arg(m_prefix);
        }
        m_directives << QStringLiteral("codetracing.path=%1/ct").arg(m_dir.path())
                     << QStringLiteral("socket.interface=127.0.0.1:%1").arg(freePort());
        m_daemon = std::make_unique<Daemon>(m_dir.path());
        m_daemon->writeConfig(k_plugins, m_directives);
    }

    // The six databases, made by the plug-ins in a run of "orreryd --init-only".
    void make_databases()
    {
        m_daemon->start({QStringLiteral("--init-only")});
        ASSERT_EQ(m_daemon->waitExit(60000), 0) << m_daemon->output().toStdString();
    }

    // A daemon that runs until the test ends.
    void start_daemon()
    {
        // A process of its own: the output of an --init-only run already says "Running".
        m_daemon = std::make_unique<Daemon>(m_dir.path());
        m_daemon->start();
        ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    }

    void TearDown() override
    {
        m_daemon.reset();
        if (m_prefix.isEmpty())
            return;
        VornPHPX::ConfigFile config = vdbtest::make_config({});
        vdbtest::add_engine_directives(config, GetParam(), QString());
        VDb::Manager manager(config, QStringLiteral("CLEANUP"));
        if (manager.init())
            vdbtest::drop_tables(manager, m_prefix + QLatin1Char('_'));
    }

    // A connection of the test's own, outside the database library: a SQLite file, or the server.
    QSqlDatabase engine_database(const QString& connection, const QString& sqlite_file) const
    {
        QSqlDatabase db;
        if (GetParam() == VDb::Type::Sqlite) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(sqlite_file);
            return db;
        }
        const bool psql = GetParam() == VDb::Type::Psql;
        const char* env = psql ? "ORRERY_TEST_PG_" : "ORRERY_TEST_MYSQL_";
        const auto var = [env](const char* s) { return vdbtest::env((std::string(env) + s).c_str()); };
        db = QSqlDatabase::addDatabase(psql ? QStringLiteral("QPSQL") : QStringLiteral("QMYSQL"), connection);
        db.setHostName(var("HOST"));
        db.setPort(var("PORT").toInt());
        db.setUserName(var("USER"));
        db.setPassword(var("PASSWORD"));
        db.setDatabaseName(var("DB"));
        return db;
    }

    // Rewrites the configuration with one more directive.
    void add_directive(const QString& directive)
    {
        m_directives << directive;
        m_daemon->writeConfig(k_plugins, m_directives);
    }

    // The tables and views of a SQLite file, or those of the server whose names start with the
    // test's global prefix; sorted.
    QStringList objects(const char* sqlite_file = nullptr) const
    {
        QStringList names;
        const QString connection = QStringLiteral("objects-%1").arg(quintptr(this));
        {
            QSqlDatabase db = engine_database(connection, path(sqlite_file));
            // Looking creates no file.
            if (GetParam() == VDb::Type::Sqlite)
                db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
            QSqlQuery q(db);
            if (GetParam() == VDb::Type::Sqlite)
                q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table', 'view')"));
            else
                q.exec(QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_name LIKE '%1\\_%'")
                           .arg(m_prefix));
            while (q.next())
                names << q.value(0).toString();
        }
        QSqlDatabase::removeDatabase(connection);
        names.sort();
        return names;
    }

    QString path(const char* name) const { return m_dir.path() + QLatin1Char('/') + QLatin1String(name); }

    // The tool with the test's configuration; `shell` wraps it in a shell command ("$@" is the tool
    // and its arguments).
    CtlRun ctl(const QStringList& args, const QByteArray& input = QByteArray(), const QString& shell = QString())
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), m_daemon->configPath());
        p.setProcessEnvironment(env);
        const QStringList tool = QStringList{orreryctl()} + args;
        if (shell.isEmpty())
            p.start(tool.first(), tool.mid(1));
        else
            p.start(QStringLiteral("/bin/sh"), QStringList{QStringLiteral("-c"), shell, QStringLiteral("sh")} + tool);
        EXPECT_TRUE(p.waitForStarted());
        p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000));
        CtlRun r;
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }

    // The daemon's plug-ins: the six that own the databases, the local socket, and in place of the
    // node link the test plug-in that registers its feed interfaces.
    const QStringList k_plugins{buildDir() + QStringLiteral("/tests/plugins/test_feed.so"),
                                QStringLiteral("ox_conf"), QStringLiteral("ox_sess"), QStringLiteral("ox_sock"),
                                QStringLiteral("ox_ct"), QStringLiteral("ox_monitor"), QStringLiteral("kite_db"),
                                QStringLiteral("ox_jq")};

    QTemporaryDir m_dir;
    QStringList m_directives;
    QString m_prefix;
    std::unique_ptr<Daemon> m_daemon;
};


inline std::string engine_param_name(const ::testing::TestParamInfo<VDb::Type>& engine)
{
    return VDb::type_name(engine.param);
}

} // namespace DbCliTest
