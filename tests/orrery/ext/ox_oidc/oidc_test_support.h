#pragma once
// The plug-in as the daemon drives it in the unit tests: directives from a file the test writes,
// the option hook, an application registry, a hand-driven clock and waits that keep the event loop
// turning.

#include "ox_oidc_main.h"

#include <app_config_stub.h>
#include <kite_db_application.h>
#include <iapplication.h>

#include <QCoreApplication>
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

// A registry of named interfaces, as the daemon keeps it.
using FakeApp = kitetest::Application;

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
};

} // namespace OidcTest
