#pragma once
// The real orreryd with the sample configuration's storing plug-ins in the sample's order (the
// node link after monitoring and code tracing and before the request history and the job queue),
// on SQLite in its folder or on a database server, with a view of what it stored; and PHP nodes
// that send inspected requests unpaced and note which ones were acknowledged whole.

#include "../ext/ox_zmq/daemon_harness.h"
#include "node_sim_rpc.h"
#include "store_requests.h"
#include "store_view.h"

#include <QElapsedTimer>

#include <zmq.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace storetest {

inline QString extension(const char* name)
{
    return OxZmqTest::buildDir() + QStringLiteral("/lib/orrery/extensions/%1.so").arg(QLatin1String(name));
}

class StoreDaemon
{
public:
    OxZmqTest::DaemonRun run;
    QString engine = QStringLiteral("sqlite");
    // What was stored, set by configure.
    std::unique_ptr<StoreView> view;

    // The sample's plug-ins in its order, the database of `engine` ("sqlite", or a server with its
    // settings, see shared_server) reached at `port` when given (a relay), and further directives.
    void configure(const QString& kind, const QHash<QString, QString>& server, quint16 port = 0,
                   const QStringList& directives = {})
    {
        engine = kind;
        QDir().mkpath(run.path(QStringLiteral("traces")));
        run.plugins = QStringList{extension("ox_conf"), extension("ox_ct"), extension("ox_monitor")};
        run.laterPlugins = QStringList{extension("kite_db"), extension("kite_mq"), extension("ox_jq")};
        run.directives = QStringList{QStringLiteral("codetracing.path=%1").arg(run.path(QStringLiteral("traces")))} +
                         directives;
        QString prefix;
        if (engine == QLatin1String("sqlite")) {
            run.directives << QStringLiteral("database.journal_mode=wal");
        } else {
            static int runs = 0;
            prefix = QStringLiteral("st%1_%2").arg(::getpid()).arg(++runs);
            const auto value = [&](const char* key) { return server_value(server, engine, key); };
            run.directives << QStringLiteral("database.type=%1").arg(engine)
                           << QStringLiteral("database.hostname=%1").arg(value("HOST"))
                           << QStringLiteral("database.port=%1").arg(port ? QString::number(port) : value("PORT"))
                           << QStringLiteral("database.username=%1").arg(value("USER"))
                           << QStringLiteral("database.password=%1").arg(value("PASSWORD"))
                           << QStringLiteral("database.dbname=%1").arg(value("DB"))
                           << QStringLiteral("database_prefix=%1").arg(prefix);
            if (engine == QLatin1String("psql"))
                run.directives << QStringLiteral("database.sslmode=disable");
        }
        view = std::make_unique<StoreView>(engine, server, prefix, run.dir.path());
    }

    bool start()
    {
        // Its console goes to a file: a pipe that nobody reads while the test waits would fill, and
        // the daemon's logging would wait for it.
        run.process.setStandardOutputFile(run.path(QStringLiteral("console.txt")));
        return run.start();
    }

    // Stops the daemon and drops its tables from a server.
    void end()
    {
        run.stop();
        if (view) {
            view->drop_tables();
            view->close();
        }
    }
};

// PHP nodes on threads of their own, each sending whole inspected requests (inspected_request)
// one after the other as fast as they are answered, until stop() or until a call fails (the daemon
// stopped answering).
class Nodes
{
public:
    Nodes(const std::string& endpoint, int count, int timeout_ms = 3000)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, endpoint, i, timeout_ms] { play(endpoint, i, timeout_ms); });
    }
    ~Nodes() { stop(); }
    Nodes(const Nodes&) = delete;
    Nodes& operator=(const Nodes&) = delete;

    void stop()
    {
        m_stop = true;
        for (std::thread& t : m_threads)
            if (t.joinable())
                t.join();
    }

    // Waits until the nodes together had `count` requests acknowledged; false after 30 s.
    bool wait_acknowledged(qsizetype count)
    {
        return OxZmqTest::waitFor([&] { return acknowledged_count() >= count; }, 30000);
    }

    qsizetype acknowledged_count() const { return m_count; }

    QList<qint64> acknowledged() const
    {
        std::lock_guard lock(m_mutex);
        return m_acknowledged;
    }

private:
    void play(const std::string& endpoint, int index, int timeout_ms)
    {
        zmq::context_t context;
        nodesim::RpcNode node(context, endpoint, timeout_ms);
        const std::string name = "store-node-" + std::to_string(index);
        if (!node.connect(name, name).isOk())
            return;
        while (!m_stop) {
            const auto id = node.getRequestId();
            if (!id)
                return;
            for (const nodesim::RpcCall& call : inspected_request(*id, "store-session"))
                if (!node.call(call).isOk())
                    return;
            std::lock_guard lock(m_mutex);
            m_acknowledged.append(*id);
            ++m_count;
        }
    }

    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<qsizetype> m_count{0};
    mutable std::mutex m_mutex;
    QList<qint64> m_acknowledged;
};

} // namespace storetest
