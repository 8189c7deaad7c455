#pragma once
// The `jq` service against its stand-in neighbours and a real manager over a fresh job-queue
// database: requests go through the session manager's handler as the daemon would send them.

#include "jq_engine_support.h"
#include "jq_session_support.h"

#include <ox_jq_manager.h>
#include <ox_jq_session.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

namespace jqtest {

// A JSON value from its text.
inline QJsonValue json_value(const char* json)
{
    // The brackets let a bare value such as 5 parse as a document; unreadable text gives an
    // undefined value.
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

class ServiceFixture : public StorageFixture
{
protected:
    kitetest::Application app;
    Neighbours neighbours;
    std::unique_ptr<JQ::Manager> manager;
    VornPHPX::Session session = user_session("sid-a");

    void SetUp() override
    {
        StorageFixture::SetUp();
        // A skip or fatal failure in the base SetUp only leaves that function, so it is checked
        // again here.
        if (IsSkipped() || HasFatalFailure())
            return;
        neighbours.register_with(app);
        manager = std::make_unique<JQ::Manager>(args);
        ASSERT_TRUE(manager->init(&app, handler)) << log.all();
        ASSERT_TRUE(manager->post_init(&app)) << log.all();
    }

    void TearDown() override
    {
        // Null when SetUp stopped early.
        if (manager) {
            manager->pre_finalize();
            manager->finalize(&app);
            manager.reset();
        }
        StorageFixture::TearDown();
    }

    JQ::Session& service() { return *manager->session(); }

    // The handler gets the bare method name, while the request carries it with "jq." in front. No
    // reply comes back as an empty object.
    QJsonObject call(const QString& method, const char* params = nullptr, const VornPHPX::Session* who = nullptr)
    {
        QJsonObject request{{"id", 1}, {"method", "jq." + method}};
        if (params)
            request.insert("params", json_value(params));
        const auto reply = neighbours.sessions.handler(who ? *who : session, method, request);
        return reply ? *reply : QJsonObject();
    }

    // A reply without an error gives "0 " rather than an empty string.
    static QString error(const QJsonObject& reply)
    {
        const QJsonObject e = reply.value("error").toObject();
        return QStringLiteral("%1 %2").arg(e.value("code").toInt()).arg(e.value("message").toString());
    }

    void settle() { QCoreApplication::processEvents(); }
};

} // namespace jqtest
