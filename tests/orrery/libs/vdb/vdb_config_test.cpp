// Manager, driver, handler and exception behaviour that needs no database server.

#include "vdb_test_support.h"

#include <QDir>
#include <QSqlError>
#include <QThread>

#include <sstream>
#include <thread>

using namespace vdbtest;
using VDb::Type;

namespace {

// GoogleTest builds a new fixture for each test, so the directory and the captured log start
// fresh. Managers are locals of the test bodies and are therefore destroyed before the directory
// they keep their databases in.
class VdbConfig : public ::testing::Test
{
protected:
    QTemporaryDir tmp;
    LogCapture log;

    // The path always points into the fixture's directory; without a "database.type" among the
    // extras the manager falls back to SQLite.
    VornPHPX::ConfigFile sqlite_config(std::initializer_list<std::pair<const char*, QString>> extra = {})
    {
        VornPHPX::ConfigFile config = make_config({{"database.path", tmp.path()}});
        for (const auto& [key, value] : extra)
            config.add_value(QString::fromUtf8(key), value);
        return config;
    }

    // EXPECT_TRUE does not stop the test, so a failed init returns whatever init left in the
    // pointer, and callers assert on it before use. The unique name matters because it becomes
    // part of the Qt connection names, which are shared by the whole process.
    std::unique_ptr<VDb::Manager> make_manager(const VornPHPX::ConfigFile& config)
    {
        std::unique_ptr<VDb::Manager> manager;
        EXPECT_TRUE(VDb::Manager::init(config, unique_name("cfg"), &manager));
        return manager;
    }
};

TEST_F(VdbConfig, TypeTextIsRecognisedWithoutRegardToCase)
{
    struct Case {
        const char* text;
        bool ok;
        Type type;
    };
    // The spelling must be one of the known names apart from case. "postgres" is refused, and the
    // manager is then left with Type::Any and no driver.
    for (const Case& c : {Case{"PSQL", true, Type::Psql}, Case{"Sqlite", true, Type::Sqlite},
                          Case{"MySQL", true, Type::Mysql}, Case{"postgres", false, Type::Any}}) {
        SCOPED_TRACE(c.text);
        const auto config = sqlite_config({{"database.type", QString::fromUtf8(c.text)}});
        VDb::Manager manager(config, unique_name("t"));
        EXPECT_EQ(manager.init(), c.ok);
        EXPECT_EQ(manager.type(), c.type);
        EXPECT_EQ(manager.driver() != nullptr, c.ok);
    }
    EXPECT_TRUE(log.contains("Invalid database type 'postgres'"));
}

TEST_F(VdbConfig, DefaultTypeIsSqliteAndPrintConfSaysSo)
{
    const auto config = sqlite_config();
    auto manager = make_manager(config);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->type(), Type::Sqlite);
    EXPECT_EQ(manager->get_dsn(), QStringLiteral("sqlite:%1").arg(tmp.path()));

    std::ostringstream os;
    VDb::Manager::print_conf(os, QStringLiteral("orrery"), config);
    // The type and the empty options are printed although the configuration sets neither. No
    // prefix line appears, since no global prefix is set.
    EXPECT_EQ(os.str(), fmt::format("orrery.database.type='sqlite'\n"
                                    "orrery.database.path='{}'\n"
                                    "orrery.database.connect_options=''\n",
                                    tmp.path().toStdString()));
}

TEST_F(VdbConfig, PrintConfMasksThePasswordAndShowsMergedOptions)
{
    const auto config = make_config({{"database_prefix", "site1"},
                                      {"database.type", "psql"},
                                      {"database.hostname", "db.example"},
                                      {"database.username", "orrery"},
                                      {"database.password", "s3cr3t!"},
                                      {"database.sslrootcert", "/etc/ca.pem"},
                                      {"database.connect_options", "connect_timeout=5"}});
    std::ostringstream os;
    VDb::Manager::print_conf(os, QStringLiteral("orrery"), config);
    // The options are merged in a fixed order: the default sslmode, then the sslrootcert
    // directive, then the free-form connect_options. Port and dbname are printed although the
    // configuration leaves both out.
    EXPECT_EQ(os.str(), "orrery.database_prefix='site1'\n"
                        "orrery.database.type='psql'\n"
                        "orrery.database.hostname='db.example'\n"
                        "orrery.database.port=5432\n"
                        "orrery.database.username='orrery'\n"
                        "orrery.database.password='********'\n"
                        "orrery.database.dbname='orrery'\n"
                        "orrery.database.connect_options='sslmode=prefer;sslrootcert=/etc/ca.pem;connect_timeout=5'\n");
    EXPECT_EQ(os.str().find("s3cr3t"), std::string::npos);

    // Neither the logged configuration nor the description carries the password.
    log.clear();
    VDb::Manager manager(config, unique_name("t"));
    ASSERT_TRUE(manager.init());
    EXPECT_FALSE(log.contains("s3cr3t"));
    // The description names the user but has no password field.
    EXPECT_EQ(manager.get_dsn(), QStringLiteral("pgsql:host=db.example;port=5432;dbname=orrery;user=orrery"));
}

TEST_F(VdbConfig, PrintConfStopsAfterAnUnknownType)
{
    const auto config = make_config({{"database_prefix", ""}, {"database.type", "oracle"}});
    std::ostringstream os;
    VDb::Manager::print_conf(os, QStringLiteral("app"), config);
    // A prefix that is set but empty still gets its line, unlike one that is absent. After the
    // unknown type there is nothing driver-specific to print, so the output ends there.
    EXPECT_EQ(os.str(), "app.database_prefix=''\napp.database.type='oracle'\n");
    EXPECT_TRUE(log.contains("Invalid database type 'oracle'"));
}

TEST_F(VdbConfig, TablePrefixes)
{
    // Here global stands for the database_prefix directive and prefix for the second argument of
    // create_handler. Both are optional because an empty text and a missing one lead to different
    // results.
    struct Case {
        std::optional<QString> global;
        QString name;
        std::optional<QString> prefix;
        QString expected; // empty: refused
    };
    // Without an explicit prefix the handler name takes its place, and a global prefix is put in
    // front with an underscore: "site1" and "monitor" give "site1_monitor". An empty global prefix
    // still adds the underscore, so "" and "monitor" give "_monitor", while "" and "" leave a bare
    // "_", which is refused. A leading digit, a hyphen and an empty result are refused too.
    const Case cases[] = {
        {std::nullopt, "conf", std::nullopt, "conf"},
        {std::nullopt, "conf", QString("cfg"), "cfg"},
        {QString("site1"), "monitor", std::nullopt, "site1_monitor"},
        {QString(""), "monitor", std::nullopt, "_monitor"},
        {QString(""), "monitor", QString(""), ""}, // "_"
        {std::nullopt, "a", QString("1abc"), ""},
        {std::nullopt, "b", QString("abc-1"), ""},
        {std::nullopt, "c", QString(""), ""},
        {std::nullopt, "d", QString("_x"), "_x"},
        {std::nullopt, "e", QString("A_1"), "A_1"},
        {std::nullopt, "f", QString("abc"), "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " " + c.prefix.value_or("<none>").toStdString());
        auto config = sqlite_config();
        if (c.global)
            config.add_value(QStringLiteral("database_prefix"), *c.global);
        auto manager = make_manager(config);
        ASSERT_TRUE(manager);
        VDb::Handler* h = manager->create_handler(c.name, c.prefix);
        // An empty text can mark a refusal because no accepted prefix is empty.
        if (c.expected.isEmpty()) {
            EXPECT_EQ(h, nullptr);
            EXPECT_TRUE(log.contains("has an invalid database prefix"));
        } else {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->prefix(), c.expected);
            // Statements refer to their tables through this variable, so it must agree with
            // prefix().
            EXPECT_EQ(h->vars().value("{prefix}"), c.expected);
        }
    }
}

TEST_F(VdbConfig, DuplicateHandlerIsRefusedAndTheFirstKeepsWorking)
{
    const auto config = sqlite_config();
    auto manager = make_manager(config);
    VDb::Handler* first = manager->create_handler("monitor", std::nullopt);
    ASSERT_NE(first, nullptr);
    // The name alone decides: a different prefix does not make the second handler acceptable.
    EXPECT_EQ(manager->create_handler("monitor", QString("other")), nullptr);
    EXPECT_TRUE(log.contains(fmt::format("Database handler with the name {}.monitor already exists.\n"
                                         "Remove duplicate table prefix values.",
                                         manager->instance_name().toStdString())));
    EXPECT_EQ(manager->handler("monitor"), first);
    // Handler names are matched with regard to case, unlike the database type.
    EXPECT_EQ(manager->handler("Monitor"), nullptr);
    VDb::Query(first->connection("main")).exec("SELECT 1");
}

TEST_F(VdbConfig, PublishedManagerLifecycle)
{
    const auto config = sqlite_config();
    // The published manager is process-wide state, so this test needs it unset at the start and
    // clears it again with done() before it ends.
    ASSERT_EQ(VDb::Manager::instance(), nullptr);
    VDb::Manager::done(); // nothing published: nothing happens

    std::unique_ptr<VDb::Manager> mine;
    // With an output pointer the caller owns the manager and instance() stays null; with a null
    // pointer, as further down, the manager is published instead, and an empty name becomes
    // "Global".
    ASSERT_TRUE(VDb::Manager::init(config, "PRIVATE", &mine));
    EXPECT_EQ(VDb::Manager::instance(), nullptr);
    EXPECT_EQ(mine->instance_name(), "PRIVATE");

    ASSERT_TRUE(VDb::Manager::init(config, QString(), nullptr));
    VDb::Manager* published = VDb::Manager::instance();
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(published->instance_name(), "Global");

    // A failed init leaves the published manager in place.
    const auto bad = make_config({{"database.type", "nosuch"}});
    // The new manager must be set up completely before it replaces the published one; replacing it
    // first would lose the working instance on this path.
    EXPECT_FALSE(VDb::Manager::init(bad, QString(), nullptr));
    EXPECT_EQ(VDb::Manager::instance(), published);

    VDb::Manager::done();
    EXPECT_EQ(VDb::Manager::instance(), nullptr);
    EXPECT_TRUE(log.contains("Database manager instance Global finalized"));
    EXPECT_TRUE(log.contains("Database manager instance Global destroyed"));

    mine->finalize();
    // The first finalize() may log its message, so the log is emptied to see only what the second
    // call writes.
    log.clear();
    mine->finalize(); // a finalised manager does nothing
    EXPECT_FALSE(log.contains("finalized"));
}

TEST_F(VdbConfig, SqliteDirectoryAndJournalMode)
{
    // Neither "a" nor "a/b" exists at first, so the first case shows that configure() creates the
    // whole path; later cases meet an existing directory.
    const QString nested = tmp.path() + "/a/b";
    struct Case {
        QString path;
        QString journal;
        bool ok;
        VDb::LockingPolicy policy;
    };
    // WAL, in either case, narrows the locking policy to writers; "delete" and an unset mode keep
    // locks for readers as well. A mode must match a known name as a whole, so text after "wal"
    // makes it invalid. The policy in the refused cases is not looked at.
    const Case cases[] = {
        {nested, "", true, VDb::LockingPolicy::ReadWrite},
        {nested, "WAL", true, VDb::LockingPolicy::Write},
        {nested, "wal", true, VDb::LockingPolicy::Write},
        {nested, "delete", true, VDb::LockingPolicy::ReadWrite},
        {nested, "wal; DROP TABLE x", false, VDb::LockingPolicy::ReadWrite},
        {nested, "fast", false, VDb::LockingPolicy::ReadWrite},
        {"", "", false, VDb::LockingPolicy::ReadWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " / " + c.journal.toStdString());
        auto config = make_config({{"database.path", c.path}});
        if (!c.journal.isEmpty())
            config.add_value("database.journal_mode", c.journal);
        // The driver is configured on its own, without a manager or an open connection.
        VDb::SqliteDriver driver("x");
        ASSERT_EQ(driver.configure(config), c.ok);
        if (c.ok) {
            EXPECT_EQ(driver.locking_policy(), c.policy);
            EXPECT_TRUE(QDir(c.path).exists());
        }
    }
    EXPECT_TRUE(log.contains("Database path cannot be empty; check the 'database.path' directive"));
    EXPECT_TRUE(log.contains("Invalid journal mode 'fast'"));
}

TEST_F(VdbConfig, WalJournalModeIsSetOnEveryConnection)
{
    const auto config = sqlite_config({{"database.journal_mode", "WAL"}});
    auto manager = make_manager(config);
    VDb::Handler* h = manager->create_handler("jm", std::nullopt);
    ASSERT_NE(h, nullptr);
    // The database file takes the handler's name inside the configured directory. A file matters
    // here, since SQLite cannot use WAL for an in-memory database.
    EXPECT_EQ(h->get_db_name(), tmp.path() + "/jm.db");
    VDb::Query q(h->connection("main"));
    q.exec("PRAGMA journal_mode");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), "wal");
}

TEST_F(VdbConfig, ServerDriverOptionsAndChecks)
{
    struct Case {
        const char* type;
        std::vector<std::pair<const char*, QString>> directives;
        bool ok;
        QString options;     // when ok
        std::string message; // when not
    };
    // Directives come before connect_options, and the first value of a key wins. So " sslmode =
    // require;;keepalives=1" is trimmed, loses its empty entry and its sslmode, and ends as
    // "sslmode=prefer;keepalives=1"; likewise "a=1;a=2;b" keeps a=1 and the valueless b. A unix
    // socket does not lift the need for a host name.
    const std::vector<Case> cases = {
        {"psql", {}, true, "sslmode=prefer", ""},
        {"psql", {{"database.sslmode", "verify-full"}, {"database.sslrootcert", "/ca.pem"}}, true,
         "sslmode=verify-full;sslrootcert=/ca.pem", ""},
        {"psql", {{"database.connect_options", " sslmode = require;;keepalives=1"}}, true,
         "sslmode=prefer;keepalives=1", ""},
        {"psql", {{"database.connect_options", "a=1;a=2;b"}}, true, "sslmode=prefer;a=1;b", ""},
        {"mysql", {{"database.unix_socket", "/run/my.sock"}, {"database.SSL_CA", "ca"}}, true,
         "UNIX_SOCKET=/run/my.sock;SSL_CA=ca", ""},
        {"psql", {{"database.port", "0"}}, false, "", "Invalid port number 0; check the 'database.port' directive"},
        {"mysql", {{"database.port", "-5"}}, false, "", "Invalid port number -5"},
        {"psql", {{"database.port", "abc"}}, false, "", "Invalid value 'abc' for the directive 'database.port': an "
         "integer from -2147483648 to 2147483647 is expected"},
        {"mysql", {{"database.unix_socket", "/run/my.sock"}, {"database.hostname", ""}}, false, "",
         "Host name cannot be empty; check the 'database.hostname' directive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.options.toStdString() + c.message);
        auto config = make_config({{"database.type", QString::fromUtf8(c.type)}});
        for (const auto& [key, value] : c.directives)
            config.add_value(QString::fromUtf8(key), value);
        // The driver is created from the type directly, so only configure() is under test and no
        // server is contacted.
        auto driver = VDb::Driver::create("x", std::strcmp(c.type, "psql") == 0 ? Type::Psql : Type::Mysql);
        // Emptying the log ties the expected message to this case and not to an earlier one.
        log.clear();
        ASSERT_EQ(driver->configure(config), c.ok);
        if (c.ok)
            EXPECT_EQ(driver->connect_options(), c.options);
        else
            EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

TEST_F(VdbConfig, ErrorClassificationByDriver)
{
    const auto mysql = VDb::Driver::create("x", Type::Mysql);
    const auto psql = VDb::Driver::create("x", Type::Psql);
    const auto sqlite = VDb::Driver::create("x", Type::Sqlite);
    // The last argument is the native error code, which the MySQL and PostgreSQL drivers use to
    // classify; the texts are only there to be readable.
    const QSqlError dup_key("", "Duplicate key name 'i'", QSqlError::StatementError, "1061");
    const QSqlError cant_drop("", "Can't DROP 'i'", QSqlError::StatementError, "1091");
    const QSqlError gone("", "MySQL server has gone away", QSqlError::StatementError, "2006");
    const QSqlError lost("", "Lost connection to server during query", QSqlError::StatementError, "2013");
    const QSqlError admin("", "terminating connection", QSqlError::StatementError, "57P01");
    // This error has no native code, so only its type can tell the drivers apart: PostgreSQL takes
    // a failed transaction as a lost connection, SQLite does not.
    const QSqlError tx("", "could not commit", QSqlError::TransactionError, "");

    // An error is ignored only if the driver knows its code and the caller passed the matching
    // flag. Code 1061 passes with IgnoreDupKeyName, but not without flags or with the flag meant
    // for 1091.
    EXPECT_TRUE(mysql->is_ignored_error(dup_key, VDb::ExecPolicy::IgnoreDupKeyName));
    EXPECT_FALSE(mysql->is_ignored_error(dup_key, {}));
    EXPECT_FALSE(mysql->is_ignored_error(dup_key, VDb::ExecPolicy::IgnoreCantDropFieldOrKey));
    EXPECT_TRUE(mysql->is_ignored_error(cant_drop, VDb::ExecPolicy::IgnoreCantDropFieldOrKey));
    EXPECT_FALSE(psql->is_ignored_error(dup_key, VDb::ExecPolicy::IgnoreDupKeyName));
    EXPECT_FALSE(sqlite->is_ignored_error(dup_key, VDb::ExecPolicy::IgnoreDupKeyName));

    EXPECT_TRUE(mysql->is_connection_lost(gone));
    EXPECT_TRUE(mysql->is_connection_lost(lost));
    EXPECT_FALSE(mysql->is_connection_lost(admin));
    EXPECT_TRUE(psql->is_connection_lost(admin));
    EXPECT_TRUE(psql->is_connection_lost(tx));
    EXPECT_FALSE(psql->is_connection_lost(gone));
    EXPECT_FALSE(sqlite->is_connection_lost(gone));
    EXPECT_FALSE(sqlite->is_connection_lost(tx));
}

TEST_F(VdbConfig, ConnectionNamesAndSequenceReset)
{
    for (Type type : {Type::Sqlite, Type::Psql, Type::Mysql}) {
        SCOPED_TRACE(VDb::type_name(type));
        auto config = sqlite_config({{"database.type", VDb::type_name(type)}});
        auto manager = make_manager(config);
        VDb::Handler* h = manager->create_handler("jobqueue", std::nullopt);
        ASSERT_NE(h, nullptr);

        const QString here = manager->driver()->get_connection_name(*h, "main");
        QString there;
        // Qt allows a connection to be used only in the thread that created it, so the same
        // handler and connection name must give another Qt name in another thread. Joining at once
        // makes it safe to read the result below.
        std::thread([&] { there = manager->driver()->get_connection_name(*h, "main"); }).join();
        EXPECT_NE(here, there);
        EXPECT_TRUE(here.startsWith(QStringLiteral("VDb_%1_%2_").arg(manager->instance_name(),
                                                                      manager->driver()->qt_driver_name())));
        // With SQLite each handler has its own database file, so its name must be part of the
        // connection name. For the server types the name leaves the handler out.
        EXPECT_EQ(here.contains("_jobqueue_"), type == Type::Sqlite);

        // The table name is given without the prefix, which the handler adds: "jobs" becomes
        // "jobqueue_jobs". PostgreSQL also needs the column to form the sequence name, and SQLite
        // uses neither the column nor the start value.
        const QString reset = h->get_reset_seq_sql("jobs", "id", 100);
        switch (type) {
        case Type::Sqlite:
            EXPECT_EQ(reset, "REINDEX jobqueue_jobs");
            break;
        case Type::Psql:
            EXPECT_EQ(reset, "ALTER SEQUENCE jobqueue_jobs_id_seq RESTART WITH 100");
            break;
        default:
            EXPECT_EQ(reset, "ALTER TABLE jobqueue_jobs AUTO_INCREMENT=100");
        }
    }
}

TEST_F(VdbConfig, StatementRegistrationRules)
{
    const auto config = sqlite_config();
    auto manager = make_manager(config);
    VDb::Handler* h = manager->create_handler("stmts", QString("st"));
    ASSERT_NE(h, nullptr);

    const VDb::NamedStatement typed[] = {{"a", "typed a"}, {"b", "typed b"}, {nullptr, nullptr}};
    const VDb::NamedStatement any[] = {{"a", "any a"}, {"c", "any c"}, {"c", "second c"}, {nullptr, nullptr}};
    const VDb::NamedStatement other[] = {{"a", "mysql a"}, {"d", "mysql d"}, {nullptr, nullptr}};
    // A null name ends a table, a null statement does not: the entry for "e" without text is
    // passed over in favour of the one after it.
    const VDb::NamedStatement late_typed[] = {{"c", "typed c"}, {"e", nullptr}, {"e", "last e"}, {nullptr, nullptr}};

    // The order of the calls is the point: a statement for the handler's own type must win whether
    // it is registered before the general one, as "a" is, or after it, as "c" is.
    h->add_named_statements(typed, Type::Sqlite).add_named_statements(any, Type::Any);
    h->add_named_statements(other, Type::Mysql).add_named_statements(late_typed, Type::Sqlite);

    EXPECT_EQ(h->named_statement("a").sql(), "typed a"); // any-type table after the typed one
    EXPECT_EQ(h->named_statement("c").sql(), "typed c"); // typed table after the any-type one
    EXPECT_EQ(h->named_statement("e").sql(), "last e");  // last duplicate wins for the own type
    EXPECT_TRUE(log.contains("Duplicate SQL statement name 'c' for the DB type <undef>"));
    EXPECT_TRUE(log.contains("Duplicate SQL statement name 'e' for the DB type sqlite"));
    try {
        // Statements for another database type are dropped at registration, so looking up "d"
        // fails just as for a name that was never given.
        h->named_statement("d");
        FAIL() << "a statement for another type was registered";
    } catch (const VDb::Exception& e) {
        EXPECT_STREQ(e.what(), "No SQL statement with the name 'd'");
    }
}

TEST_F(VdbConfig, VariablesApplyAtRegistration)
{
    const auto config = sqlite_config();
    auto manager = make_manager(config);
    VDb::Handler* h = manager->create_handler("vars", std::nullopt);
    ASSERT_NE(h, nullptr);
    // {serial} comes from the driver and {prefix} from the handler; a variable that nobody defines
    // stays in the text as it is.
    const VDb::NamedStatement before[] = {{"before", "SELECT * FROM {prefix}_t {unknown} {serial}"}, {nullptr, nullptr}};
    const VDb::NamedStatement after[] = {{"after", "SELECT * FROM {prefix}_t {extra}"}, {nullptr, nullptr}};
    h->add_named_statements(before, Type::Any);
    // Variables are put in when a statement is registered, so the new {prefix} reaches "after" but
    // leaves the stored text of "before" alone.
    h->add_vars({{"{prefix}", "changed"}, {"{extra}", "LIMIT 1"}});
    h->add_named_statements(after, Type::Any);
    EXPECT_EQ(h->named_statement("before").sql(), "SELECT * FROM vars_t {unknown} INTEGER PRIMARY KEY");
    EXPECT_EQ(h->named_statement("after").sql(), "SELECT * FROM changed_t LIMIT 1");
}

TEST_F(VdbConfig, LocksFollowTheSwitchAndThePolicy)
{
    struct Case {
        const char* journal;
        bool enabled;
        bool readers_wait_for_writer;
        bool writers_exclude_each_other;
    };
    // With locking off nobody waits. With the default journal a writer holds up readers and
    // writers; with WAL, where SQLite lets readers run beside a writer, it holds up writers only.
    for (const Case& c : {Case{"", false, false, false}, Case{"", true, true, true}, Case{"WAL", true, false, true}}) {
        SCOPED_TRACE(std::string(c.journal) + (c.enabled ? " enabled" : " disabled"));
        auto config = sqlite_config();
        if (*c.journal)
            config.add_value("database.journal_mode", c.journal);
        auto manager = make_manager(config);
        VDb::Handler* h = manager->create_handler("locks", std::nullopt);
        ASSERT_NE(h, nullptr);
        h->locking_enabled = c.enabled;

        // Whether another thread's lock waits while this one writes. A thread that is not held
        // may still be slow to run on a loaded machine, so that case waits for it to finish.
        auto blocked_while_writing = [&](auto lock, auto unlock, bool expect_blocked) {
            std::atomic<bool> done{false};
            h->lock_for_writing();
            // The other thread takes and releases its lock itself, and sets the flag only once it
            // has the lock, so an unset flag means that it is still waiting or has not yet run.
            std::thread other([&] {
                lock();
                done = true;
                unlock();
            });
            // When a wait is expected the loop runs for the full 100 ms, 20 rounds of 5 ms;
            // otherwise 10 seconds is just a ceiling and the loop ends as soon as the flag is set.
            const int limit_ms = expect_blocked ? 100 : 10000;
            for (int waited = 0; waited < limit_ms && !done; waited += 5)
                QThread::msleep(5);
            // The flag must be read before the write lock is released, because afterwards the
            // other thread gets through and would look as if it had never waited. Joining before
            // the release would deadlock.
            const bool blocked = !done;
            h->unlock_for_writing();
            other.join();
            return blocked;
        };
        EXPECT_EQ(blocked_while_writing([&] { h->lock_for_reading(); }, [&] { h->unlock_for_reading(); },
                                        c.readers_wait_for_writer),
                  c.readers_wait_for_writer);
        EXPECT_EQ(blocked_while_writing([&] { h->lock_for_writing(); }, [&] { h->unlock_for_writing(); },
                                        c.writers_exclude_each_other),
                  c.writers_exclude_each_other);
    }
}

TEST_F(VdbConfig, PoolKeepsEntriesInUseAndWarnsOnUnknownNames)
{
    const auto config = sqlite_config();
    auto manager = make_manager(config);
    VDb::Handler* h = manager->create_handler("pool", std::nullopt);
    ASSERT_NE(h, nullptr);

    VDb::Connection a = h->connection("main");
    VDb::Connection b = h->connection("main");
    // A second request for the same name in the same thread shares the live connection instead of
    // opening another.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_TRUE(log.contains("Re-using existing DB connection"));
    // The name is copied because it is still needed after the handles have been given up.
    const QString name = a->name();

    // Removing takes over this handle and leaves it empty, but b still refers to the connection,
    // so both the pool entry and Qt's connection must stay.
    h->remove_connection(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_TRUE(log.contains(fmt::format("DB connection {} is still in use", name.toStdString())));
    EXPECT_TRUE(QSqlDatabase::contains(name));

    manager->remove_pooled_connection("VDb_nosuch");
    EXPECT_TRUE(log.contains("DB connection VDb_nosuch does not exist"));

    // Released and requested again: the expired entry is replaced, Qt's connection reused.
    b.reset();
    log.clear();
    VDb::Connection c = h->connection("main");
    EXPECT_TRUE(log.contains(fmt::format("DB connection {} is expired", name.toStdString())));
    EXPECT_TRUE(log.contains(fmt::format("Re-using the existing QSqlDatabase object {}", name.toStdString())));

    // This time c is the last handle, so the connection really goes, and Qt no longer knows the
    // name.
    h->remove_connection(std::move(c));
    EXPECT_FALSE(QSqlDatabase::contains(name));

    VDb::Connection live = h->connection("live");
    // Clearing the pool does not close what is still held: the entry is reported, and the live
    // handle goes on working.
    manager->clear_pool();
    EXPECT_TRUE(log.contains(fmt::format("DB connection {} is still in use", live->name().toStdString())));
    VDb::Query(live).exec("SELECT 1"); // the handle keeps working
}

TEST_F(VdbConfig, FlaggedConnectionsReopenAndAbortTransactions)
{
    const auto config = sqlite_config();
    auto manager = make_manager(config);
    VDb::Handler* h = manager->create_handler("flag", std::nullopt);
    ASSERT_NE(h, nullptr);
    VDb::Connection idle = h->connection("idle");
    VDb::Connection busy = h->connection("busy");
    VDb::Query(busy).exec("CREATE TABLE t (n INTEGER)");
    // The table is created before the transaction starts, so it survives the rollback and can
    // still be queried at the end. The guard is declared after the connection and is therefore
    // destroyed before it.
    VDb::Connection::Transaction t(busy);
    VDb::Query(busy).exec("INSERT INTO t (n) VALUES (1)");

    // The flag reaches both connections of the handler. Each one deals with it at its next use:
    // the idle one closes and reopens, the one inside a transaction cannot be reopened without
    // losing work.
    h->set_connection_error(); // what a lost connection elsewhere does
    log.clear();
    VDb::Query(idle).exec("SELECT 1");
    EXPECT_TRUE(log.contains(fmt::format("DB connection {} closed due to connection error flag", idle->name().toStdString())));

    // Inside the transaction the statements go on; asking for the handle again aborts it.
    VDb::Query(busy).exec("INSERT INTO t (n) VALUES (2)");
    try {
        h->connection("busy");
        FAIL() << "no exception";
    } catch (const VDb::Exception& e) {
        EXPECT_STREQ(e.what(), "Connection was closed in the middle of a transaction");
    }
    EXPECT_FALSE(busy->in_transaction());
    // Until its owner ends it, the transaction runs nothing more: a statement would run outside it.
    EXPECT_THROW(VDb::Query(busy).exec("SELECT COUNT(*) FROM t"), VDb::ConnectionLost);
    // Ending the transaction clears the aborted state, and the next query may open the connection
    // again. COUNT(*) yields one row even for an empty table, so next() shows only that the query
    // ran.
    busy->rollback(busy);
    EXPECT_EQ(VDb::Query(busy).exec("SELECT COUNT(*) FROM t").next(), true); // reopened
}

TEST_F(VdbConfig, QueryWithoutHandlerIsRefused)
{
    const auto config = sqlite_config();
    auto manager = make_manager(config);
    // Built straight from a Qt database, this connection belongs to no handler. Named statements
    // live in the handler, so there is nowhere to look them up, while plain SQL still runs.
    VDb::Connection bare(*manager, QSqlDatabase::addDatabase("QSQLITE", unique_name("bare")));
    bare->database().setDatabaseName(":memory:");
    VDb::Query q(bare);
    q.exec("SELECT 1"); // SQL text needs no handler
    // The unary plus turns each lambda into a plain function pointer; without it the two would
    // have different types and could not share one list.
    for (auto op : {+[](VDb::Query& query) { query.prepare_named_query("x"); },
                    +[](VDb::Query& query) { query.exec_named_query("x"); }}) {
        try {
            op(q);
            FAIL() << "no exception";
        } catch (const VDb::Exception& e) {
            EXPECT_STREQ(e.what(), "Database connection is not opened");
        }
    }
}

TEST(VdbException, CarriesTheDatabaseErrorAndIsAVException)
{
    // The first text is the driver's and the second the database's. The exception's message is
    // text(), which joins both, while driver_text() returns the first alone.
    const QSqlError error("MySQL server has gone away", "QMYSQL: Unable to execute query",
                          QSqlError::StatementError, "2006");
    try {
        // Catching by the base class shows that general VException handlers see database errors
        // too; the cast then recovers the details. Without a location, text() is empty and code()
        // is 0.
        throw VDb::Exception(error);
    } catch (const VException& base) {
        EXPECT_EQ(std::string(base.what()), error.text().toStdString());
        const auto* e = dynamic_cast<const VDb::Exception*>(&base);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->native_error_code(), "2006");
        EXPECT_EQ(e->error_type(), int(QSqlError::StatementError));
        EXPECT_EQ(e->driver_text(), "MySQL server has gone away");
        EXPECT_EQ(e->text(), "");
        EXPECT_EQ(e->code(), 0);
    }
    const VDb::Exception located(error, "file.cpp", 42);
    EXPECT_EQ(located.text(), "file.cpp");
    EXPECT_EQ(located.code(), 42);

    const VDb::Exception plain(std::string("No SQL statement with the name 'x'"));
    EXPECT_STREQ(plain.what(), "No SQL statement with the name 'x'");
    // An exception made from a message alone carries no database error, and 0 is the value of
    // QSqlError::NoError.
    EXPECT_EQ(plain.error_type(), 0);
    EXPECT_TRUE(plain.native_error_code().isEmpty());
    EXPECT_TRUE(plain.driver_text().isEmpty());
}

TEST(VdbQueryBuilder, WritesPlaceholdersAndKeepsValues)
{
    VDb::QueryBuilder b("WHERE");
    // The leading word appears only once there is a condition, so an empty builder can be appended
    // to a statement without leaving a bare WHERE.
    EXPECT_EQ(b.filter(), "");
    // Calling and_() before the first condition adds nothing, so callers need not treat the first
    // one differently.
    b.and_().lt("i.id", 10);
    b.and_().like("rule_name", "%x%");
    // A list gets one placeholder per element, here 2 and 3, so the next condition goes on with 4.
    b.and_().in("severity", {-1, 0});
    b.and_().ge("t", 5).and_().le("t", 9);
    EXPECT_EQ(b.filter(), "WHERE i.id < :vdbqbld_0 AND rule_name LIKE :vdbqbld_1 AND severity IN "
                          "(:vdbqbld_2,:vdbqbld_3) AND t >= :vdbqbld_4 AND t <= :vdbqbld_5");
    // The position of a value equals the number in its placeholder: the 5 at index 4 belongs to
    // :vdbqbld_4. Binding relies on this order.
    EXPECT_EQ(b.values(), (QList<QVariant>{10, "%x%", -1, 0, 5, 9}));
    // Numbering starts at 0 in each builder, so the filters of two builders would clash if they
    // were joined in one statement.
    EXPECT_EQ(VDb::QueryBuilder().lt("a", 1).filter(), "a < :vdbqbld_0");
}

} // namespace
