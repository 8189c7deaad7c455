#pragma once
// The monitoring end-to-end tests' frame: the real orreryd with the configuration store, the
// session and socket plug-ins, the node link and monitoring on a fresh SQLite database; a client on
// the local socket and a view of the monitoring database.

#include "../ox_sock/transport_daemon.h"
#include "../ox_zmq/daemon_harness.h"
#include "node_sim_rpc.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <zmq.hpp>

#include <gtest/gtest.h>

namespace montest {

inline const char* const k_traceparent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// The start of a version-3 request of the node for the target with the given events (type, rule
// name, measure); its id. The request stays in flight until endRequest.
inline int64_t startRequest(nodesim::RpcNode& node, const QList<std::tuple<int, const char*, int64_t>>& events,
                            const char* target = "/shop/cart.php")
{
    const auto id = node.getRequestId();
    EXPECT_TRUE(id);
    if (!id)
        return -1;
    EXPECT_TRUE(node.rinit(*id).isOk());
    EXPECT_TRUE(node.notify(nodesim::tracedRinitNotification(*id, k_traceparent, "GET", target)).isOk());
    for (const auto& [type, name, measure] : events)
        EXPECT_TRUE(node.monitor(nodesim::monitorNotification(*id, type, name, measure)).isOk());
    return *id;
}

inline void endRequest(nodesim::RpcNode& node, int64_t id)
{
    EXPECT_TRUE(node.notify(nodesim::rshutdownNotification(id)).isOk());
    EXPECT_TRUE(node.rshutdown(id).isOk());
}

// One whole version-3 request with the given events; its id.
inline int64_t playRequest(nodesim::RpcNode& node, const QList<std::tuple<int, const char*, int64_t>>& events,
                           const char* target = "/shop/cart.php")
{
    const int64_t id = startRequest(node, events, target);
    if (id >= 0)
        endRequest(node, id);
    return id;
}

// The code trace of a request in flight: the code-trace tests' fixture dump, uploaded to code tracing.
inline void uploadTrace(nodesim::RpcNode& node, int64_t id)
{
    for (const nodesim::RpcCall& call : nodesim::codeTraceCalls(id, nodesim::fixtureDump(uint32_t(id))))
        EXPECT_TRUE(node.call(call).isOk());
}

// A JSON-RPC client on either transport (local socket or TCP): replies and "mon.issue"
// notifications share the connection, so notifications met while waiting for a reply are kept.
template <class Socket> class RpcClient
{
public:
    explicit RpcClient(Socket& socket) : m_socket(socket) {}

    // The reply to the call; empty when none came in time.
    QJsonObject call(const QString& method, const QJsonValue& params = QJsonValue())
    {
        QJsonObject request{{"id", ++m_id}, {"method", method}};
        if (!params.isNull())
            request.insert("params", params);
        m_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n\n");
        for (;;) {
            const QJsonObject message = read(10000);
            if (message.isEmpty())
                return message;
            if (message.value("id").toInt() == m_id)
                return message;
        }
    }

    // Reads until `count` notifications are kept or the time is over.
    bool waitNotes(qsizetype count, int timeoutMs = 15000)
    {
        return OxZmqTest::waitFor([&] {
            read(20);
            return notes.size() >= count;
        }, timeoutMs);
    }

    QList<QJsonObject> notes;

private:
    // One message (lines up to an empty one); notifications go to `notes`.
    QJsonObject read(int timeoutMs)
    {
        QByteArray text;
        for (;;) {
            const QByteArray line = TransportTest::readLine(m_socket, text.isEmpty() ? timeoutMs : 10000);
            if (line.isEmpty() || line == "\n")
                break;
            text += line;
        }
        if (text.isEmpty())
            return {};
        const QJsonObject message = QJsonDocument::fromJson(text).object();
        if (message.value("event") == "mon.issue")
            notes << message;
        return message;
    }

    Socket& m_socket;
    int m_id = 0;
};

inline QString extension(const char* name)
{
    return OxZmqTest::buildDir() + QStringLiteral("/lib/orrery/extensions/%1.so").arg(QLatin1String(name));
}

class MonitorDaemon : public ::testing::Test
{
protected:
    OxZmqTest::DaemonRun daemon;
    QLocalSocket socket;
    QSqlDatabase db;
    zmq::context_t context;

    // The code-tracing plug-in with its trace folder in the daemon's directory: plug-in and directive.
    QString codeTracing()
    {
        QDir().mkpath(daemon.path(QStringLiteral("traces")));
        daemon.directives << QStringLiteral("codetracing.path=%1").arg(daemon.path(QStringLiteral("traces")));
        return extension("ox_ct");
    }

    // Starts the daemon with ox_conf and the plug-ins given (before and after the node link) and
    // the directives; connects the client and opens the database.
    void start(const QStringList& plugins, const QStringList& later, const QStringList& directives)
    {
        daemon.plugins = QStringList{extension("ox_conf")} + plugins;
        daemon.laterPlugins = QStringList{extension("ox_sock"), extension("ox_monitor")} + later;
        daemon.directives << QStringLiteral("socket.listen=%1").arg(daemon.path(QStringLiteral("orreryd.sock")))
                          << directives;
        ASSERT_TRUE(daemon.start()) << daemon.log().toStdString();

        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_name());
        db.setDatabaseName(daemon.path(QStringLiteral("monitor.db")));
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
        ASSERT_TRUE(db.open());
        connectClient();
    }

    void TearDown() override
    {
        socket.abort();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection_name());
    }

    void connectClient()
    {
        ASSERT_TRUE(OxZmqTest::waitFor([&] {
            socket.connectToServer(daemon.path(QStringLiteral("orreryd.sock")));
            return socket.waitForConnected(1000);
        }));
        ASSERT_TRUE(TransportTest::readLine(socket).startsWith("READY Orrery "));
        socket.write("IDENT monitor-test\n");
        ASSERT_EQ(TransportTest::readLine(socket), "ACK\n");
        socket.write("JSONRPC\n");
        ASSERT_TRUE(TransportTest::readLine(socket).startsWith("SID "));
    }

    QJsonObject call(const QString& method, const QJsonValue& params)
    {
        static int id = 0;
        const QJsonObject request{{"id", ++id}, {"method", method}, {"params", params}};
        socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n\n");
        QByteArray text;
        for (;;) {
            const QByteArray line = TransportTest::readLine(socket);
            if (line.isEmpty() || line == "\n")
                break;
            text += line;
        }
        return QJsonDocument::fromJson(text).object();
    }

    QVariant scalar(const QString& sql)
    {
        QSqlQuery q(db);
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }

    bool waitScalar(const QString& sql, const QVariant& expected)
    {
        return OxZmqTest::waitFor([&] { return scalar(sql) == expected; }, 15000);
    }

    bool waitLog(const QString& text)
    {
        return OxZmqTest::waitFor([&] { return daemon.log().contains(text); }, 15000);
    }

private:
    QString connection_name() const { return QStringLiteral("monitor-e2e-%1").arg(quintptr(this)); }
};

} // namespace montest
