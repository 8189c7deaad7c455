#pragma once
// A user database made by the real orreryd (-I with the session plug-in) on SQLite, PostgreSQL or
// MariaDB, with its own table prefix; the real orreryctl run on it; and a connection of the test's
// own to look at the rows or change them behind the tool's back.

#include "vdb_test_support.h"

#include <vdbmanager.h>
#include <vdbquery.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace AccessTest {

inline QString build_dir()
{
    return qEnvironmentVariable("ORRERY_BUILD_DIR");
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string engine_name(const testing::TestParamInfo<VDb::Type>& info)
{
    return VDb::type_name(info.param);
}

// Text padded with blanks to `width` columns, never cut.
inline std::string pad(const std::string& text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

class AccessDatabase : public ::testing::TestWithParam<VDb::Type>
{
protected:
    void SetUp() override
    {
        vdbtest::ensure_app();
        ASSERT_TRUE(m_dir.isValid());
        m_prefix = vdbtest::unique_name("acc");
        m_config = std::make_unique<VornPHPX::ConfigFile>(QString(), QString());
        if (!vdbtest::add_engine_directives(*m_config, GetParam(), db_dir()))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
        m_config->add_value(QStringLiteral("session.database_prefix"), m_prefix);
        write_config();
        ASSERT_TRUE(VDb::Manager::init(*m_config, m_prefix, &m_manager));
        m_handler = m_manager->create_handler(QStringLiteral("user"), m_prefix);
        ASSERT_NE(m_handler, nullptr);
        initialise();
    }

    void TearDown() override
    {
        m_connection.reset();
        if (m_manager && GetParam() != VDb::Type::Sqlite)
            vdbtest::drop_tables(*m_manager, m_prefix + QLatin1Char('_'));
        m_manager.reset();
    }

    QString db_dir() const { return m_dir.filePath(QStringLiteral("db")); }
    QString db_file() const { return db_dir() + QStringLiteral("/user.db"); }
    QString config_path() const { return m_dir.filePath(QStringLiteral("orreryd.ini")); }
    bool sqlite() const { return GetParam() == VDb::Type::Sqlite; }

    // The directives of the engine, the session plug-in and the table prefix, under "orreryd.".
    void write_config(const QStringList& extra = {})
    {
        QFile f(config_path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QString base = build_dir();
        QStringList lines = {
            QStringLiteral("cache_dir=%1/cache").arg(m_dir.path()),
            QStringLiteral("tmp_dir=%1/tmp").arg(m_dir.path()),
            QStringLiteral("extensions_dir=%1/lib/orrery/extensions").arg(base),
            QStringLiteral("extension=%1/tests/plugins/test_conf.so").arg(base),
            QStringLiteral("extension=ox_sess"),
        };
        for (auto it = m_config->values().cbegin(); it != m_config->values().cend(); ++it)
            lines << it.key() + QLatin1Char('=') + it.value();
        lines << extra;
        for (const QString& line : lines)
            f.write(QStringLiteral("orreryd.%1\n").arg(line).toUtf8());
    }

    // The daemon makes the user database and ends.
    void initialise()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), config_path());
        env.remove(QStringLiteral("ORRERY_DEFAULT_PASSWORD"));
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(build_dir() + QStringLiteral("/bin/orreryd"), {QStringLiteral("-I")});
        ASSERT_TRUE(p.waitForFinished(30000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAll().toStdString();
    }

    // orreryctl with the configuration; `input` goes to its standard input, which then ends. With a
    // `launcher` (a program and its arguments, such as setpriv) that runs the tool.
    Outcome ctl(const QStringList& args, const QByteArray& input = {}, const QStringList& launcher = {})
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), config_path());
        for (const char* name : {"ORRERY_APPLICATION", "NO_COLOR", "FORCE_COLOR"})
            env.remove(QString::fromLatin1(name));
        p.setProcessEnvironment(env);
        const QString binary = build_dir() + QStringLiteral("/bin/orreryctl");
        if (launcher.isEmpty())
            p.start(binary, args);
        else
            p.start(launcher.constFirst(), launcher.mid(1) + QStringList{binary} + args);
        EXPECT_TRUE(p.waitForStarted());
        p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(30000));
        Outcome o;
        o.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        o.out = p.readAllStandardOutput().toStdString();
        o.err = p.readAllStandardError().toStdString();
        return o;
    }

    Outcome ctl(std::initializer_list<const char*> words, const QByteArray& input = {})
    {
        QStringList args{QStringLiteral("access")};
        for (const char* w : words)
            args << QString::fromUtf8(w);
        return ctl(args, input);
    }

    VDb::Connection& connection()
    {
        if (!m_connection)
            m_connection = m_handler->connection(QStringLiteral("inspect"));
        return m_connection;
    }

    // SQL of the test's own, "{p}" standing for the table prefix.
    void sql(const QString& text)
    {
        VDb::Query q(connection());
        q.exec(QString(text).replace(QStringLiteral("{p}"), m_prefix));
    }

    // The first column of the first row, as text; "<none>" without a row.
    QString value(const QString& text)
    {
        VDb::Query q(connection());
        q.exec(QString(text).replace(QStringLiteral("{p}"), m_prefix));
        return q.next() ? q.value(0).toString() : QStringLiteral("<none>");
    }

    // Rows of memberships and permissions that name a missing user, group or service, and
    // permission rows with a mask of 0.
    int dangling()
    {
        return value(QStringLiteral(
                         "SELECT (SELECT COUNT(*) FROM {p}_user_groups ug WHERE NOT EXISTS (SELECT 1 FROM {p}_users u "
                         "WHERE u.id=ug.user_id) OR NOT EXISTS (SELECT 1 FROM {p}_groups g WHERE g.id=ug.group_id)) + "
                         "(SELECT COUNT(*) FROM {p}_permissions p WHERE p.permissions=0 OR NOT EXISTS (SELECT 1 FROM "
                         "{p}_groups g WHERE g.id=p.group_id) OR NOT EXISTS (SELECT 1 FROM {p}_services s WHERE "
                         "s.id=p.service_id))"))
            .toInt();
    }

    QTemporaryDir m_dir;
    QString m_prefix;
    std::unique_ptr<VornPHPX::ConfigFile> m_config;
    std::unique_ptr<VDb::Manager> m_manager;
    VDb::Handler* m_handler = nullptr;
    VDb::Connection m_connection;
};

} // namespace AccessTest
