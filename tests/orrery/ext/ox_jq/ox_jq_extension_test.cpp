// The plug-in entry: its hooks in order with the process's database manager, and the starts that
// must fail (another plug-in API, a bad directive, a SQLite file moved from the obsolete path).

#include "../kite_db/kite_db_application.h"
#include "jq_session_support.h"
#include "jq_test_support.h"

#include <iappconfig.h>
#include <ijobqueue.h>
#include <ox_jq_main.h>

#include <sstream>

using namespace jqtest;

namespace {

class AppConfig : public VornPHPX::IAppConfig
{
public:
    explicit AppConfig(const VornPHPX::ConfigFile& config) : m_config(config) {}
    const QString& applicationName() const override { return m_name; }
    const VornPHPX::ConfigFile& configFile() const override { return m_config; }

private:
    QString m_name = QStringLiteral("orreryd");
    const VornPHPX::ConfigFile& m_config;
};

class JqExtension : public ::testing::Test
{
protected:
    QTemporaryDir tmp;
    vdbtest::LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    kitetest::Application app;
    Neighbours neighbours;

    void SetUp() override
    {
        ensure_app();
        neighbours.register_with(app);
        config.add_value("database.type", "sqlite");
        config.add_value("database.path", tmp.path());
        ASSERT_TRUE(VDb::Manager::init(config, vdbtest::unique_name("X"), nullptr)) << log.all();
    }

    void TearDown() override { VDb::Manager::done(); }

    bool parse(JQ::Extension& ext)
    {
        AppConfig app_config(config);
        return ext.parseArgs(0, nullptr, &app_config);
    }
};

TEST_F(JqExtension, HooksInOrder)
{
    config.add_value("jobqueue.database_prefix", "jq");
    {
        JQ::Extension ext;
        EXPECT_TRUE(log.contains("Orrery Job Queue extension created"));
        EXPECT_EQ(ext.apiVersion(), "20260313");
        EXPECT_EQ(ext.name(), "Orrery Job Queue");
        ASSERT_TRUE(parse(ext));
        std::ostringstream usage, conf;
        ext.printUsage(usage);
        ext.printConfig(conf);
        EXPECT_EQ(usage.str(), "");
        EXPECT_EQ(conf.str().substr(0, 44), "orreryd.jobqueue.database_prefix='jq'\norrery");

        ASSERT_TRUE(ext.init(&app)) << log.all();
        const VDb::Handler* handler = VDb::Manager::instance()->handler(QStringLiteral("jobqueue"));
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler->prefix(), "jq");
        QObject* jobs = app.getInterface("IJobQueue");
        ASSERT_NE(jobs, nullptr);
        EXPECT_NE(jobs->qt_metacast(VornPHPX_IJobQueue_iid), nullptr);
        EXPECT_TRUE(log.contains("Orrery Job Queue initialized"));
        ASSERT_TRUE(ext.postInit(&app));
        ext.preFinalize(&app);
        ext.finalize(&app);
        EXPECT_EQ(app.getInterface("IJobQueue"), nullptr);
        EXPECT_TRUE(log.contains("Orrery Job Queue finalized"));
        EXPECT_NE(ext.qt_metacast(VornPHPX_IExtension_iid), nullptr);
        EXPECT_NE(ext.qt_metacast("JQ::Extension"), nullptr);
    }
    EXPECT_TRUE(log.contains("Orrery Job Queue extension destroyed"));
}

TEST_F(JqExtension, StartsThatFail)
{
    for (const char* version : {"2026031", "202603130", "20260314"}) {
        // Another plug-in API: nothing is created, and finalize only logs.
        kitetest::Application other;
        other.version = version;
        JQ::Extension ext;
        ASSERT_TRUE(parse(ext));
        log.clear();
        EXPECT_FALSE(ext.init(&other));
        EXPECT_TRUE(log.contains(std::string("Requested API version ") + version + ", but we implement 20260313"));
        EXPECT_EQ(VDb::Manager::instance()->handler(QStringLiteral("jobqueue")), nullptr);
        ext.finalize(&other);
        EXPECT_TRUE(log.contains("Orrery Job Queue finalized"));
    }
    {
        // The SQLite file is not where the obsolete directive says it was.
        config.add_value("jobqueue.database_path", tmp.filePath("old/jobqueue.db"));
        JQ::Extension ext;
        ASSERT_TRUE(parse(ext));
        EXPECT_FALSE(ext.init(&app));
        EXPECT_TRUE(log.contains("directive is obsolete and no more in use"));
        EXPECT_EQ(app.getInterface("IJobQueue"), nullptr);
        ext.finalize(&app);
    }
    {
        config.add_value("jobqueue.job_retry_delay_cap", "0");
        JQ::Extension ext;
        EXPECT_FALSE(parse(ext));
        EXPECT_TRUE(log.contains("Invalid value '0' for the directive 'jobqueue.job_retry_delay_cap': an integer from "
                                 "1 to 2147483 is expected"));
    }
}

} // namespace
