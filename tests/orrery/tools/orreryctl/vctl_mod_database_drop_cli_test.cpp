// "orreryctl database drop" as users run it: the listing against a golden file, a dry run that
// drops nothing, real drops on the servers (twice), the stop at a missing SQLite file, the answer
// no, the running daemon, a bad flag and a global prefix that the database library refuses.

#include "database_cli_support.h"

using namespace DbCliTest;

namespace {

// The expected listing, in the tables' drop order, with the run's connection description and prefixes filled in.
// SQLite has no "*_writers" tables (the storage threads keep their marks on the servers only), and
// keeps the request history's id blocks in a file of their own, dropped last.
QByteArray golden_listing(const QString& dsn, const QString& global_prefix, bool sqlite = false)
{
    QFile f(QStringLiteral(ORRERY_TEST_GOLDEN_DIR "/database_drop_listing.txt"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
    QString text = QString::fromUtf8(f.readAll());
    text.replace(QStringLiteral("{dsn}"), dsn);
    text.replace(QStringLiteral("{global}"),
                 global_prefix.isEmpty() ? QStringLiteral("<undef>") : QStringLiteral("'%1'").arg(global_prefix));
    text.replace(QStringLiteral("{g}"), global_prefix.isEmpty() ? QString() : global_prefix + QLatin1Char('_'));
    if (sqlite) {
        QStringList lines = text.split(QLatin1Char('\n'));
        lines.removeIf([](const QString& line) { return line.endsWith(QLatin1String("_writers'...")); });
        text = lines.join(QLatin1Char('\n')) +
               QStringLiteral("* dropping the request ID blocks of 'k_ite'...\n*\tdropping table 'request_id_blocks'...\n");
    }
    return text.toUtf8();
}

const char* const k_files[] = {"db/conf.db", "db/codetracing.db", "db/jobqueue.db", "db/monitor.db", "db/user.db",
                               "db/k_ite.db", "db/k_ite_ids.db"};

class DropCli : public DatabaseCli
{
protected:
    CtlRun drop(const QStringList& flags, const QByteArray& input = QByteArray())
    {
        return ctl(QStringList{QStringLiteral("database"), QStringLiteral("drop")} + flags, input);
    }

    QString dsn() const
    {
        VDb::Manager manager(m_config, QStringLiteral("DSN"));
        return manager.init() ? manager.get_dsn() : QString();
    }

    // The tables and views of every SQLite file, file by file.
    QList<QStringList> sqlite_objects() const
    {
        QList<QStringList> all;
        for (const char* file : k_files)
            all << objects(file);
        return all;
    }

    void load_config() { m_config = VornPHPX::ConfigFile::load(m_daemon->configPath(), QStringLiteral("orreryd")); }

    VornPHPX::ConfigFile m_config{QString(), QString()};
};

class DropCliSqlite : public DropCli
{
};

class DropCliServer : public DropCli
{
};

} // namespace

TEST_P(DropCliSqlite, DryRunListsEveryObjectInOrderAndDropsNothing)
{
    for (const QString& global : {QString(), QStringLiteral("acme")}) {
        if (!global.isEmpty())
            add_directive(QStringLiteral("database_prefix=%1").arg(global));
        make_databases();
        load_config();
        const QList<QStringList> before = sqlite_objects();
        ASSERT_FALSE(before.first().isEmpty());
        const CtlRun r = drop({QStringLiteral("-n"), QStringLiteral("-y")});
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_EQ(r.out.toStdString(), golden_listing(dsn(), global, true).toStdString());
        EXPECT_EQ(r.err, QByteArray());
        EXPECT_EQ(sqlite_objects(), before);
        // Every object listed is one that the files hold.
        QStringList existing;
        for (const QStringList& file : before)
            existing << file;
        static const QRegularExpression listed(QStringLiteral("^\\*\tdropping (?:table|view) '([^']+)'"),
                                               QRegularExpression::MultilineOption);
        for (auto it = listed.globalMatch(QString::fromUtf8(r.out)); it.hasNext();) {
            const QString name = it.next().captured(1);
            EXPECT_TRUE(existing.contains(name)) << name.toStdString() << " is listed but no SQLite file has it";
        }
    }
}

// Every object of every file goes, the request history's id blocks included; the files stay.
TEST_P(DropCliSqlite, DropsEveryObjectOfEveryFileTheIdBlocksIncluded)
{
    make_databases();
    load_config();
    ASSERT_EQ(objects("db/k_ite_ids.db"), QStringList{QStringLiteral("request_id_blocks")});
    const CtlRun r = drop({QStringLiteral("-y")});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.toStdString(), golden_listing(dsn(), QString(), true).toStdString());
    for (const char* file : k_files) {
        EXPECT_EQ(objects(file), QStringList()) << file;
        EXPECT_TRUE(QFile::exists(path(file))) << file;
    }
}

TEST_P(DropCliSqlite, AMissingFileStopsAtItsDatabase)
{
    make_databases();
    ASSERT_TRUE(QFile::remove(path("db/codetracing.db")));
    const QStringList jobqueue = objects("db/jobqueue.db");
    const CtlRun r = drop({QStringLiteral("-y")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("Database file '%1' does not exist").arg(path("db/codetracing.db")).toUtf8()))
        << r.err.toStdString();
    EXPECT_TRUE(r.out.endsWith("*\tdropping table 'conf_properties'...\n")) << r.out.toStdString();
    EXPECT_EQ(objects("db/conf.db"), QStringList());
    EXPECT_EQ(objects("db/jobqueue.db"), jobqueue);
    EXPECT_FALSE(QFile::exists(path("db/codetracing.db")));
}

TEST_P(DropCliSqlite, RefusalsDropNothing)
{
    make_databases();
    load_config();
    const QList<QStringList> before = sqlite_objects();
    const std::string banner = "Dropping Orrery tables...\nFrom '" + dsn().toStdString() +
                               "' with global prefix <undef>\nAll the data will be lost!\n";
    // The answer no, an empty one and the end of the input; a dry run asks as well.
    for (const auto& [flags, answer] : {std::pair{QStringList(), QByteArray("n\n")}, {QStringList(), QByteArray("\n")},
                                        {QStringList(), QByteArray()}, {QStringList{"-n"}, QByteArray("no\n")}}) {
        const CtlRun r = drop(flags, answer);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.toStdString(), banner + "Are you sure you want to continue? [y/N]: ");
    }
    CtlRun r = drop({QStringLiteral("-x")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.toStdString(), "\nInvalid flag '-x' for command 'drop'\n");

    // A global prefix that the database library refuses stops before any statement.
    add_directive(QStringLiteral("database_prefix=bad-prefix"));
    r = drop({QStringLiteral("-y")});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.out.contains("* dropping")) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains("Database handler 'conf' has an invalid database prefix 'bad-prefix_conf'"))
        << r.err.toStdString();
    EXPECT_EQ(sqlite_objects(), before);
}

TEST_P(DropCliSqlite, RefusesWhileTheDaemonRuns)
{
    make_databases();
    const QList<QStringList> before = sqlite_objects();
    start_daemon();
    const CtlRun r = drop({QStringLiteral("-y")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(r.err.toStdString(), "Orrery daemon is running. Stop the daemon before dropping the tables.\n");
    EXPECT_EQ(sqlite_objects(), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, DropCliSqlite, ::testing::Values(VDb::Type::Sqlite), engine_param_name);

TEST_P(DropCliServer, DropsEverythingAndAgainWithTheSameListing)
{
    make_databases();
    load_config();
    ASSERT_FALSE(objects().isEmpty());
    const QByteArray listing = golden_listing(dsn(), m_prefix);
    for (int run = 0; run < 2; ++run) {
        const CtlRun r = drop({QStringLiteral("-y")});
        EXPECT_EQ(r.status, 0) << run << r.err.toStdString();
        EXPECT_EQ(r.out.toStdString(), listing.toStdString()) << run;
        EXPECT_EQ(objects(), QStringList()) << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, DropCliServer, ::testing::Values(VDb::Type::Psql, VDb::Type::Mysql),
                         engine_param_name);
