// "orreryctl database export" as users run it: the real binary over the six databases that
// "orreryd --init-only" made with the six storing plug-ins, on SQLite and the test servers; its
// flags, the overwrite question, the export file's mode, the refusals and the streams.

#include "database_cli_support.h"
#include "other_account.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <pwd.h>
#include <unistd.h>

using namespace DbCliTest;

namespace {

class ExportCli : public DatabaseCli
{
protected:
    void SetUp() override
    {
        DatabaseCli::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            make_databases();
    }

    CtlRun export_to_stdout(const QStringList& more = {})
    {
        return ctl(QStringList{QStringLiteral("database"), QStringLiteral("export")} + more);
    }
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

// An export reads: a table that an older schema left in latin1 stays latin1 through it. Only the
// daemon's schema upgrade converts it.
TEST_P(ExportCli, LeavesAnOlderCharacterSetToTheDaemonsUpgrade)
{
    if (GetParam() != VDb::Type::Mysql)
        GTEST_SKIP() << "only MySQL tables are converted";
    const QString connection = QStringLiteral("charset-%1").arg(quintptr(this));
    QString table;
    const auto collation = [&] {
        QSqlQuery q(QSqlDatabase::database(connection));
        q.prepare(QStringLiteral("SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                 "AND TABLE_NAME = ?"));
        q.addBindValue(table);
        return q.exec() && q.next() ? q.value(0).toString() : QStringLiteral("(none)");
    };
    {
        QSqlDatabase db = engine_database(connection, QString());
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        table = m_prefix + QStringLiteral("_conf_properties");
        ASSERT_TRUE(collation().startsWith(QLatin1String("utf8mb4"))) << collation().toStdString();
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE `%1` CONVERT TO CHARACTER SET latin1").arg(table)))
            << q.lastError().text().toStdString();
        ASSERT_TRUE(collation().startsWith(QLatin1String("latin1")));

        const CtlRun r = export_to_stdout();
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("Converting")) << r.err.toStdString();
        EXPECT_TRUE(collation().startsWith(QLatin1String("latin1"))) << collation().toStdString();

        make_databases();
        EXPECT_TRUE(collation().startsWith(QLatin1String("utf8mb4"))) << collation().toStdString();
    }
    QSqlDatabase::removeDatabase(connection);
}

INSTANTIATE_TEST_SUITE_P(Engines, ExportCli, ::testing::Values(VDb::Type::Sqlite, VDb::Type::Psql, VDb::Type::Mysql),
                         engine_param_name);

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
    // A word that the module refuses refuses the line before the export: a new file is not made,
    // an older one keeps its bytes.
    const QByteArray one = read_file(path("one.txt"));
    for (const QStringList& line : {QStringList{"database", "export", "-f", path("three.txt"), "--", "backup"},
                                    QStringList{"database", "export", "-y", "-f", path("one.txt"), "backup"}}) {
        r = ctl(line);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.toStdString(), "\nInvalid command or flag 'backup' for module 'database'\n");
        EXPECT_EQ(r.err, QByteArray());
    }
    EXPECT_FALSE(QFile::exists(path("three.txt")));
    EXPECT_EQ(read_file(path("one.txt")), one);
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

    // A missing database: the older file stays as it was and nothing is left beside it.
    ASSERT_TRUE(QFile::remove(path("db/jobqueue.db")));
    write_file(path("out.txt"), "old\n", k_0644);
    r = export_to_stdout({QStringLiteral("-y"), QStringLiteral("-f"), path("out.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_TRUE(r.err.contains(QStringLiteral("Database file '%1' does not exist").arg(path("db/jobqueue.db")).toUtf8()))
        << r.err.toStdString();
    EXPECT_EQ(read_file(path("out.txt")), QByteArray("old\n"));
    EXPECT_EQ(QDir(m_dir.path()).entryList({QStringLiteral("out.txt*")}, QDir::Files), QStringList{QStringLiteral("out.txt")});
    EXPECT_FALSE(QFile::exists(path("db/jobqueue.db")));
}

TEST_P(ExportCliSqlite, RefusesWhileTheDaemonRuns)
{
    start_daemon();
    const CtlRun r = export_to_stdout({QStringLiteral("-f"), path("out.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(r.err.toStdString(), "The Orrery daemon must be stopped before exporting the database!\n");
    EXPECT_FALSE(QFile::exists(path("out.txt")));
}

// Run as root into a folder that another account can write: a name planted there as a link, or a
// file the other account made (and may hold open), never receives the export.
TEST_P(ExportCliSqlite, NeverWritesThroughAPlantedLinkOrIntoAnotherAccountsFile)
{
    write_file(path("victim.txt"), "root's file\n", k_0644);
    ASSERT_EQ(::symlink(QFile::encodeName(path("victim.txt")).constData(), QFile::encodeName(path("backup.txt")).constData()), 0);
    for (const QStringList& flags : {QStringList{QStringLiteral("-y")}, QStringList{}}) {
        const CtlRun r = ctl(QStringList{QStringLiteral("database"), QStringLiteral("export")} + flags +
                                 QStringList{QStringLiteral("-f"), path("backup.txt")},
                             "y\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, QByteArray()) << "no question is asked about a link";
        EXPECT_EQ(r.err.toStdString(), "Failed to open the file '" + path("backup.txt").toStdString() +
                                           "': it is a symbolic link, which the tool does not follow\n");
        EXPECT_EQ(read_file(path("victim.txt")), QByteArray("root's file\n"));
        EXPECT_EQ(file_mode(path("victim.txt")), mode_t(0644));
        EXPECT_TRUE(QFileInfo(path("backup.txt")).isSymLink());
    }

    // A file of our own that someone opened before: the export goes into a new file, so their
    // descriptor keeps seeing the old bytes.
    write_file(path("mine.txt"), "old\n", k_0644);
    QFile early(path("mine.txt"));
    ASSERT_TRUE(early.open(QIODevice::ReadOnly));
    CtlRun r = export_to_stdout({QStringLiteral("-y"), QStringLiteral("-f"), path("mine.txt")});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(early.readAll(), QByteArray("old\n"));
    EXPECT_TRUE(read_file(path("mine.txt")).endsWith("<<<END:FILE\n"));
    EXPECT_EQ(file_mode(path("mine.txt")), mode_t(0600));

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another account";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    write_file(path("theirs.txt"), "their file\n", k_0644);
    ASSERT_EQ(::chown(QFile::encodeName(path("theirs.txt")).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    r = export_to_stdout({QStringLiteral("-y"), QStringLiteral("-f"), path("theirs.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.toStdString(), "Failed to open the file '" + path("theirs.txt").toStdString() +
                                       "': it belongs to another user\n");
    EXPECT_EQ(read_file(path("theirs.txt")), QByteArray("their file\n"));
    EXPECT_EQ(file_mode(path("theirs.txt")), mode_t(0644));
}

// A FIFO that nobody reads is refused at once rather than waited on. Run as root into a sticky
// folder (as /tmp is) where another account swaps a FIFO of its own in and out of the export's
// name: no run hands it the export, and every run either writes root's own file or refuses.
TEST_P(ExportCliSqlite, NeverWritesIntoAFifoOfAnotherAccount)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    CtlRun r = export_to_stdout({QStringLiteral("-y"), QStringLiteral("-f"), path("fifo")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.toStdString(), "Failed to open the file '" + path("fifo").toStdString() +
                                       "': it is a FIFO that no process reads\n");

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    const uid_t other = OrreryCtlTest::unused_id();
    ASSERT_NE(other, uid_t(0));
    const OrreryCtlTest::StickyFolder folder;
    ASSERT_TRUE(folder.valid());
    const QString target = folder.file("backup.txt");
    OrreryCtlTest::FifoSwapper swapper(target, other);
    ASSERT_TRUE(swapper.running());
    for (int run = 0; run < 5; ++run) {
        swapper.wait_for_swap();
        r = export_to_stdout({QStringLiteral("-y"), QStringLiteral("-f"), target});
        if (r.status != 0) {
            EXPECT_EQ(r.err.toStdString(), "Failed to open the file '" + target.toStdString() + "': it belongs to another user\n");
            continue;
        }
        EXPECT_EQ(file_mode(target), mode_t(0600));
        EXPECT_EQ(QFileInfo(target).ownerId(), 0u);
        EXPECT_TRUE(read_file(target).endsWith("<<<END:FILE\n"));
        QFile::remove(target);
    }
    const OrreryCtlTest::FifoSwapper::Outcome outcome = swapper.finish();
    EXPECT_EQ(outcome.leaked, 0);
    EXPECT_GT(outcome.swaps, 0);
}

// Standard output whose reader has gone (it closed the pipe before the export began) ends the
// export quietly: a reader's choice, not a failure to report.
TEST_P(ExportCliSqlite, EndsQuietlyWhenTheReaderHasGone)
{
    const CtlRun r = ctl({QStringLiteral("database"), QStringLiteral("export")}, QByteArray(),
                         QStringLiteral("mkfifo '%1' && exec 3<>'%1' 4>'%1' 3<&- && \"$@\" >&4").arg(path("pipe")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(r.err, QByteArray());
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
                         engine_param_name);
