// Stop and faults under load: PHP nodes (driver processes of the bench's own) send whole inspected
// requests, each with its monitoring events, unpaced through the real orreryd with the sample
// configuration's plug-ins in the sample's order (the node link before the request history), and
// the bench counts, by request id, what the nodes had acknowledged against what was stored:
//   -m stop     SIGTERM in the middle of the load, -r runs (10), each on a new daemon;
//   -m kill     the daemon's database sessions terminated every 250 ms during the load
//               (pg_terminate_backend, KILL), then the backlog drains;
//   -m restart  three restarts of the database server during the load, then the backlog drains.
// A server engine runs on a server of the bench's own (tests/services' start.sh). Printed per run
// and in sum: requests acknowledged whole (the floor: what has to be stored), stored in the request
// history, lost and stored twice; acknowledged requests without all their monitoring events, or
// with more; issues whose count differs from their events; and how long each stop took.
//   stop_under_load [-e sqlite|psql|mysql] [-m stop|kill|restart] [-n nodes (32)] [-p processes (4)]
//                   [-d seconds of load] [-r runs]

#include "bench_options.h"
#include "node_drivers.h"
#include "node_sim_rpc.h"
#include "store_requests.h"
#include "store_view.h"
#include "vdb_private_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <utility>
#include <unistd.h>

namespace {

const char* const k_ids_variable = "STOP_BENCH_IDS";

// A driver's node: whole inspected requests (storetest::inspected_request), as fast as they are answered,
// until the deadline or until a call fails (the daemon stopped); the ids of the requests that were
// acknowledged whole go to the driver's file.
void run_node(int node, const std::string& endpoint, benchdrive::Clock::time_point until, benchdrive::Totals& totals)
{
    zmq::context_t context(1);
    nodesim::RpcNode peer(context, endpoint, 5000);
    const std::string name = "stop-bench-" + std::to_string(node);
    std::vector<int64_t> acknowledged;
    if (peer.connect(name, name).isOk()) {
        while (benchdrive::Clock::now() < until) {
            const auto id = peer.getRequestId();
            if (!id)
                break;
            bool whole = true;
            for (const nodesim::RpcCall& call : storetest::inspected_request(*id, "stop-bench")) {
                ++totals.messages;
                if (!(whole = peer.call(call).isOk()))
                    break;
            }
            if (!whole)
                break;
            acknowledged.push_back(*id);
            ++totals.requests;
        }
    } else {
        ++totals.failures;
    }
    static std::mutex file_mutex;
    std::lock_guard lock(file_mutex);
    const QString path = qEnvironmentVariable(k_ids_variable) + QStringLiteral(".%1").arg(::getpid());
    QFile file(path);
    if (file.open(QIODevice::Append)) {
        for (const int64_t id : acknowledged)
            file.write(QByteArray::number(qlonglong(id)) + '\n');
    }
}

struct Count {
    long acknowledged = 0;
    long stored = 0;
    long lost = 0;
    long twice = 0;
    long events_missing = 0;
    long events_twice = 0;
    long issues_miscounted = 0;
};

class Run
{
public:
    Run(const QString& engine, const QHash<QString, QString>& server, int nodes, int processes)
        : m_engine(engine), m_server(server), m_nodes(nodes), m_processes(processes)
    {
        if (m_engine != QLatin1String("sqlite")) {
            static int runs = 0;
            m_prefix = QStringLiteral("sul%1_%2").arg(::getpid()).arg(++runs);
        }
        m_view = std::make_unique<storetest::StoreView>(m_engine, m_server, m_prefix, m_dir.path());
    }
    ~Run()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.kill();
            m_daemon.waitForFinished();
        }
        m_view->drop_tables();
    }

    bool start()
    {
        const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
        QDir().mkpath(m_dir.filePath("traces"));
        QString settings = QStringLiteral("orreryd.codetracing.path=%1\n").arg(m_dir.filePath("traces"));
        if (m_engine != QLatin1String("sqlite")) {
            const auto value = [this](const char* key) { return storetest::server_value(m_server, m_engine, key); };
            settings += QStringLiteral("orreryd.database.type=%1\norreryd.database.hostname=%2\norreryd.database.port=%3\n"
                                       "orreryd.database.username=%4\norreryd.database.password=%5\n"
                                       "orreryd.database.dbname=%6\norreryd.database_prefix=%7\n")
                            .arg(m_engine, value("HOST"), value("PORT"), value("USER"), value("PASSWORD"),
                                 value("DB"), m_prefix);
            if (m_engine == QLatin1String("psql"))
                settings += QStringLiteral("orreryd.database.sslmode=disable\n");
        }
        const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
        // The sample configuration's plug-ins in its order (without the WebSocket transport).
        if (!benchdrive::start_daemon(m_daemon, build, m_dir,
                                      {"ox_sess", "ox_sock", "ox_conf", "ox_ct", "ox_monitor", "ox_zmq", "kite_db",
                                       "kite_mq", "ox_jq"},
                                      m_dir.filePath("orreryd.sock"), rep, pub, settings))
            return false;
        m_endpoint = "tcp://127.0.0.1:" + std::to_string(rep);
        return benchdrive::wait_for_node_link(m_daemon, m_endpoint);
    }

    // The monitoring events of one request, found by storing one.
    bool probe()
    {
        zmq::context_t context(1);
        nodesim::RpcNode node(context, m_endpoint, 5000);
        if (!node.connect("stop-bench-probe", "probe").isOk())
            return false;
        const auto id = node.getRequestId();
        if (!id)
            return false;
        for (const nodesim::RpcCall& call : storetest::inspected_request(*id, "stop-bench"))
            if (!node.call(call).isOk())
                return false;
        for (int i = 0; i < 400; ++i) {
            m_events = m_view->events_per_request().value(*id);
            if (m_events > 0 && m_view->stored_requests().contains(*id))
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    // Drivers that play for `seconds` (or until the daemon stops answering).
    void load(int seconds)
    {
        qputenv(k_ids_variable, m_dir.filePath("acknowledged").toUtf8());
        m_drivers = std::make_unique<benchdrive::Drivers>(QCoreApplication::applicationFilePath(), QStringLiteral("nodes"),
                                                          m_endpoint, m_processes, m_nodes / m_processes, seconds);
    }

    benchdrive::Totals wait_load()
    {
        bool complete = false;
        return m_drivers->wait(&complete);
    }

    // SIGTERM; how long the daemon took to end.
    double stop()
    {
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(m_daemon.processId()), SIGTERM);
        m_daemon.waitForFinished(300000);
        return double(clock.nsecsElapsed()) / 1e6;
    }

    QList<qint64> acknowledged() const
    {
        QList<qint64> ids;
        for (const QString& name : QDir(m_dir.path()).entryList({QStringLiteral("acknowledged.*")}, QDir::Files)) {
            QFile file(m_dir.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.isEmpty())
                    ids.append(line.toLongLong());
        }
        return ids;
    }

    // Waits until every acknowledged request is stored with its events, or nothing moved for 10 s.
    double drain(const QList<qint64>& ids)
    {
        QElapsedTimer clock, still;
        clock.start();
        still.start();
        // Request history and monitoring drain apart: either moving is progress.
        std::pair<long, long> last{-1, -1};
        while (still.elapsed() < 10000) {
            const Count c = count(ids);
            if (c.lost == 0 && c.events_missing == 0)
                break;
            if (std::pair(c.stored, c.events_missing) != last)
                still.restart();
            last = {c.stored, c.events_missing};
            QThread::msleep(100);
        }
        return double(clock.nsecsElapsed()) / 1e6;
    }

    Count count(const QList<qint64>& ids)
    {
        Count c;
        c.acknowledged = long(ids.size());
        const QSet<qint64> in_history = m_view->stored_requests();
        const QHash<qint64, qint64> per_request = m_view->events_per_request();
        c.stored = long(in_history.size());
        for (const qint64 id : ids) {
            if (!in_history.contains(id))
                ++c.lost;
            const qint64 n = per_request.value(id);
            if (n < m_events)
                ++c.events_missing;
            else if (n > m_events)
                ++c.events_twice;
        }
        c.twice = long(m_view->requests_stored_twice());
        c.issues_miscounted = long(m_view->miscounted_issues());
        return c;
    }

    storetest::StoreView& view() { return *m_view; }

    QString log_tail() const
    {
        QFile file(m_dir.filePath("orreryd.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(3000)) : QString();
    }

    // The log's errors and the lines on what was not stored, without the client libraries' chatter.
    QString log_errors() const
    {
        QFile file(m_dir.filePath("orreryd.log"));
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        QStringList lines;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
            if (!line.contains(QLatin1String("[Qt default]")) &&
                (line.contains(QLatin1String(" ERROR ")) || line.contains(QLatin1String("not stored")) ||
                 line.contains(QLatin1String(" is full")) ||
                 line.contains(QLatin1String("Failed"))))
                lines << line;
        return lines.mid(0, 40).join(QLatin1Char('\n'));
    }

    bool log_contains(const QString& text) const
    {
        QFile file(m_dir.filePath("orreryd.log"));
        return file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text);
    }

private:
    QString m_engine;
    QHash<QString, QString> m_server;
    int m_nodes;
    int m_processes;
    QTemporaryDir m_dir;
    QProcess m_daemon;
    std::string m_endpoint;
    QString m_prefix;
    qint64 m_events = 0;
    std::unique_ptr<storetest::StoreView> m_view;
    std::unique_ptr<benchdrive::Drivers> m_drivers;
};

void print_count(const char* what, const Count& c)
{
    std::printf("%s: acknowledged %ld, stored %ld of them (%ld in the history), lost %ld, stored twice %ld; "
                "requests without all their monitoring events %ld, with more %ld; issues miscounted %ld\n",
                what, c.acknowledged, c.acknowledged - c.lost, c.stored, c.lost, c.twice, c.events_missing,
                c.events_twice, c.issues_miscounted);
}

bool clean(const Count& c)
{
    return c.lost == 0 && c.twice == 0 && c.events_missing == 0 && c.events_twice == 0 && c.issues_miscounted == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (benchdrive::is_driver(argc, argv))
        return benchdrive::drive_main(argc, argv, [](const std::string& mode) -> benchdrive::NodeLoop {
            return mode == "nodes" ? benchdrive::NodeLoop(run_node) : benchdrive::NodeLoop();
        });

    QCoreApplication app(argc, argv);
    int nodes = 32, processes = 4, seconds = 0, runs = 0;
    std::string engine_name = "sqlite", mode = "stop";
    const char* usage = "usage: stop_under_load [-e sqlite|psql|mysql (sqlite)] [-m stop|kill|restart (stop)] "
                        "[-n nodes (32)] [-p driver processes (4)] [-d seconds of load (stop: 3, else 20)] "
                        "[-r runs (stop: 10, else 1)]";
    benchopt::parse(argc, argv, usage,
                    {benchopt::text("-e", engine_name), benchopt::text("-m", mode), benchopt::integer("-n", nodes),
                     benchopt::integer("-p", processes), benchopt::integer("-d", seconds, 0),
                     benchopt::integer("-r", runs, 0)});
    processes = std::min(processes, nodes);
    if (engine_name != "sqlite" && engine_name != "psql" && engine_name != "mysql")
        benchopt::refuse(usage, "unknown engine '" + engine_name + "'");
    if (mode != "stop" && mode != "kill" && mode != "restart")
        benchopt::refuse(usage, "unknown mode '" + mode + "'");
    if (mode != "stop" && engine_name == "sqlite")
        benchopt::refuse(usage, "-m " + mode + " needs a server engine (psql or mysql)");
    if (seconds == 0)
        seconds = mode == "stop" ? 3 : 20;
    if (runs == 0)
        runs = mode == "stop" ? 10 : 1;
    const QString engine = QString::fromStdString(engine_name);

    std::unique_ptr<vdbtest::PrivateServer> server;
    if (engine != QLatin1String("sqlite")) {
        server = std::make_unique<vdbtest::PrivateServer>();
        if (!server->start(engine == QLatin1String("psql") ? VDb::Type::Psql : VDb::Type::Mysql)) {
            std::fprintf(stderr, "no %s server of the bench's own (tests/services/start.sh)\n", engine_name.c_str());
            return 2;
        }
    }

    Count sum;
    int clean_runs = 0;
    std::vector<double> stop_ms;
    for (int r = 1; r <= runs; ++r) {
        Run run(engine, server ? server->settings : QHash<QString, QString>(), nodes, processes);
        if (!run.start() || !run.probe()) {
            std::fprintf(stderr, "run %d: the daemon did not start or store:\n%s\n", r, qPrintable(run.log_tail()));
            return 1;
        }
        QList<qint64> ids;
        if (mode == "stop") {
            // The drivers outlast the load: the stop ends them.
            run.load(seconds + 60);
            QThread::sleep(unsigned(seconds));
            stop_ms.push_back(run.stop());
            run.wait_load();
            ids = run.acknowledged();
        } else {
            run.load(seconds);
            QElapsedTimer clock;
            clock.start();
            int terminated = 0, restarts = 0;
            while (clock.elapsed() < qint64(seconds) * 1000) {
                if (mode == "kill") {
                    terminated += run.view().terminate_sessions();
                    QThread::msleep(250);
                } else if (restarts < 3 && clock.elapsed() >= qint64(seconds) * 250 * (restarts + 1)) {
                    server->restart();
                    ++restarts;
                    run.view().close();
                } else {
                    QThread::msleep(50);
                }
            }
            run.wait_load();
            run.view().close();
            ids = run.acknowledged();
            const double drained = run.drain(ids);
            std::printf("%s: %d sessions terminated, %d server restarts during %d s of load; the backlog drained "
                        "in %.0f ms after the load\n",
                        mode.c_str(), terminated, restarts, seconds, drained);
            stop_ms.push_back(run.stop());
        }
        const Count c = run.count(ids);
        const bool said_lost = run.log_contains(QStringLiteral("not stored"));
        char label[64];
        std::snprintf(label, sizeof label, "run %d", r);
        print_count(label, c);
        if (said_lost || !clean(c))
            std::printf("  the daemon's log, its errors:\n%s\n  its last lines:\n%s\n", qPrintable(run.log_errors()),
                        qPrintable(run.log_tail().right(1000)));
        clean_runs += clean(c) && !said_lost ? 1 : 0;
        sum.acknowledged += c.acknowledged;
        sum.lost += c.lost;
        sum.twice += c.twice;
        sum.events_missing += c.events_missing;
        sum.events_twice += c.events_twice;
        sum.issues_miscounted += c.issues_miscounted;
    }
    std::sort(stop_ms.begin(), stop_ms.end());
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("engine %s, mode %s, %d nodes in %d driver processes, %d s of load per run; load average %.2f\n",
                engine_name.c_str(), mode.c_str(), nodes, processes, seconds, load[0]);
    std::printf("stops took %.0f to %.0f ms\n", stop_ms.front(), stop_ms.back());
    const long stored = sum.acknowledged - sum.lost;
    std::printf("stop_under_load: runs without loss %d of %d; stored %ld, floor (acknowledged) %ld, ratio %.4f; "
                "stored twice %ld, events missing %ld, events twice %ld, issues miscounted %ld\n",
                clean_runs, runs, stored, sum.acknowledged, sum.acknowledged ? double(stored) / double(sum.acknowledged) : 0.0,
                sum.twice, sum.events_missing, sum.events_twice, sum.issues_miscounted);
    return clean_runs == runs ? 0 : 1;
}
