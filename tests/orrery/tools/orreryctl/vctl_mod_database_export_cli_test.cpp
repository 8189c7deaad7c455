// "orreryctl database export" as users run it: the real binary over the six databases that
// "orreryd --init-only" made with the six storing plug-ins, on SQLite and the test servers; its
// flags, the overwrite question, the export file's mode, the refusals and the streams.

#include "../../ext/ox_sock/transport_daemon.h"
#include "../../libs/vdb/vdb_test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <sys/stat.h>

using namespace TransportTest;

namespace {

struct CtlRun {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

QString orreryctl()
{
    return buildDir() + QStringLiteral("/bin/orreryctl");
}

// The creation instants, the only lines in which two exports of the same data differ.
QByteArray without_instants(QByteArray file)
{
    static const QRegularExpression instant(QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"));
    return QString::fromUtf8(file).replace(instant, QStringLiteral("<instant>")).toUtf8();
}

QStringList framing(const QByteArray& file)
{
    QStringList lines;
    for (const QByteArray& line : file.split('\n')) {
        if (line.startsWith(">>>DATABASE:") || line.startsWith("SCHEMA:") || line.startsWith("<<<END:FILE"))
            lines << QString::fromUtf8(line);
    }
    return lines;
}

mode_t file_mode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void write_file(const QString& path, const QByteArray& data, QFile::Permissions permissions)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    ASSERT_TRUE(f.setPermissions(permissions));
}

const QFile::Permissions k_0644 = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;

class ExportCli : public ::testing::TestWithParam<VDb::Type>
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
        m_daemon->start({QStringLiteral("--init-only")});
        ASSERT_EQ(m_daemon->waitExit(60000), 0) << m_daemon->output().toStdString();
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

    CtlRun export_to_stdout(const QStringList& more = {})
    {
        return ctl(QStringList{QStringLiteral("database"), QStringLiteral("export")} + more);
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

} // namespace

TEST_P(ExportCli, WritesTheSixDatabasesToStandardOutputAndFiles)
{
    const CtlRun out = export_to_stdout();
    ASSERT_EQ(out.status, 0) << out.err.toStdString();
    EXPECT_EQ(out.err, QByteArray());
    EXPECT_EQ(framing(out.out), QStringList({">>>DATABASE:user", "SCHEMA:2.1", ">>>DATABASE:conf", "SCHEMA:2.1",
                                             ">>>DATABASE:jobqueue", "SCHEMA:2.5", ">>>DATABASE:k_ite", "SCHEMA:2.1",
                                             ">>>DATABASE:codetracing", "SCHEMA:2.1", ">>>DATABASE:monitor",
                                             "SCHEMA:2.3", "<<<END:FILE"}));
    EXPECT_TRUE(out.out.startsWith(";Orrery database export file created on ")) << out.out.left(200).toStdString();
    EXPECT_TRUE(out.out.contains(QStringLiteral("\nDBTYPE:%1\n").arg(VDb::type_name(GetParam())).toUtf8()));

    // The path as its own argument, after "=", and in the long form.
    const struct {
        QStringList args;
        const char* file;
    } forms[] = {
        {{"-f", path("a.txt")}, "a.txt"},
        {{"-f=" + path("b.txt")}, "b.txt"},
        {{"--file=" + path("c.txt")}, "c.txt"},
        {{"--file", path("d.txt")}, "d.txt"},
    };
    for (const auto& form : forms) {
        const CtlRun r = export_to_stdout(form.args);
        EXPECT_EQ(r.status, 0) << form.file << r.err.toStdString();
        EXPECT_EQ(r.out, QByteArray()) << form.file;
        EXPECT_EQ(without_instants(read_file(path(form.file))), without_instants(out.out)) << form.file;
    }

    // Through a compressor and back.
    const CtlRun zipped = ctl({QStringLiteral("database"), QStringLiteral("export")}, QByteArray(),
                              QStringLiteral("\"$@\" | gzip > '%1'").arg(path("e.txt.gz")));
    EXPECT_EQ(zipped.status, 0) << zipped.err.toStdString();
    QProcess gunzip;
    gunzip.start(QStringLiteral("gunzip"), {QStringLiteral("-c"), path("e.txt.gz")});
    ASSERT_TRUE(gunzip.waitForFinished(20000));
    EXPECT_EQ(without_instants(gunzip.readAllStandardOutput()), without_instants(out.out));
}

INSTANTIATE_TEST_SUITE_P(Engines, ExportCli, ::testing::Values(VDb::Type::Sqlite, VDb::Type::Psql, VDb::Type::Mysql),
                         [](const auto& engine) { return std::string(VDb::type_name(engine.param)); });

// What does not depend on the engine, on SQLite.
class ExportCliSqlite : public ExportCli
{
};

TEST_P(ExportCliSqlite, FlagsAndWhatIsLeftToTheModule)
{
    const struct {
        QStringList args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{"database", "export", "-x"}, 1, "\nInvalid flag '-x' for the command 'export'\n", ""},
        {{"database", "export", "--force"}, 1, "\nInvalid flag '--force' for the command 'export'\n", ""},
        {{"database", "export", "-f"}, 1, "", "\nOption '--file' requires a value\n"},
        {{"database", "export", "-f", "--", "x"}, 1, "", "\nOption '--file' requires a value\n"},
    };
    for (const auto& c : cases) {
        const CtlRun r = ctl(c.args);
        EXPECT_FALSE(QFile::exists(path("x"))) << "nothing is written for a refused flag";
        EXPECT_EQ(r.status, c.status) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out.toStdString(), c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err.toStdString(), c.err) << c.args.join(' ').toStdString();
    }

    const CtlRun help = ctl({"database", "export", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith("\nExport the Orrery database to the standard output or to the specified file.\n\n"
                                    "USAGE:\n\n    orreryctl database export [-y,--yes] [-f,--file PATH]\n"))
        << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("\n    '%1'.\n").arg(m_daemon->configPath()).toUtf8()));
    EXPECT_TRUE(help.out.endsWith("> orreryctl database export | gzip > orrery_db_export.txt.gz\n"));

    // After "--" the module takes the next word as a command again.
    CtlRun r = ctl({"database", "export", "-f", path("one.txt"), "--", "export", "-f", path("two.txt")});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(without_instants(read_file(path("one.txt"))), without_instants(read_file(path("two.txt"))));
    r = ctl({"database", "export", "-f", path("three.txt"), "--", "backup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.toStdString(), "\nInvalid command or flag 'backup' for module 'database'\n");
    EXPECT_TRUE(read_file(path("three.txt")).endsWith("<<<END:FILE\n"));
}

TEST_P(ExportCliSqlite, AsksBeforeOverwritingAndLeavesTheFileToItsOwner)
{
    const QString target = path("existing.txt");
    for (const QByteArray& answer : {QByteArray("n\n"), QByteArray("\n"), QByteArray()}) {
        write_file(target, "old\n", k_0644);
        const CtlRun r = export_to_stdout({QStringLiteral("-f"), target});
        EXPECT_EQ(r.status, 1) << answer.toStdString();
        EXPECT_EQ(r.out.toStdString(), "Are you sure you want to overwrite '" + target.toStdString() + "'? [y/N]: ");
        EXPECT_EQ(read_file(target), QByteArray("old\n"));
        EXPECT_EQ(file_mode(target), mode_t(0644));
    }
    CtlRun r = ctl({QStringLiteral("database"), QStringLiteral("export"), QStringLiteral("-f"), target}, "y\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(target).endsWith("<<<END:FILE\n"));

    // New files and existing 0644 ones end 0600, whatever the umask.
    for (const char* umask : {"022", "000"}) {
        const QString fresh = path("fresh.txt");
        QFile::remove(fresh);
        write_file(target, "old\n", k_0644);
        for (const QString& file : {fresh, target}) {
            r = ctl({QStringLiteral("database"), QStringLiteral("export"), QStringLiteral("-y"), QStringLiteral("-f"), file},
                    QByteArray(), QStringLiteral("umask %1; exec \"$@\"").arg(QLatin1String(umask)));
            EXPECT_EQ(r.status, 0) << r.err.toStdString();
            EXPECT_EQ(r.out, QByteArray()) << "-y asks nothing";
            EXPECT_EQ(file_mode(file), mode_t(0600)) << umask << " " << file.toStdString();
            EXPECT_TRUE(read_file(file).endsWith("<<<END:FILE\n"));
        }
    }
}

TEST_P(ExportCliSqlite, RefusesWithItsReasonOnItsStream)
{
    // A configuration that does not load.
    CtlRun r = ctl({QStringLiteral("-c"), path("missing.ini"), QStringLiteral("database"), QStringLiteral("export")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("Failed to load configuration file '%1': Failed to load '%1'")
                                     .arg(path("missing.ini"))
                                     .toUtf8()))
        << r.err.toStdString();

    // A stored schema that is not the expected one.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("schema-change"));
        db.setDatabaseName(path("db/jobqueue.db"));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE jobqueue_properties SET value='2.4' WHERE key='SCHEMA_VERSION'")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("schema-change"));
    r = export_to_stdout();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_TRUE(r.err.contains("Database 'jobqueue' schema version mismatch: expected '2.5', got '2.4'."))
        << r.err.toStdString();

    // A missing database: the file is emptied and nothing is written to it.
    ASSERT_TRUE(QFile::remove(path("db/jobqueue.db")));
    write_file(path("out.txt"), "old\n", k_0644);
    r = export_to_stdout({QStringLiteral("-y"), QStringLiteral("-f"), path("out.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_TRUE(r.err.contains(QStringLiteral("Database file '%1' does not exist").arg(path("db/jobqueue.db")).toUtf8()))
        << r.err.toStdString();
    EXPECT_EQ(read_file(path("out.txt")), QByteArray());
    EXPECT_FALSE(QFile::exists(path("db/jobqueue.db")));
}

TEST_P(ExportCliSqlite, RefusesWhileTheDaemonRuns)
{
    // A daemon of its own: the output of the --init-only run already says "Running".
    m_daemon = std::make_unique<Daemon>(m_dir.path());
    m_daemon->start();
    ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    const CtlRun r = export_to_stdout({QStringLiteral("-f"), path("out.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(r.err.toStdString(), "The Orrery daemon must be stopped before exporting the database!\n");
    EXPECT_FALSE(QFile::exists(path("out.txt")));
}

TEST_P(ExportCliSqlite, DebugLinesNeverReachStandardOutput)
{
    ASSERT_EQ(export_to_stdout({QStringLiteral("-f"), path("plain.txt")}).status, 0);
    const CtlRun r = ctl({QStringLiteral("-D"), QStringLiteral("-D"), QStringLiteral("database"), QStringLiteral("export")},
                         QByteArray(), QStringLiteral("\"$@\" | cat"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_instants(r.out), without_instants(read_file(path("plain.txt"))));
    EXPECT_TRUE(r.err.contains("Database manager instance EXPORT")) << r.err.left(500).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, ExportCliSqlite, ::testing::Values(VDb::Type::Sqlite),
                         [](const auto& engine) { return std::string(VDb::type_name(engine.param)); });
