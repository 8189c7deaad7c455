// The plug-in entry: directives, the start and stop order with the process's database manager,
// and start-ups that must fail.

#include "kite_db_test_support.h"
#include "kite_neighbours.h"

#include <iappconfig.h>
#include <kite_db_main.h>

#include <sstream>

using namespace kitetest;

namespace {

class AppConfig : public VornPHPX::IAppConfig
{
public:
    explicit AppConfig(VornPHPX::ConfigFile& config) : m_config(config) {}
    const QString& applicationName() const override { return m_name; }
    const VornPHPX::ConfigFile& configFile() const override { return m_config; }

private:
    QString m_name = QStringLiteral("orreryd");
    VornPHPX::ConfigFile& m_config;
};

class KiteExtension : public ::testing::Test
{
protected:
    QTemporaryDir tmp;
    vdbtest::LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    Application app;

    void SetUp() override
    {
        ensure_app();
        config.add_value("database.type", "sqlite");
        config.add_value("database.path", tmp.path());
        ASSERT_TRUE(VDb::Manager::init(config, vdbtest::unique_name("X"), nullptr)) << log.all();
    }

    void TearDown() override { VDb::Manager::done(); }

    bool parse(KiteDB::Extension& ext)
    {
        AppConfig app_config(config);
        return ext.parseArgs(0, nullptr, &app_config);
    }
};

TEST_F(KiteExtension, StartsRegistersTheIdsAndStopsInOrder)
{
    PhpReal php;
    KiteReal kite;
    UserManager users;
    SessionManager sessions;
    app.registerInterface("IPhpReal", &php);
    app.registerInterface("IKiteReal", &kite);
    app.registerInterface("IUserManager", &users);
    app.registerInterface("ISession", &sessions);
    KiteDB::Extension ext;
    ASSERT_TRUE(parse(ext));
    std::ostringstream usage, conf;
    ext.printUsage(usage);
    ext.printConfig(conf);
    EXPECT_EQ(usage.str(), "");
    EXPECT_EQ(conf.str(), "orreryd.kite_db.database_prefix='kite'\norreryd.kite_db.cleanup_frequency=10\n"
                          "orreryd.kite_db.history_time=7\norreryd.kite_db.history_requests=10000\n"
                          "orreryd.kite_db.max_request_data_size=16\norreryd.kite_db.max_pending_size=128\n");

    ASSERT_TRUE(ext.init(&app)) << log.all();
    EXPECT_NE(app.getInterface("IPhpRequest"), nullptr);
    EXPECT_TRUE(log.contains("Kite database cleanup"));
    EXPECT_TRUE(log.contains("Kite Historical Data initialised"));
    ASSERT_TRUE(ext.postInit(&app));
    EXPECT_EQ(sessions.name, QStringLiteral("kiteh"));
    ext.preFinalize(&app);
    EXPECT_TRUE(sessions.name.isEmpty());
    ext.finalize(&app);
    EXPECT_EQ(app.getInterface("IPhpRequest"), nullptr);
    EXPECT_TRUE(log.contains("Kite Historical Data finalised"));
}

TEST_F(KiteExtension, StartsThatFail)
{
    {
        // Another plug-in API version: nothing is created.
        Application old;
        old.version = "20250101";
        KiteDB::Extension ext;
        ASSERT_TRUE(parse(ext));
        EXPECT_FALSE(ext.init(&old));
        EXPECT_EQ(VDb::Manager::instance()->handler(QStringLiteral("k_ite")), nullptr);
        ext.finalize(&old);
    }
    {
        // The node link's feeds are missing: postInit fails after the ids were registered.
        UserManager users;
        SessionManager sessions;
        app.registerInterface("IUserManager", &users);
        app.registerInterface("ISession", &sessions);
        KiteDB::Extension ext;
        ASSERT_TRUE(parse(ext));
        ASSERT_TRUE(ext.init(&app));
        EXPECT_FALSE(ext.postInit(&app));
        EXPECT_TRUE(log.contains("No IKiteReal interface"));
        ext.preFinalize(&app);
        ext.finalize(&app);
        app.unregisterInterface("ISession", &sessions);
        app.unregisterInterface("IUserManager", &users);
    }
    {
        // A bad integer directive stops parseArgs.
        config.add_value("kite_db.history_requests", "many");
        KiteDB::Extension ext;
        EXPECT_FALSE(parse(ext));
        EXPECT_TRUE(log.contains("Invalid value 'many' for the directive 'kite_db.history_requests'"));
    }
}

// A start that fails once the counter was set up leaves the stored counter as it was, and a
// counter of 0 that an earlier run left behind is repaired by the next start.
TEST_F(KiteExtension, AFailedStartLeavesTheCounterForTheNext)
{
    PhpReal php;
    KiteReal kite;
    UserManager users;
    SessionManager sessions;
    app.registerInterface("IPhpReal", &php);
    app.registerInterface("IKiteReal", &kite);
    app.registerInterface("IUserManager", &users);
    app.registerInterface("ISession", &sessions);
    const auto sql = [](const QString& text) {
        VDb::Connection c = VDb::Manager::instance()->handler(QStringLiteral("k_ite"))->connection(QString());
        VDb::Query q(c);
        q.exec(text);
        return q.next() ? q.value(0) : QVariant();
    };
    // Each start with a manager of its own, as a daemon's restart has; the last one's handler
    // serves the reads in between.
    const auto start = [&] {
        VDb::Manager::done();
        EXPECT_TRUE(VDb::Manager::init(config, vdbtest::unique_name("X"), nullptr));
        KiteDB::Extension ext;
        EXPECT_TRUE(parse(ext));
        // The first block of ids is reserved in postInit, once the other stores can be asked.
        const bool started = ext.init(&app) && ext.postInit(&app);
        ext.preFinalize(&app);
        ext.finalize(&app);
        return started;
    };
    ASSERT_TRUE(start()) << log.all();
    const uint stored = sql(QStringLiteral("SELECT request_id FROM kite_request_id WHERE id=1")).toUInt();
    ASSERT_GT(stored, 0u);

    // The reservation of the first block is refused: the start fails after the counter was read.
    log.clear();
    sql(QStringLiteral("CREATE TRIGGER refuse_ids BEFORE UPDATE ON kite_request_id WHEN NEW.request_id > 0 "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_FALSE(start());
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to store next request ID value: %1/k_ite.db: refused").arg(tmp.path()).toStdString()))
        << log.all();
    sql(QStringLiteral("DROP TRIGGER refuse_ids"));
    EXPECT_EQ(sql(QStringLiteral("SELECT request_id FROM kite_request_id WHERE id=1")).toUInt(), stored);
    ASSERT_TRUE(start()) << log.all();

    sql(QStringLiteral("UPDATE kite_request_id SET request_id=0 WHERE id=1"));
    ASSERT_TRUE(start()) << log.all();
    EXPECT_GT(sql(QStringLiteral("SELECT request_id FROM kite_request_id WHERE id=1")).toUInt(), 0u);
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM kite_request_id")).toInt(), 1);
    app.unregisterInterface("ISession", &sessions);
    app.unregisterInterface("IUserManager", &users);
    app.unregisterInterface("IKiteReal", &kite);
    app.unregisterInterface("IPhpReal", &php);
}

} // namespace
