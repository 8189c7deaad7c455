#pragma once
// The real orreryd for the control tool's end-to-end tests: the transport tests' daemon with the
// sessions, the local socket, the configuration store, monitoring, the node link and the job
// queue, on SQLite in a temporary directory (or a test server), every port a free one. The tool
// reaches it with "-c configPath()"; its local socket gives the tool a system session with every
// permission.

#include "../../orrery/ext/ox_sock/transport_daemon.h"

namespace FakeOrreryd {

class RealDaemon : public TransportTest::Daemon
{
public:
    explicit RealDaemon(const QString& dir) : TransportTest::Daemon(dir) {}

    // In the order of the sample configuration.
    QStringList plugins{QStringLiteral("ox_sess"),    QStringLiteral("ox_sock"), QStringLiteral("ox_conf"),
                        QStringLiteral("ox_monitor"), QStringLiteral("ox_zmq"),  QStringLiteral("ox_jq")};

    // The database directives (without "orreryd."): SQLite in the daemon's folder unless a test
    // names a server and a table prefix of its own.
    QStringList database{QStringLiteral("database.type=sqlite")};
    // Where PHP nodes reach the daemon (ZeroMQ), set by configure.
    std::string node_endpoint;

    // The configuration with free ports, the database, CLI jobs also as root, and the given directives
    // (without "orreryd.").
    void configure(const QStringList& directives = {})
    {
        const quint16 rep = TransportTest::freePort();
        quint16 pub = TransportTest::freePort();
        while (pub == rep)
            pub = TransportTest::freePort();
        node_endpoint = "tcp://127.0.0.1:" + std::to_string(rep);
        writeConfig(plugins, database +
                                 QStringList{// The tests run as root, and CLI jobs should run there too.
                                             QStringLiteral("jobqueue.enable_cli_jobs_as_root=yes"),
                                             QStringLiteral("socket.interface=127.0.0.1:%1").arg(TransportTest::freePort()),
                                             QStringLiteral("daemon_uri=tcp://127.0.0.1:%1").arg(rep),
                                             QStringLiteral("daemon_pub_uri=tcp://127.0.0.1:%1").arg(pub)} +
                                 directives);
    }

    // Configured, started and running its event loop; on other ports when one was taken before
    // the daemon bound it.
    bool startReady(const QStringList& directives = {})
    {
        return startReadyRetrying([&] { configure(directives); });
    }
};

} // namespace FakeOrreryd
