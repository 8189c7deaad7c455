// The plug-in entry: the directives, the life-cycle hooks with the process's database manager and
// its neighbours, and the loadable module itself.

#include "../ox_conf/conf_neighbours.h"
#include "../ox_sock/app_config_stub.h"
#include "../test_plugins/feed_objects.h"
#include "../test_plugins/memory_config.h"
#include "monitor_test_support.h"

#include <ox_monitor_main.h>

#include <imonitor.h>

#include <QPluginLoader>

#include <sstream>

using namespace montest;
using TransportTest::AppConfig;

namespace {

// Stands in for a host of another API version: the one override differs from the 20260313 that the
// plug-in implements, and that alone has to make init() refuse.
class OldApplication : public conftest::Application
{
public:
    std::string apiVersion() const override { return "20250101"; }
};

// print_config() writes to any stream, so a string stream lets the tests compare the complete
// text, including the order of the directives and the quotes around strings.
std::string printed(const Monitor::Args& args)
{
    std::ostringstream out;
    args.print_config(out);
    return out.str();
}

TEST(MonitorArgs, DirectivesAreReadCheckedAndPrinted)
{
    vdbtest::LogCapture log;
    Monitor::Args defaults;
    // An application without a single directive: load() has to succeed and leave the defaults,
    // since none of the directives is mandatory.
    AppConfig none({});
    ASSERT_TRUE(defaults.load(&none));
    EXPECT_EQ(printed(defaults), "orreryd.monitor.database_prefix='monitor'\n"
                                 "orreryd.monitor.cleanup_frequency=10\n"
                                 "orreryd.monitor.history_time=30\n"
                                 "orreryd.monitor.aggregate_events=no\n"
                                 "orreryd.monitor.aggregate_ttl=300\n"
                                 "orreryd.monitor.url_action_ca_file=''\n"
                                 "orreryd.monitor.url_action_timeout=30\n"
                                 "orreryd.monitor.max_pending_size=64\n");

    Monitor::Args args;
    // Zero is a legal value for the frequency and the history time, while 3600 is the upper limit
    // of aggregate_ttl. The obsolete database_path is still read into its field but is not
    // printed, so it is checked separately below.
    AppConfig all({"monitor.database_prefix=mon", "monitor.cleanup_frequency=0", "monitor.history_time=0",
                   "monitor.aggregate_events=yes", "monitor.aggregate_ttl=3600", "monitor.database_path=/old/m.db",
                   "monitor.url_action_ca_file=/etc/ssl/private-ca.pem", "monitor.url_action_timeout=5",
                   "monitor.max_pending_size=8"});
    ASSERT_TRUE(args.load(&all));
    EXPECT_EQ(printed(args), "orreryd.monitor.database_prefix='mon'\n"
                             "orreryd.monitor.cleanup_frequency=0\n"
                             "orreryd.monitor.history_time=0\n"
                             "orreryd.monitor.aggregate_events=yes\n"
                             "orreryd.monitor.aggregate_ttl=3600\n"
                             "orreryd.monitor.url_action_ca_file='/etc/ssl/private-ca.pem'\n"
                             "orreryd.monitor.url_action_timeout=5\n"
                             "orreryd.monitor.max_pending_size=8\n");
    EXPECT_EQ(args.database_path, "/old/m.db");
    EXPECT_TRUE(log.contains("The 'orreryd.monitor.database_path' directive is obsolete and should be removed"));

    // The error decides both checks: load() must return false exactly when it is set, and its text
    // must then be found in the log.
    struct Case {
        QStringList directives;
        const char* error; // nullptr: accepted
    };
    // The numbers sit on both sides of each limit. For max_pending_size, 1 to 65536 is legal:
    // 65536 passes, while 0 and 65537 are refused with the range in the message.
    const Case cases[] = {
        {{"monitor.aggregate_ttl=1"}, nullptr},
        {{"monitor.aggregate_ttl=0"}, "Invalid value '0' for the directive 'monitor.aggregate_ttl': an integer from 1 to 3600 is expected"},
        {{"monitor.aggregate_ttl=3601"}, "Invalid value '3601' for the directive 'monitor.aggregate_ttl': an integer from 1 to 3600 is expected"},
        {{"monitor.history_time=-2"}, "Invalid value '-2' for the directive 'monitor.history_time': an integer from 0 to 2147483647 is expected"},
        {{"monitor.url_action_timeout=3600"}, nullptr},
        {{"monitor.url_action_timeout=0"}, "Invalid value '0' for the directive 'monitor.url_action_timeout': an integer from 1 to 3600 is expected"},
        {{"monitor.max_pending_size=65536"}, nullptr},
        {{"monitor.max_pending_size=0"}, "Invalid value '0' for the directive 'monitor.max_pending_size': an integer from 1 to 65536 is expected"},
        {{"monitor.max_pending_size=65537"}, "Invalid value '65537' for the directive 'monitor.max_pending_size': an integer from 1 to 65536 is expected"},
        {{"monitor.aggregate_events=maybe"}, "monitor.aggregate_events"},
        // The frequency is read first: its error wins.
        {{"monitor.cleanup_frequency=-1", "monitor.history_time=-1"},
         "Invalid value '-1' for the directive 'monitor.cleanup_frequency': an integer from 0 to 2147483647 is "
         "expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directives.join(' ').toStdString());
        // One capture serves the whole loop, so a message left by an earlier case could satisfy
        // the check of a later one.
        log.clear();
        Monitor::Args checked;
        AppConfig config(c.directives);
        EXPECT_EQ(checked.load(&config), c.error == nullptr);
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error)) << log.all();
        }
    }
    // Values read before the failing directive stay.
    Monitor::Args partly;
    // The bad aggregate_ttl comes after two good values. A false return therefore does not mean
    // untouched arguments: the frequency is 5 by then, not the default 10.
    AppConfig late({"monitor.database_prefix=kept", "monitor.cleanup_frequency=5", "monitor.aggregate_ttl=0"});
    EXPECT_FALSE(partly.load(&late));
    EXPECT_EQ(partly.database_prefix, "kept");
    EXPECT_EQ(partly.cleanup_frequency, 5);
}

// Gives each test a process-wide database manager on SQLite files in a temporary directory, and an
// application stub that knows five neighbours by interface name. TearDown() runs before the
// members are destroyed, so the manager is shut down while the directory still exists; tmp is
// declared first and therefore goes last.
class MonitorExtension : public ::testing::Test
{
protected:
    QTemporaryDir tmp;
    vdbtest::LogCapture log;
    VornPHPX::ConfigFile db_config{QString(), QString()};
    conftest::Application app;
    conftest::UserManager users;
    conftest::SessionManager sessions;
    TestPlugins::MemoryConfig store_config;
    TestPlugins::PhpFeed php;
    TestPlugins::MonitorFeed feed;

    void SetUp() override
    {
        vdbtest::ensure_app();
        // The engine's directives have to be in db_config before the manager is initialised from
        // it. If that fails, the fatal assertion skips the test body, but TearDown() still runs.
        vdbtest::add_engine_directives(db_config, Type::Sqlite, tmp.path());
        ASSERT_TRUE(VDb::Manager::init(db_config, vdbtest::unique_name("X"), nullptr)) << log.all();
        // The application gets plain addresses of fixture members. They outlive each Extension,
        // which the tests create in inner scopes and destroy before the fixture goes.
        app.registerInterface("IConfig", &store_config);
        app.registerInterface("IPhpReal", &php);
        app.registerInterface("IMonitorReal", &feed);
        app.registerInterface("IUserManager", &users);
        app.registerInterface("ISession", &sessions);
    }

    void TearDown() override { VDb::Manager::done(); }

    // The command line is empty, so the directives are the only input. The config is a local that
    // dies on return: parseArgs() has to take its values out of it and must not keep the pointer
    // for init().
    static bool parse(Monitor::Extension& ext, const QStringList& directives = {})
    {
        AppConfig config(directives);
        return ext.parseArgs(0, nullptr, &config);
    }
};

TEST_F(MonitorExtension, FullCycleRegistersIMonitorBetweenInitAndFinalize)
{
    {
        // The extension lives in an inner scope because its destructor writes the last of the four
        // log lines checked below.
        Monitor::Extension ext;
        ASSERT_TRUE(parse(ext));
        ASSERT_TRUE(ext.init(&app)) << log.all();
        // The database file and the IMonitor interface must both be there after init(), before
        // postInit() has run.
        EXPECT_TRUE(QFileInfo::exists(tmp.filePath("monitor.db")));
        EXPECT_NE(qobject_cast<VornPHPX::IMonitor*>(app.getInterface("IMonitor")), nullptr);
        ASSERT_TRUE(ext.postInit(&app)) << log.all();
        ext.preFinalize(&app);
        ext.finalize(&app);
        // finalize() takes the interface back, so a neighbour that asks later gets null and not a
        // pointer to an object about to be destroyed.
        EXPECT_EQ(app.getInterface("IMonitor"), nullptr);
    }
    for (const char* line : {"Orrery Monitoring Event Queue extension created", "Orrery Monitoring Event Queue initialised",
                             "Orrery Monitoring Event Queue finalised", "Orrery Monitoring Event Queue extension destroyed"})
        EXPECT_TRUE(log.contains(line)) << line;
}

// The three blocks share one fixture, so the manager is shut down and initialised again between
// them. Without that, the last block could find the "monitor" handler of an earlier one and its
// null check would mean nothing.
TEST_F(MonitorExtension, ObsoleteDatabasePathAndOtherApiVersions)
{
    // Naming the file the handler opens anyway only warns.
    {
        Monitor::Extension ext;
        ASSERT_TRUE(parse(ext, {"monitor.database_path=" + tmp.filePath("monitor.db")}));
        EXPECT_TRUE(ext.init(&app)) << log.all();
        ext.finalize(&app);
    }
    VDb::Manager::done();
    ASSERT_TRUE(VDb::Manager::init(db_config, vdbtest::unique_name("X"), nullptr));
    {
        Monitor::Extension ext;
        // The test never creates old/mon.db: the path alone, differing from the file the handler
        // opens, makes init() fail, and the message tells the administrator which file to move
        // where.
        ASSERT_TRUE(parse(ext, {"monitor.database_path=" + tmp.filePath("old/mon.db")}));
        EXPECT_FALSE(ext.init(&app));
        EXPECT_TRUE(log.contains("SQLite database has been moved or renamed. Move or rename the SQLite database\n'" +
                                 tmp.filePath("old/mon.db").toStdString() + "' to '" +
                                 tmp.filePath("monitor.db").toStdString() + "'"));
        EXPECT_EQ(app.getInterface("IMonitor"), nullptr);
        // finalize() is also called after a failed init() and has to cope with an extension that
        // registered nothing.
        ext.finalize(&app);
    }
    VDb::Manager::done();
    ASSERT_TRUE(VDb::Manager::init(db_config, vdbtest::unique_name("X"), nullptr));
    {
        // Refused before any database work: no handler is created.
        Monitor::Extension ext;
        ASSERT_TRUE(parse(ext));
        OldApplication old;
        EXPECT_FALSE(ext.init(&old));
        EXPECT_TRUE(log.contains("Requested API version 20250101, but we implement 20260313"));
        EXPECT_EQ(VDb::Manager::instance()->handler("monitor"), nullptr);
        ext.finalize(&old);
    }
}

TEST_F(MonitorExtension, ModuleAnswersTheExtensionInterface)
{
    // The module is taken from the build tree. If the variable is unset, the path starts at /lib,
    // the instance is null and the assertion prints the loader's error.
    QPluginLoader loader(qEnvironmentVariable("ORRERY_BUILD_DIR") + "/lib/orrery/extensions/ox_monitor.so");
    QObject* object = loader.instance();
    ASSERT_NE(object, nullptr) << loader.errorString().toStdString();
    // The loader reads this metadata from the module itself. It holds the class name without its
    // namespace, which is why the qualified name is checked through qt_metacast() at the end.
    EXPECT_EQ(loader.metaData().value("IID").toString(), ORRERY_IID_PREFIX "Orrery.Monitor");
    EXPECT_EQ(loader.metaData().value("className").toString(), "Extension");
    // The cast goes by the interface's identifier string, so it works on an object whose class
    // this test does not know.
    auto* ext = qobject_cast<VornPHPX::IExtension*>(object);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->apiVersion(), "20260313");
    EXPECT_EQ(ext->name(), "Orrery Monitoring Event Queue");
    EXPECT_NE(object->qt_metacast("Monitor::Extension"), nullptr);
}

} // namespace
