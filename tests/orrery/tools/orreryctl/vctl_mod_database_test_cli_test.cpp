// "orreryctl database test" as users run it, on each engine: the whole sequence of lines, the
// question, a leftover scratch table, the running daemon, the options, and table prefixes that
// are refused before anything is touched.

#include "database_cli_support.h"

#include <QDirIterator>

using namespace DbCliTest;

namespace {

class TestCli : public DatabaseCli
{
protected:
    // On a server the scratch table carries a name of the test's own.
    QString scratch_prefix() const
    {
        return GetParam() == VDb::Type::Sqlite ? QStringLiteral("orreryctl") : m_prefix + QStringLiteral("_probe");
    }

    CtlRun test(const QByteArray& input, const QStringList& more = {})
    {
        QStringList args{QStringLiteral("database"), QStringLiteral("test")};
        if (GetParam() != VDb::Type::Sqlite)
            args << QStringLiteral("-t") << scratch_prefix();
        return ctl(args + more, input);
    }

    QString dsn() const
    {
        const VornPHPX::ConfigFile config = VornPHPX::ConfigFile::load(m_daemon->configPath(), QStringLiteral("orreryd"));
        VDb::Manager manager(config, QStringLiteral("DSN"));
        return manager.init() ? manager.get_dsn() : QString();
    }

    QString scratch_file() const { return path("db") + QStringLiteral("/%1_test.db").arg(scratch_prefix()); }

    // The scratch table as the engine lists it (SQLite: in the scratch file, which must exist).
    bool scratch_table_exists() const
    {
        if (GetParam() == VDb::Type::Sqlite)
            return QFile::exists(scratch_file()) && objects("db/orreryctl_test.db").contains(QStringLiteral("orreryctl_test"));
        return objects().contains(scratch_prefix() + QStringLiteral("_test"));
    }

    void make_leftover()
    {
        const QString connection = QStringLiteral("leftover");
        QDir().mkpath(path("db"));
        {
            QSqlDatabase db = engine_database(connection, scratch_file());
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE %1_test (other INTEGER)").arg(scratch_prefix())));
        }
        QSqlDatabase::removeDatabase(connection);
    }
};

class TestCliSqlite : public TestCli
{
};

// Every file and folder below a folder, with its size.
QStringList files_below(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        files << QStringLiteral("%1 %2").arg(it.filePath()).arg(it.fileInfo().size());
    }
    files.sort();
    return files;
}

} // namespace

TEST_P(TestCli, RunsTheWholeSequenceAndLeavesNothing)
{
    const QString p = scratch_prefix();
    const bool sqlite = GetParam() == VDb::Type::Sqlite;
    QString expected = QStringLiteral("Loading configuration file '%1'...\nConfiguration file is OK.\n"
                                      "Opening database connection '%2' ...\nDatabase connection opened.\n")
                           .arg(m_daemon->configPath(), dsn());
    if (sqlite)
        expected += QStringLiteral("SQLITE database file: '%1'\n").arg(scratch_file());
    expected += QStringLiteral("Creating the test table '%1_test' in the database '%2'...\n"
                               "This will drop the table '%1_test' if it already exists in the database.\n"
                               "Are you sure you want to continue? [Y/n]: Test table '%1_test' created.\n"
                               "Inserting data into the test table '%1_test' ...\nDropping the test table '%1_test' ...\n")
                    .arg(p, dsn());
    if (sqlite)
        expected += QStringLiteral("Removing SQLITE database file '%1' ...\n").arg(scratch_file());
    expected += QStringLiteral("Database connection test OK.\n");

    // An empty answer goes on; a scratch table left from an earlier run is dropped first.
    make_leftover();
    const CtlRun r = test("\n");
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.toStdString(), expected.toStdString());
    EXPECT_EQ(r.err, QByteArray());
    EXPECT_FALSE(scratch_table_exists());
    EXPECT_FALSE(QFile::exists(scratch_file()));

    // The end of the input, or a no, cancels before any statement, and on SQLite the scratch file
    // that the connection made goes as after a passed test.
    for (const QByteArray& answer : {QByteArray(), QByteArray("n\n")}) {
        const CtlRun cancelled = test(answer);
        EXPECT_EQ(cancelled.status, 1);
        EXPECT_TRUE(cancelled.out.endsWith("Are you sure you want to continue? [Y/n]: Test cancelled.\n"))
            << cancelled.out.toStdString();
        EXPECT_EQ(cancelled.err, QByteArray());
        EXPECT_FALSE(scratch_table_exists());
        EXPECT_EQ(files_below(path("db")).filter(QStringLiteral("orreryctl_test")), QStringList());
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, TestCli, ::testing::Values(VDb::Type::Sqlite, VDb::Type::Psql, VDb::Type::Mysql),
                         engine_param_name);

// Nothing is left beside the databases in any journal mode: the write-ahead log and its shared
// memory go with the last connection, a persisted journal with the scratch file.
TEST_P(TestCliSqlite, LeavesNoFileInAnyJournalMode)
{
    for (const char* mode : {"WAL", "PERSIST", "DELETE"}) {
        add_directive(QStringLiteral("database.journal_mode=%1").arg(QLatin1String(mode)));
        const CtlRun r = test("y\n");
        EXPECT_EQ(r.status, 0) << mode << r.err.toStdString();
        EXPECT_TRUE(r.out.endsWith("Database connection test OK.\n")) << mode << r.out.toStdString();
        EXPECT_EQ(files_below(path("db")), QStringList()) << mode;
    }
}

TEST_P(TestCliSqlite, RunsWhileTheDaemonRuns)
{
    start_daemon();
    const CtlRun r = test("y\n");
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.endsWith("Database connection test OK.\n"));
}

TEST_P(TestCliSqlite, Options)
{
    const auto help = [&](const char* prefix) {
        return QStringLiteral("\nTest the database connection.\n\nUSAGE:\n\n    orreryctl database test [-t,--table-prefix PREFIX]\n\n"
                              "Tests the database connection configured in the main Orrery daemon's configuration\n"
                              "file by opening the connection, creating a test table '%1_test', inserting data\n"
                              "to the table, and then dropping the table.\n\n"
                              "OPTIONS:\n\n    -t,--table-prefix PREFIX\n        Set the table prefix (currently '%1')\n\n"
                              "Uses the main Orrery daemon's configuration file:\n\n    '%2'\n\n"
                              "Run 'orreryctl --help' for more information how to change the configuration file.\n\n"
                              "EXAMPLES:\n\nTest the database connection:\n\n> orreryctl database test\n")
            .arg(QLatin1String(prefix), m_daemon->configPath())
            .toStdString();
    };
    const struct {
        QStringList args;
        int status;
        std::string out;
    } cases[] = {
        {{"-t"}, 1, "\nMissing value for option '-t'\n"},
        {{"--table-prefix", "--", "test"}, 1, "\nMissing value for option '--table-prefix'\n"},
        {{"-t", "v", "-h"}, 1, help("v")},
        {{"-h"}, 0, help("orreryctl")},
        {{"-t", "first", "-t", "second", "--bogus"}, 1, "\nInvalid option '--bogus' for command 'test'\n"},
    };
    for (const auto& c : cases) {
        const CtlRun r = ctl(QStringList{"database", "test"} + c.args);
        EXPECT_EQ(r.status, c.status) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out.toStdString(), c.out) << c.args.join(' ').toStdString();
    }
    // Of two -t the second one counts.
    const CtlRun r = ctl({"database", "test", "-t", "first", "-t", "second"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Creating the test table 'second_test'")) << r.out.toStdString();
    EXPECT_FALSE(QFile::exists(path("db/second_test.db")));
}

TEST_P(TestCliSqlite, RefusesATablePrefixThatIsNoIdentifierBeforeTouchingAnything)
{
    const QStringList before = files_below(m_dir.path());
    for (const char* prefix : {"../x", "a b", "x;DROP TABLE y", "", "-x", "1a", "/tmp/x"}) {
        const CtlRun r = ctl({"database", "test", "-t", prefix}, "y\n");
        EXPECT_EQ(r.status, 1) << prefix;
        EXPECT_EQ(r.out.toStdString(), std::string("\nInvalid table prefix '") + prefix + "' for command 'test'\n");
        EXPECT_EQ(r.err, QByteArray()) << prefix;
    }
    // Neither the databases' folder nor a file beside it or elsewhere came into being.
    EXPECT_FALSE(QFile::exists(path("db")));
    EXPECT_EQ(files_below(m_dir.path()), before);
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/x_test.db")));
}

INSTANTIATE_TEST_SUITE_P(Engines, TestCliSqlite, ::testing::Values(VDb::Type::Sqlite), engine_param_name);
