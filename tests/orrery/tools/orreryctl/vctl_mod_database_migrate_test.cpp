// "orreryctl database migrate" as users run it: the real binary between two sets of databases made
// by the plug-ins' schema code (SQLite to PostgreSQL, SQLite to MariaDB, PostgreSQL to SQLite), each
// side named by a configuration file of its own; the banner and its warning, the question, the
// temporary file, and failures on either side that leave the target as it was.

#include "import_test_support.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/stat.h>

using DbCtlTest::Engine;

namespace {

// Result of one run of the tool. The status is its exit code, -2 if it crashed, and -1 only while
// nothing has been stored yet.
struct CtlRun {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// The engine's database directives as the daemon's configuration file.
void write_config(Engine& engine, const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Only directives that the engine's configuration really sets are written. An unset one is
    // left out of the file instead of being written empty, so the tool sees it as undefined.
    for (const char* key : {"database.type", "database.sslmode", "database.hostname", "database.port",
                            "database.username", "database.password", "database.dbname", "database_prefix"}) {
        if (const auto value = engine.config().opt_value(QString::fromLatin1(key)))
            file.write(QStringLiteral("orreryd.%1=%2\n").arg(QLatin1String(key), *value).toUtf8());
    }
    // SQLite is located by a directory, not by a host and a name: its databases are separate files
    // there, such as conf.db and monitor.db.
    if (engine.type() == VDb::Type::Sqlite)
        file.write(QStringLiteral("orreryd.database.path=%1\n").arg(engine.dir()).toUtf8());
}

// Permission bits of a file, including setuid, setgid and sticky, so that a comparison with 0600
// is exact. A failed stat gives mode_t(-1), which no masked mode can equal, so a missing file
// fails the comparison.
mode_t file_mode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

struct Sides {
    VDb::Type from;
    VDb::Type to;
};

// Builds the last part of the test name from the pair of engines. GoogleTest accepts only letters,
// digits and underscores here and needs each name to be unique within the suite, hence the "_to_"
// joiner.
std::string sides_name(const ::testing::TestParamInfo<Sides>& info)
{
    return std::string(DbCtlTest::engine_name(info.param.from)) + "_to_" + DbCtlTest::engine_name(info.param.to);
}

// Prepares a planted source, an empty target and a configuration file for each, then runs the real
// binary against them. Tests compare export_body() of a side before and after a run to see whether
// its data changed.
class MigrateTest : public ::testing::TestWithParam<Sides>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        from = std::make_unique<Engine>(GetParam().from);
        to = std::make_unique<Engine>(GetParam().to);
        // Checked before either side is made. GTEST_SKIP returns from SetUp and keeps the test
        // body from running, so a machine without the database servers reports a skip and not a
        // failure.
        if (!from->available() || !to->available())
            GTEST_SKIP() << "test server not configured";
        // Both sides made by the plug-ins (one maker at a time); FROM planted, TO as new.
        from->make();
        DbCtlTest::empty_fresh(*from);
        DbCtlTest::plant_covered(*from);
        from->close_maker();
        to->make();
        DbCtlTest::empty_fresh(*to);
        to->close_maker();
        write_config(*from, path("from.ini"));
        write_config(*to, path("to.ini"));
        // A folder of its own, apart from from.ini and to.ini, so that temporary_files() lists
        // only what the tool leaves behind.
        ASSERT_TRUE(QDir().mkpath(path("tmp")));
    }

    QString path(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

    // The tool with `main` as its configuration and TMPDIR in the test's folder.
    CtlRun ctl(const QStringList& args, const QByteArray& input = QByteArray(), const QString& main = QString())
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The main configuration is to.ini unless a test says otherwise, so a command line without
        // TO still migrates into the prepared target.
        env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), main.isEmpty() ? path("to.ini") : main);
        env.insert(QStringLiteral("TMPDIR"), path("tmp"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(ORRERY_TEST_BUILD_DIR "/bin/orreryctl"), QStringList{"database", "migrate"} + args);
        EXPECT_TRUE(p.waitForStarted());
        // Input is written in full and the channel closed, so the tool meets end of file instead
        // of waiting at the question. With the default empty input, end of file is all it reads.
        p.write(input);
        p.closeWriteChannel();
        // The limit is two minutes, given in milliseconds; the Qt default of 30 seconds is
        // replaced because a run exports and imports a whole set of databases.
        EXPECT_TRUE(p.waitForFinished(120000));
        CtlRun r;
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }

    // Hidden files are asked for explicitly because entryList() omits them otherwise, and a
    // leftover dot file would go unnoticed.
    QStringList temporary_files() const { return QDir(path("tmp")).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir m_dir;
    std::unique_ptr<Engine> from;
    std::unique_ptr<Engine> to;
};

} // namespace

TEST_P(MigrateTest, EveryDatabaseArrivesAndTheFileGoes)
{
    const std::string planted = DbCtlTest::export_body(*from);
    const CtlRun r = ctl({QStringLiteral("-y"), path("from.ini"), path("to.ini")});
    ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    // Matching the end also shows that no file name follows, as it does when the file is kept.
    EXPECT_TRUE(r.out.endsWith("Database migration completed.\n")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("WARNING"));
    // The target must now export exactly what the source held before the run, and the source
    // itself must be unchanged.
    EXPECT_EQ(DbCtlTest::export_body(*to), planted);
    EXPECT_EQ(DbCtlTest::export_body(*from), planted);
    EXPECT_EQ(temporary_files(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrateTest,
                         ::testing::Values(Sides{VDb::Type::Sqlite, VDb::Type::Psql},
                                           Sides{VDb::Type::Sqlite, VDb::Type::Mysql},
                                           Sides{VDb::Type::Psql, VDb::Type::Sqlite}),
                         sides_name);

// What does not depend on the engines, SQLite to SQLite.
class MigrateSqliteTest : public MigrateTest
{
};

TEST_P(MigrateSqliteTest, BannerWarningAndQuestion)
{
    const std::string planted = DbCtlTest::export_body(*from);
    // The target's state before any run, used below to prove that a cancelled migration wrote
    // nothing.
    const std::string fresh = DbCtlTest::export_body(*to);
    // No is the default.
    for (const QByteArray& answer : {QByteArray("\n"), QByteArray("n\n"), QByteArray()}) {
        // The three answers are an empty line, an explicit no and end of file. Each must give
        // status 1 and the same output, byte for byte.
        const CtlRun r = ctl({path("from.ini")}, answer);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.toStdString(),
                  QStringLiteral("\nMigrating Orrery database...\n\nFrom 'sqlite:%1' with global prefix <undef>\n"
                                 "To 'sqlite:%2' with global prefix <undef>\n\n"
                                 "All the data in the target database 'sqlite:%2'\nwith global prefix <undef> will be "
                                 "overwritten!\n\nAre you sure you want to continue? [y/N]: \nMigration cancelled!\n")
                      .arg(from->dir(), to->dir())
                      .toStdString());
    }
    EXPECT_EQ(DbCtlTest::export_body(*to), fresh);

    // FROM the main configuration itself: the warning, then the same data in place.
    const CtlRun same = ctl({path("from.ini")}, "y\n", path("from.ini"));
    EXPECT_EQ(same.status, 0) << same.err.toStdString();
    EXPECT_TRUE(same.out.contains("overwritten!\n\nWARNING: The source and target databases are the same!\n\n"
                                  "Are you sure you want to continue? [y/N]: "))
        << same.out.toStdString();
    // The configuration id is the one thing that moves: an import never lowers or repeats the current one.
    std::string moved = planted;
    // The searched text is 10 characters long, which is the length passed to replace(). Only the
    // first match changes, from 7 to 8. If the planted data lost this id, find() would return npos
    // and replace() would throw.
    moved.replace(moved.find("|'id'|'7'|"), 10, "|'id'|'8'|");
    EXPECT_EQ(DbCtlTest::export_body(*from), moved);
}

TEST_P(MigrateSqliteTest, ArgumentsFlagsOnlyBeforeFrom)
{
    const std::string fresh = DbCtlTest::export_body(*to);
    // Command lines with the expected status and the start of each stream. An empty prefix matches
    // anything; for the output, the loop below adds a check that it is really empty.
    const struct {
        QStringList args;
        int status;
        const char* out; // a prefix of the output
        const char* err; // a prefix of the errors
    } cases[] = {
        {{}, 0, "\nMigrate the Orrery database to the new database engine.\n\nUSAGE:\n\n    orreryctl database migrate "
                "[-y,--yes] [-k,--keep-migration-file] [-r,--retain-id-values] FROM [TO] \n", ""},
        {{"-y"}, 1, "\nMissing FROM for command 'migrate'\n", ""},
        {{"-y", "--", "x"}, 1, "\nMissing FROM for command 'migrate'\n", ""},
        {{"-x", "f"}, 1, "\nInvalid flag '-x' for the command 'migrate'\n", ""},
        // A flag after FROM is TO.
        {{"FROMPATH", "-y"}, 1, "", "Failed to load TO configuration file '-y': "},
        {{"missing.ini"}, 1, "", "Failed to load FROM configuration file 'missing.ini': "},
        {{"FROMPATH", "missing.ini"}, 1, "", "Failed to load TO configuration file 'missing.ini': "},
    };
    for (const auto& c : cases) {
        QStringList args = c.args;
        // Works in place on the copy, since the table is const. The word FROMPATH becomes the real
        // path of from.ini, so {"FROMPATH", "-y"} runs with a readable FROM and "-y" as TO.
        args.replaceInStrings(QStringLiteral("FROMPATH"), path("from.ini"));
        const CtlRun r = ctl(args);
        EXPECT_EQ(r.status, c.status) << args.join(' ').toStdString();
        EXPECT_TRUE(r.out.startsWith(c.out)) << args.join(' ').toStdString() << "\n" << r.out.toStdString();
        EXPECT_TRUE(r.err.startsWith(c.err)) << args.join(' ').toStdString() << "\n" << r.err.toStdString();
        // Where a configuration file cannot be loaded, not even the banner may appear: both files
        // are read before anything is printed.
        if (!*c.out) {
            EXPECT_EQ(r.out, QByteArray()) << args.join(' ').toStdString();
        }
    }
    EXPECT_EQ(DbCtlTest::export_body(*to), fresh);
    EXPECT_EQ(temporary_files(), QStringList());

    // "--" after FROM keeps the main configuration as TO, and the module reads on: a word that it
    // refuses refuses the line before anything is migrated.
    CtlRun r = ctl({QStringLiteral("-y"), path("from.ini"), QStringLiteral("--"), QStringLiteral("backup")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.toStdString(), "\nInvalid command or flag 'backup' for module 'database'\n");
    EXPECT_EQ(r.err, QByteArray());
    EXPECT_EQ(DbCtlTest::export_body(*to), fresh);
    EXPECT_EQ(temporary_files(), QStringList());
    r = ctl({QStringLiteral("-y"), path("from.ini"), QStringLiteral("--")});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Database migration completed.\n")) << r.out.toStdString();
    EXPECT_EQ(DbCtlTest::export_body(*to), DbCtlTest::export_body(*from));
}

TEST_P(MigrateSqliteTest, AKeptFileIsNamedTwiceAndPrivate)
{
    const CtlRun r = ctl({QStringLiteral("--keep-migration-file"), QStringLiteral("-y"), path("from.ini")});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    const QStringList files = temporary_files();
    // Fatal on purpose, because files[0] below needs exactly one entry.
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^orrery_db_migration_\\w{6}\\.txt$")).match(files[0]).hasMatch())
        << files[0].toStdString();
    const QString kept = path("tmp") + QLatin1Char('/') + files[0];
    // Readable and writable by the owner alone, since the file holds the exported contents of the
    // databases.
    EXPECT_EQ(file_mode(kept), mode_t(0600));
    // The first mention comes straight after the export, the second after the import has
    // completed.
    EXPECT_TRUE(r.out.contains(QStringLiteral("Existing data exported.\nTemporary migration file '%1' will NOT be deleted!\n")
                                   .arg(kept)
                                   .toUtf8()))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("Database migration completed.\nTemporary migration file '%1'\n").arg(kept).toUtf8()))
        << r.out.toStdString();
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The end marker shows that the kept file is complete and not cut short.
    EXPECT_TRUE(file.readAll().endsWith("<<<END:FILE\n"));
}

TEST_P(MigrateSqliteTest, AFailureOnEitherSideLeavesTheTargetAsItWas)
{
    const std::string fresh = DbCtlTest::export_body(*to);

    // Rewrites the schema version stored in the target's conf database, behind the tool's back.
    const auto set_conf_schema = [this](const char* version) {
        {
            // The connection has its own name, so the default one is untouched. The inner block
            // destroys the query and the handle before removeDatabase(), which Qt requires for a
            // connection no longer in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("schema-change"));
            db.setDatabaseName(to->dir() + QStringLiteral("/conf.db"));
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec(QStringLiteral("UPDATE conf_properties SET value='%1' WHERE key='SCHEMA_VERSION'")
                                   .arg(QLatin1String(version))));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("schema-change"));
    };
    // The import fails: a TO database of another schema version. With -k the complete file stays.
    set_conf_schema("2.0");
    CtlRun r = ctl({QStringLiteral("-y"), QStringLiteral("-k"), path("from.ini")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains("Database 'conf' schema version mismatch: expected '2.1', got '2.0'."));
    EXPECT_TRUE(r.err.endsWith("Database migration failed!\n")) << r.err.toStdString();
    ASSERT_EQ(temporary_files().size(), 1);
    const QString kept = path("tmp") + QLatin1Char('/') + temporary_files().front();
    // A failed import still ends its output with the file's name, so the exported data can be
    // found.
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("Temporary migration file '%1'\n").arg(kept).toUtf8())) << r.out.toStdString();
    EXPECT_EQ(file_mode(kept), mode_t(0600));
    // Cleared so that the next run, without -k, can be checked against an empty folder.
    ASSERT_TRUE(QFile::remove(kept));
    r = ctl({QStringLiteral("-y"), path("from.ini")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(temporary_files(), QStringList());
    // The version is put back before comparing, because fresh was exported while it was still 2.1.
    set_conf_schema("2.1");
    EXPECT_EQ(DbCtlTest::export_body(*to), fresh);

    // The export fails: a FROM database is missing. Even with -k no file is left or named.
    ASSERT_TRUE(QFile::remove(from->dir() + QStringLiteral("/monitor.db")));
    r = ctl({QStringLiteral("-y"), QStringLiteral("-k"), path("from.ini")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("Database file '%1/monitor.db' does not exist").arg(from->dir()).toUtf8()))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith("Database migration failed!\n")) << r.err.toStdString();
    EXPECT_FALSE(r.out.contains("Temporary migration file")) << r.out.toStdString();
    EXPECT_EQ(temporary_files(), QStringList());
    EXPECT_EQ(DbCtlTest::export_body(*to), fresh);
}

// A suite of its own with a single pair, so these tests run once and need no database server,
// while the engine pairs above apply only to MigrateTest.
INSTANTIATE_TEST_SUITE_P(Engines, MigrateSqliteTest, ::testing::Values(Sides{VDb::Type::Sqlite, VDb::Type::Sqlite}),
                         sides_name);
