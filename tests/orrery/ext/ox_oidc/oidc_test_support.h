#pragma once
// The plug-in as the daemon drives it in the unit tests: directives from a file the test writes,
// the option hook, an application registry, a hand-driven clock and waits that keep the event loop
// turning.

#include "ox_oidc_main.h"

#include <app_config_stub.h>
#include <kite_db_application.h>
#include <iapplication.h>

#include <iusermanager.h>

#include <QCoreApplication>
#include <QHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QThread>

#include <functional>
#include <sstream>
#include <string>

namespace OidcTest {

inline void ensure_app()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "ox_oidc_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

// Runs the event loop until the condition holds; false after the time-out.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 15000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// The user manager below the plug-in's link, as the session plug-in registers it: a few services
// by id, one local user with a password, and the requests it was handed.
class LocalUsers : public VornPHPX::IUserManager
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IUserManager)
public:
    AuthResult authenticate(const VornPHPX::Auth::Request& request) override
    {
        ++requests;
        if (request->kind == VornPHPX::Auth::RequestData::Password && request->user == "admin" &&
            request->token == "pw") {
            VornPHPX::Auth::User user;
            user->kind = VornPHPX::Auth::UserData::Local;
            user->uid = 1;
            user->name = QStringLiteral("admin");
            return user;
        }
        return VornPHPX::Auth::Failure{VornPHPX::Auth::Failure::InvalidCredentials, "local", "Invalid credentials", {}};
    }
    void authenticateAsync(const VornPHPX::Session& session, const VornPHPX::Auth::Request& request) override
    {
        const AuthResult result = authenticate(request);
        if (const auto* user = std::get_if<VornPHPX::Auth::User>(&result))
            emit authOk(session, *user);
        else
            emit authFailed(session, std::get<VornPHPX::Auth::Failure>(result));
    }
    bool authorize(const VornPHPX::Session&, unsigned, unsigned) override { return local_answer; }
    std::optional<unsigned> userPermissions(const VornPHPX::Auth::User&, unsigned) override { return 5; }
    std::optional<unsigned> serviceId(const QString& name) override { return findServiceId(name); }
    QStringList services() override { return m_services.keys(); }
    std::optional<unsigned> findServiceId(const QString& name) override
    {
        const auto it = m_services.constFind(name);
        return it == m_services.cend() ? std::nullopt : std::optional<unsigned>(*it);
    }
    std::optional<VornPHPX::Auth::Failure> loadGroupsAcl(const QStringList&, AclMap&) override { return std::nullopt; }
    std::optional<VornPHPX::Auth::Failure> loadUserAcl(quint32, AclMap&) override { return std::nullopt; }

    int requests = 0;
    bool local_answer = true;

private:
    QHash<QString, unsigned> m_services{{"conf", 1}, {"kite", 2}, {"ct", 3}, {"mon", 4}, {"jq", 5}, {"fleet", 6}};
};

// A registry of named interfaces, as the daemon keeps it, with the local user manager in it.
class FakeApp : public kitetest::Application
{
public:
    FakeApp() { registerInterface("IUserManager", &local); }

    LocalUsers local;
};

// The extension after its option hook, on a clock the test moves.
class Plugin
{
public:
    explicit Plugin(const QStringList& directives) : m_config(directives)
    {
        clock = QDateTime::currentDateTimeUtc();
        ext.set_clock([this] { return clock; });
        parsed = ext.parseArgs(0, nullptr, &m_config);
    }

    ~Plugin()
    {
        if (m_app)
            ext.finalize(m_app);
    }

    // init, and finalize when the plug-in goes, as the daemon does.
    bool init(VornPHPX::IApplication* app)
    {
        m_app = app;
        return ext.init(app);
    }

    std::string printed() const
    {
        std::ostringstream out;
        ext.printConfig(out);
        return out.str();
    }

    struct AppFirst {
        AppFirst() { ensure_app(); }
    } app_first;
    QDateTime clock;
    OIDC::Extension ext;
    bool parsed = false;

private:
    TransportTest::AppConfig m_config;
    VornPHPX::IApplication* m_app = nullptr;
};

} // namespace OidcTest
