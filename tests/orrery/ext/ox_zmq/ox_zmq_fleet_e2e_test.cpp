// The fleet namespace in the real daemon: a simulated version-3 node logs in and starts a request
// while a client on the local socket lists the nodes and receives the node notifications.

#include "../ox_sock/transport_daemon.h"
#include "node_sim_rpc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <pwd.h>
#include <unistd.h>

using namespace TransportTest;

namespace {

// Starts a real daemon on free local ports and plays two peers against it: a JSON client on the
// local socket and a simulated node on the zeromq port. SetUp() takes the socket through its text
// greeting until it speaks JSON; call() then sends a request and event() waits for a notification,
// both reading through next(). They share one socket, and next() throws away what it skips, so a
// test must ask for messages in the order in which the daemon sends them.
QString currentUser()
{
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

class FleetEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_port = freePort();
        quint16 pub = freePort();
        // The two zeromq endpoints cannot share a port, so the second is drawn again until it
        // differs from the first.
        while (pub == m_port)
            pub = freePort();
        m_daemon = std::make_unique<Daemon>(m_dir.path());
        m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(freePort()),
                               QStringLiteral("extension=ox_zmq"),
                               QStringLiteral("daemon_uri=tcp://127.0.0.1:%1").arg(m_port),
                               QStringLiteral("daemon_pub_uri=tcp://127.0.0.1:%1").arg(pub)});
        m_daemon->start();
        ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();

        m_socket.connectToServer(m_daemon->socketPath());
        ASSERT_TRUE(m_socket.waitForConnected(5000));
        ASSERT_TRUE(readLine(m_socket).startsWith("READY "));
        // The name is that of the effective user of this process. Each reply of the greeting is
        // read before the next line is written, so that no greeting line is left for next() to
        // parse as JSON.
        m_socket.write(("IDENT " + currentUser() + "\n").toUtf8());
        ASSERT_EQ(readLine(m_socket), "ACK\n");
        m_socket.write("JSONRPC\n");
        ASSERT_TRUE(readLine(m_socket).startsWith("SID "));
    }

    // The next JSON message that satisfies the predicate; messages in between are dropped.
    QJsonObject next(const std::function<bool(const QJsonObject&)>& wanted)
    {
        // The limit of 50 reads turns a message that does not come into an empty object and a
        // failed expectation, not an endless loop.
        for (int i = 0; i < 50; ++i) {
            const QByteArray line = readLine(m_socket).trimmed();
            // An empty line just uses up one of the tries; a closed connection ends the wait,
            // since nothing more can come.
            if (line.isEmpty()) {
                if (m_socket.state() != QLocalSocket::ConnectedState)
                    break;
                continue;
            }
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            if (wanted(message))
                return message;
        }
        return {};
    }

    QJsonObject call(int id, const QString& method)
    {
        m_socket.write(QStringLiteral("{\"id\":%1,\"method\":\"%2\"}\n\n").arg(id).arg(method).toUtf8());
        // Notifications carry no id and read as -1 here, so they cannot pass for the reply to a
        // positive id.
        return next([id](const QJsonObject& m) { return m.value("id").toInt(-1) == id; });
    }

    QJsonObject event(const QString& name, const QString& field, const QString& value)
    {
        return next([&](const QJsonObject& m) {
            // Name and field must both match, so an earlier notification of the same kind with
            // another value is passed over.
            return m.value("event").toString() == name && m.value("params")[field].toString() == value;
        });
    }

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    std::unique_ptr<Daemon> m_daemon;
    QLocalSocket m_socket;
};

TEST_F(FleetEndToEnd, NodesAndNotifications)
{
    EXPECT_EQ(call(1, "fleet.version"),
              (QJsonObject{{"id", 1}, {"result", QJsonObject{{"major", 1}, {"minor", 0}}}}));
    const QJsonObject unknown = call(2, "fleet.info");
    EXPECT_EQ(unknown.value("error")["code"].toInt(), -32601);
    EXPECT_EQ(unknown.value("error")["message"].toString(), "Method not found");
    EXPECT_EQ(call(3, "fleet.subscribe").value("result").toString(), "OK");

    zmq::context_t context;
    nodesim::RpcNode node(context, "tcp://127.0.0.1:" + std::to_string(m_port));
    ASSERT_EQ(node.connect("web1", "host1").code, 1);
    ASSERT_EQ(node.login("web1").code, 1);

    // Read before the next call(), which would drop this notification while it looks for its own
    // id.
    const QJsonObject added = event("fleet.node_state", "reason", "added");
    EXPECT_EQ(added.value("params")["name"].toString(), "web1");
    EXPECT_EQ(added.value("params")["status"].toString(), "idle");

    const QJsonArray nodes = call(4, "fleet.get_nodes").value("result").toArray();
    ASSERT_EQ(nodes.size(), 1) << m_daemon->output().toStdString();
    EXPECT_EQ(nodes[0]["name"].toString(), "web1");
    EXPECT_EQ(nodes[0]["status"].toString(), "idle");

    // A request start makes the node active.
    const auto id = node.getRequestId();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(node.rinit(*id).code, 1);
    const QJsonObject active = event("fleet.node_status", "status", "active");
    EXPECT_EQ(active.value("params").toObject(), (QJsonObject{{"name", "web1"}, {"status", "active"}}));
}

} // namespace
