#pragma once
// Test harness of the session plug-in: a stand-in application registry, the database of one
// engine (SQLite in a temporary directory, or the test servers' PostgreSQL and MariaDB), API
// clients that record what they are sent, a log capture and a hand-driven clock.

#include <iapplication.h>
#include <iconfig.h>
#include <isession.h>
#include <ox_session.h>
#include <vconfigfile.h>
#include <vdb.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSqlDatabase>
#include <QStringList>
#include <QTemporaryDir>

#include <VLogger.h>
#include <VTime.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Session {
class Args;
class Manager;
class UserManager;
} // namespace Session

namespace OxSessTest {

// A registry of named interfaces, as the daemon keeps it.
class FakeApp : public VornPHPX::IApplication
{
    Q_OBJECT
public:
    bool isInitOnly() const override { return false; }
    bool isRunning() const override { return true; }
    std::string apiVersion() const override { return api; }
    void requestRestart() override {}
    bool registerInterface(const std::string& name, QObject* object) override;
    void unregisterInterface(const std::string& name, QObject* object) override;
    QObject* getInterface(const std::string& name) override;

    std::string api = ORRERY_PLUGIN_API_VERSION;
    std::map<std::string, QObject*> registry;
};

// Just enough of a configuration store for session.system_uuid.
class FakeConfig : public VornPHPX::IConfig
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IConfig)
public:
    QString systemUuid() override { return QStringLiteral("0b5d3f7e-2c41-4a57-9d0e-6f1a2b3c4d5e"); }
    ConfID_t confId() override { return 1; }
    std::optional<QStringList> namespaces() override { return QStringList(); }
    std::optional<QStringList> keys(const QString&) override { return QStringList(); }
    std::optional<QVariant> getValue(const QString&, const QString&) override { return std::nullopt; }
    std::optional<QByteArray> getJsonValue(const QString&, const QString&) override { return std::nullopt; }
    ConfID_t getValues(ValueCallback, const std::optional<QString>&, const std::optional<QString>&) override
    {
        return 1;
    }
    ConfID_t setValue(const QString&, const QString&, const QVariant&) override { return 0; }
    ConfID_t setJsonValue(const QString&, const QString&, const QByteArray&) override { return 0; }
    ConfID_t setValues(FillCallback) override { return 0; }
};

// One API connection: every text the session manager sends it, parsed.
class TestClient : public QObject
{
    Q_OBJECT
public:
    std::vector<QString> texts;
    // What each text was sent as, in the same order.
    std::vector<VornPHPX::ISession::Delivery> deliveries;
    bool accept = true;

    VornPHPX::ISession::Sender sender()
    {
        return [this](QObject& client, const QByteArray& json, VornPHPX::ISession::Delivery delivery) {
            EXPECT_EQ(&client, this);
            texts.push_back(QString::fromUtf8(json));
            deliveries.push_back(delivery);
            return accept;
        };
    }
    QJsonDocument last() const { return texts.empty() ? QJsonDocument() : QJsonDocument::fromJson(texts.back().toUtf8()); }
    QJsonObject lastObject() const { return last().object(); }
    // Everything received so far, then forgotten.
    std::vector<QJsonDocument> take();
};

// Collects log lines (all levels) while it lives.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    bool contains(const std::string& needle) const;
    std::vector<std::string> lines() const;
    void clear();

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Shared> m_shared;
    int m_old_level;
};

// A clock the test moves by hand.
struct ManualClock {
    VTime::Timestamp now{1'800'000'000, 0};
    std::function<VTime::Timestamp()> fn()
    {
        return [this] { return now; };
    }
    void advance_ms(int64_t ms) { now = now + VTime::Duration::fromMilliseconds(ms); }
};

enum class Engine { Sqlite, Psql, Mysql };
std::string engine_name(const testing::TestParamInfo<Engine>& info);
// Messages show the engine by its name, not its bytes.
void PrintTo(Engine engine, std::ostream* os);

// The process-wide database manager on one engine, published for the plug-in's classes; skips the
// test when the engine's server is not configured. Tables of PostgreSQL and MariaDB get a prefix of
// their own per test and are dropped afterwards.
class Database
{
public:
    explicit Database(Engine engine);
    ~Database();
    bool available() const { return m_available; }
    VDb::Type type() const;
    // The user database's table name for a suffix such as "users".
    QString table(const char* suffix) const;
    // A connection of its own for fixtures and checks, outside the database library.
    QSqlDatabase connection();
    // Runs SQL with {t} replaced by the user tables' prefix ("<prefix>_user").
    void exec(const QString& sql, const QVariantMap& binds = {});
    QVariant scalar(const QString& sql, const QVariantMap& binds = {});
    // Adds a local user with a legacy password value (the SHA-256 text itself) and returns its id.
    quint32 add_user(const QString& name, const std::optional<QString>& password, bool disabled = false);
    quint32 add_group(const QString& name, bool disabled = false);
    void add_member(quint32 user, quint32 group);
    void set_permissions(quint32 group, const QString& service, quint32 bits);
    // Drops the manager (and with it every handler) and makes a new one on the same database,
    // as a restart of the daemon does.
    void restart();

private:
    void drop_tables();
    bool open_manager();

    Engine m_engine;
    bool m_available = false;
    QTemporaryDir m_dir;
    QString m_global_prefix;
    std::unique_ptr<VornPHPX::ConfigFile> m_config;
};

// The plug-in's two objects wired as the extension wires them, on a database.
class Plugin
{
public:
    explicit Plugin(Session::Args& args);
    ~Plugin();
    bool start();
    void stop();

    FakeApp app;
    FakeConfig config;
    ManualClock clock;
    Session::Args& args;
    std::unique_ptr<Session::UserManager> users;
    std::unique_ptr<Session::Manager> sessions;
};

// Sends one message text and answers what came back to the client for it, logins included (their
// password checks are waited for).
std::vector<QJsonDocument> call(Session::Manager& manager, TestClient& client, const QString& text);
QJsonObject call_one(Session::Manager& manager, TestClient& client, const QString& text);

QString sha256_hex(const QString& text);

// The "error" member of a reply.
QJsonObject error_of(const QJsonObject& reply);
// A session.create request as the user with the password; `extra` continues its params.
QString login_text(const QString& user, const QString& password, const QString& extra = QString());

} // namespace OxSessTest
