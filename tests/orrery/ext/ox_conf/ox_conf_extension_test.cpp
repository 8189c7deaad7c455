// The plug-in entry: directives, the life-cycle hooks with the database manager of the process,
// and the loadable module itself.

#include "conf_neighbours.h"
#include "conf_test_support.h"

#include <iappconfig.h>
#include <ox_conf_main.h>

#include <QPluginLoader>

#include <sstream>

using namespace conftest;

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

class OldApplication : public Application
{
public:
    std::string apiVersion() const override { return "20250101"; }
};

class ConfExtension : public ::testing::Test
{
protected:
    QTemporaryDir tmp;
    vdbtest::LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    Application app;
    UserManager users;
    SessionManager sessions;

    void SetUp() override
    {
        ensure_app();
        config.add_value("database.type", "sqlite");
        config.add_value("database.path", tmp.path());
        app.registerInterface("IUserManager", &users);
        app.registerInterface("ISession", &sessions);
    }

    void TearDown() override { VDb::Manager::done(); }

    void start_manager() { ASSERT_TRUE(VDb::Manager::init(config, vdbtest::unique_name("X"), nullptr)) << log.all(); }

    bool parse(Conf::Extension& ext)
    {
        AppConfig app_config(config);
        return ext.parseArgs(0, nullptr, &app_config);
    }
};

TEST_F(ConfExtension, FullCycleRegistersStoreAndNamespace)
{
    Conf::Extension ext;
    ASSERT_TRUE(parse(ext));
    std::ostringstream out;
    ext.printConfig(out);
    EXPECT_EQ(out.str(), "orreryd.conf.database_prefix='conf'\n");

    start_manager();
    ASSERT_TRUE(ext.init(&app)) << log.all();
    auto* store = qobject_cast<VornPHPX::IConfig*>(app.getInterface("IConfig"));
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(QFileInfo::exists(tmp.filePath("conf.db")));

    ASSERT_TRUE(ext.postInit(&app));
    EXPECT_TRUE(log.contains("No IVornRPC interface, config RPC service will not be available"));
    ASSERT_EQ(sessions.name, "conf");
    VornPHPX::Session session;
    session->user = VornPHPX::Auth::User();
    const auto reply = sessions.handler(session, "set",
                                        QJsonObject{{"id", 1}, {"params", QJsonObject{{"ns", "a"}, {"key", "b"}, {"value", 1}}}});
    EXPECT_EQ(reply->value("result").toObject().value("cid").toInt(), 1);
    EXPECT_EQ(store->getValue("a", "b"), QVariant(1));

    ext.preFinalize(&app);
    EXPECT_TRUE(sessions.name.isEmpty());
    ext.finalize(&app);
    EXPECT_EQ(app.getInterface("IConfig"), nullptr);
    EXPECT_TRUE(log.contains("Orrery IConfig implementation destroyed"));
}

TEST_F(ConfExtension, ObsoleteDatabasePath)
{
    // Naming the file the handler opens anyway only warns.
    config.add_value("conf.database_path", tmp.filePath("conf.db"));
    {
        Conf::Extension ext;
        ASSERT_TRUE(parse(ext));
        EXPECT_TRUE(log.contains("The 'orreryd.conf.database_path' directive is obsolete and should be removed"));
        start_manager();
        EXPECT_TRUE(ext.init(&app)) << log.all();
        ext.finalize(&app);
    }
    VDb::Manager::done();

    // Another file: the database was moved, and the start fails.
    config.add_value("conf.database_path", tmp.filePath("old/config.db"));
    Conf::Extension ext;
    ASSERT_TRUE(parse(ext));
    start_manager();
    EXPECT_FALSE(ext.init(&app));
    EXPECT_TRUE(log.contains("SQLite database has been moved or renamed. Move or rename the SQLite database\n'" +
                             tmp.filePath("old/config.db").toStdString() + "' to '" +
                             tmp.filePath("conf.db").toStdString() + "'"));
    EXPECT_EQ(app.getInterface("IConfig"), nullptr);
    ext.finalize(&app);
}

TEST_F(ConfExtension, RefusesOtherApiVersionsAndMissingNeighbours)
{
    Conf::Extension ext;
    ASSERT_TRUE(parse(ext));
    start_manager();
    OldApplication old;
    EXPECT_FALSE(ext.init(&old));
    EXPECT_TRUE(log.contains("Requested API version 20250101, but we implement 20260313"));
    ext.finalize(&old);

    // Without the session plug-in the namespace cannot be set up.
    Conf::Extension second;
    ASSERT_TRUE(parse(second));
    Application bare;
    VDb::Manager::done();
    start_manager();
    ASSERT_TRUE(second.init(&bare));
    EXPECT_FALSE(second.postInit(&bare));
    EXPECT_TRUE(log.contains("No IUserManager interface"));
    second.preFinalize(&bare);
    second.finalize(&bare);
}

TEST_F(ConfExtension, ModuleAnswersTheExtensionInterface)
{
    QPluginLoader loader(qEnvironmentVariable("ORRERY_BUILD_DIR") + "/lib/orrery/extensions/ox_conf.so");
    QObject* object = loader.instance();
    ASSERT_NE(object, nullptr) << loader.errorString().toStdString();
    EXPECT_EQ(loader.metaData().value("IID").toString(), ORRERY_IID_PREFIX "Orrery.Config");
    auto* ext = qobject_cast<VornPHPX::IExtension*>(object);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->apiVersion(), ORRERY_PLUGIN_API_VERSION);
    EXPECT_EQ(ext->name(), "Orrery Config");
    EXPECT_NE(object->qt_metacast("Conf::Extension"), nullptr);
}

} // namespace
