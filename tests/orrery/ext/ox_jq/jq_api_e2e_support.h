#pragma once
// The `jq` namespace's end-to-end frame: the real orreryd with the sessions, the configuration
// store, the socket transports and the job queue (and what a test adds) on the fixture's engine;
// users seeded in the user database with their bits on "jq" talk over TCP, the local socket
// speaks as the system user.

#include "../ox_sock/json_line_client.h"
#include "../ox_zmq/daemon_harness.h"
#include "jq_test_support.h"

#include <QCryptographicHash>
#include <QJsonArray>

namespace jqtest {

using OxZmqTest::DaemonRun;
using OxZmqTest::waitFor;
using TransportTest::JsonLineClient;


inline QString extension(const char* name)
{
    return OxZmqTest::buildDir() + QStringLiteral("/lib/orrery/extensions/%1.so").arg(QLatin1String(name));
}

inline QString error(const QJsonObject& reply)
{
    const QJsonObject e = reply.value("error").toObject();
    return QStringLiteral("%1 %2").arg(e.value("code").toInt()).arg(e.value("message").toString());
}

inline std::string shown(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

inline QJsonValue json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// Whether the call answers the value within the time.
inline bool becomes(JsonLineClient& c, const char* method, const char* params, bool expected)
{
    return waitFor([&] { return c.call(method, json(params)).value("result") == QJsonValue(expected); });
}

enum Bits : quint32 { None = 0, Read = 4, Write = 2, All = 7 };

class ApiDaemonFixture : public DbFixture
{
protected:
    DaemonRun daemon;
    // Plug-ins loaded before the job queue (which looks its neighbours up in its init), for a test
    // to set before SetUp.
    QStringList more_plugins;
    quint16 tcp_port = 0;
    VDb::Handler* users = nullptr;
    VDb::Handler* monitor = nullptr;
    JsonLineClient local;

    void SetUp() override
    {
        DbFixture::SetUp();
        if (IsSkipped())
            return;
        daemon.directives << database_directives();
        tcp_port = OxZmqTest::freePort();
        daemon.plugins = QStringList{extension("ox_conf")};
        daemon.laterPlugins = QStringList{extension("ox_sock")} + more_plugins + QStringList{extension("ox_jq")};
        daemon.directives << "socket.listen=" + daemon.path("orreryd.sock")
                          << QStringLiteral("socket.interface=127.0.0.1:%1").arg(tcp_port);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORRERY_DEFAULT_PASSWORD"), QStringLiteral("jq-e2e-Admin1"));
        daemon.process.setProcessEnvironment(env);
        ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();
        ASSERT_TRUE(local.connect_local(daemon.path("orreryd.sock"), "jq-e2e")) << daemon.log().toStdString();

        // The daemon made the user tables and registered the service "jq".
        users = manager->create_handler(QStringLiteral("user"), QStringLiteral("user"));
        ASSERT_NE(users, nullptr);
        seed("reader", Read);
        seed("writer", Write);
        seed("admin2", All);
        seed("nobody", None);
    }

    // Runs a statement on the user tables; its first value, when it gives one.
    QVariant user_sql(const QString& sql, const QHash<QString, QVariant>& binds = {})
    {
        VDb::Query q(users->connection(QStringLiteral("seed")));
        q.prepare(sql, users->vars());
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.exec();
        return q.isSelect() && q.next() ? q.value(0) : QVariant();
    }

    // A user of its own group, which holds the bits on "jq"; the password is the name plus "-pw".
    void seed(const QString& name, quint32 bits)
    {
        const QString hash =
            QString::fromLatin1(QCryptographicHash::hash((name + "-pw").toUtf8(), QCryptographicHash::Sha256).toHex());
        user_sql("INSERT INTO {prefix}_users (name, hash, is_disabled) VALUES (:name, :hash, :off)",
                  {{":name", name}, {":hash", hash}, {":off", false}});
        user_sql("INSERT INTO {prefix}_groups (name, is_disabled) VALUES (:name, :off)",
                  {{":name", name + "-group"}, {":off", false}});
        const QVariant uid = user_sql("SELECT id FROM {prefix}_users WHERE name=:n", {{":n", name}});
        const QVariant gid = user_sql("SELECT id FROM {prefix}_groups WHERE name=:n", {{":n", name + "-group"}});
        user_sql("INSERT INTO {prefix}_user_groups (user_id, group_id) VALUES (:u, :g)", {{":u", uid}, {":g", gid}});
        set_bits(name, bits);
    }

    // The user's bits on the service ("jq" unless named).
    void set_bits(const QString& name, quint32 bits, const QString& service = QStringLiteral("jq"))
    {
        const QVariant gid = user_sql("SELECT id FROM {prefix}_groups WHERE name=:n", {{":n", name + "-group"}});
        const QVariant sid = user_sql("SELECT id FROM {prefix}_services WHERE name=:s", {{":s", service}});
        ASSERT_TRUE(sid.isValid()) << service.toStdString();
        user_sql("DELETE FROM {prefix}_permissions WHERE group_id=:g AND service_id=:s", {{":g", gid}, {":s", sid}});
        user_sql("INSERT INTO {prefix}_permissions (group_id, service_id, permissions) VALUES (:g, :s, :p)",
                  {{":g", gid}, {":s", sid}, {":p", bits}});
    }

    // The first value of a statement on monitoring's tables, for a test that loads ox_monitor.
    QVariant monitor_scalar(const QString& sql)
    {
        if (!monitor)
            monitor = manager->create_handler(QStringLiteral("monitor"), QStringLiteral("monitor"));
        if (!monitor)
            return {};
        VDb::Query q(monitor->connection(QStringLiteral("check")));
        q.prepare(sql, monitor->vars());
        q.exec();
        return q.next() ? q.value(0) : QVariant();
    }

    // A TCP client logged in as the seeded user.
    std::unique_ptr<JsonLineClient> user(const QString& name)
    {
        auto client = std::make_unique<JsonLineClient>();
        EXPECT_TRUE(client->connect_tcp(tcp_port));
        const QJsonObject reply = client->login(name, name + "-pw");
        EXPECT_TRUE(reply.contains("result")) << shown(reply) << daemon.log().toStdString();
        return client;
    }
};

} // namespace jqtest
