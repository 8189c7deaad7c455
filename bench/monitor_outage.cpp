// Monitoring through a database outage: the real orreryd (sessions, local socket, configuration
// store, node link, monitoring; no request history, so the node link counts request ids itself)
// stores on the tests' PostgreSQL or MariaDB server (ORRERY_TEST_PG_*, ORRERY_TEST_MYSQL_*) through
// a TCP relay of the bench's own. Simulated nodes (driver processes) send whole requests with two
// monitoring events each throughout: with the server reachable, then for the outage with the relay
// gone (connections ended, new ones refused), then with it back. Printed: the daemon's resident size
// over the outage, the events it refused (mon.version's count) before and after the server came
// back, and what was acknowledged, stored and lost. The floor: the resident size before the outage.
//   monitor_outage [-e psql|mysql] [-n nodes (8)] [-p driver processes (2)] [-d outage seconds (150)]

#include "node_drivers.h"
#include "node_sim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <pwd.h>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The main process puts a Relay between the daemon and the database server, and keeps its own
// "observer" connection to the server around that relay so it can count stored events during the
// outage. Driver processes run run_node, whose totals of acknowledged events come back through
// drivers.wait(). One clock, started once the drivers exist, paces the whole run: the relay goes
// down after k_before_seconds, comes up after the outage, and the drivers stop k_after_seconds
// later. At the end the acknowledged events must equal stored plus refused ones, and that decides
// the exit status.
constexpr int k_before_seconds = 10;
constexpr int k_after_seconds = 30;
constexpr long k_events_per_request = 2;

// A TCP relay on loopback to the server's port, on a thread of its own. down() ends every relayed
// connection and stops listening, as a server that went away; up() listens again on the same port.
class Relay
{
public:
    // The listener and the pipe are set up before the thread starts, because run() uses both from
    // its first pass. It also means port() is known as soon as the constructor returns, which main
    // needs for the daemon's settings.
    explicit Relay(int upstream) : m_upstream(upstream)
    {
        listen_now();
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
            std::perror("pipe");
        m_thread = std::thread([this] { run(); });
    }
    ~Relay()
    {
        // The order matters: the flag is set before the wake-up so that the loop sees it when poll
        // returns, and the sockets are closed only after the join, because run() works on m_pairs
        // and m_listener without a lock.
        m_stop = true;
        poke();
        m_thread.join();
        close_all();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return m_port; }
    void down() { command(false); }
    void up() { command(true); }

private:
    // One relayed connection: a is the socket accepted from the client, b the one connected to the
    // database server. Both belong to the relay and are closed together.
    struct Pair {
        int a, b;
    };

    // Hands the wanted state to the relay's thread and waits until run() has cleared m_changed. So
    // when down() returns, the connections and the listener are closed, and when up() returns,
    // listening has been tried again.
    void command(bool up)
    {
        {
            std::lock_guard lock(m_mutex);
            m_want_up = up;
            m_changed = true;
        }
        poke();
        // Until the loop has done it.
        while (true) {
            std::lock_guard lock(m_mutex);
            if (!m_changed)
                return;
            QThread::msleep(1);
        }
    }

    // Wakes run() out of its poll. The result of the write is ignored on purpose: the pipe is
    // non-blocking, and if it is full there are already bytes in it that make poll return.
    void poke()
    {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &c, 1);
    }

    // The first call binds with m_port at 0, so the kernel picks a free port, which getsockname
    // then reads back. Later calls bind that same number, so the daemon's configured port is still
    // right after the outage. SO_REUSEADDR lets the bind succeed while ended connections still
    // linger on the port.
    void listen_now()
    {
        // Close-on-exec keeps the descriptor out of the daemon and driver processes. A copy
        // inherited there would hold the port open after down() had closed this one.
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(m_port));
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 64) != 0)
            std::perror("relay");
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }

    // Runs on the relay's thread for down(), and on the destructor's thread only after the join,
    // so never on both at once. Setting m_listener to -1 tells run() to poll no listener and lets
    // a second call skip the close.
    void close_all()
    {
        for (const Pair& p : m_pairs) {
            ::close(p.a);
            ::close(p.b);
        }
        m_pairs.clear();
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }

    void accept_one()
    {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(m_upstream));
        // With the server unreachable, the accepted client is closed at once and sees its
        // connection end, rather than waiting on a relay that has nowhere to send.
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        m_pairs.push_back({client, server});
    }

    // Moves what one side sent to the other; false when the connection is over.
    static bool pass(int from, int to)
    {
        char buffer[65536];
        // Called only after poll reported something on this socket, so the read does not wait for
        // data. A hang-up or an error is reported too; the read then gives 0 or -1, which ends the
        // pair.
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        // send may take only part of the buffer, so it repeats from where it stopped. MSG_NOSIGNAL
        // turns a write to a closed peer into an error return; otherwise SIGPIPE would end the
        // whole bench.
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t w = ::send(to, buffer + sent, size_t(n - sent), MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            sent += w;
        }
        return true;
    }

    void run()
    {
        while (!m_stop) {
            {
                // Commands are carried out here, between two polls, so connections are only closed
                // while no poll results for them are in use. An up() with the listener already
                // open changes nothing. m_changed is cleared last, since command() takes that as
                // the sign that the work is done.
                std::lock_guard lock(m_mutex);
                if (m_changed) {
                    if (m_want_up && m_listener < 0)
                        listen_now();
                    else if (!m_want_up)
                        close_all();
                    m_changed = false;
                }
            }
            // The set is rebuilt on each pass because pairs and listener come and go. The wake
            // pipe is at index 0 and the listener, if open, at 1, so the pairs start at 2 while
            // the relay is up and at 1 while it is down.
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
            if (m_listener >= 0)
                fds.push_back({m_listener, POLLIN, 0});
            const std::size_t first_pair = fds.size();
            for (const Pair& p : m_pairs) {
                fds.push_back({p.a, POLLIN, 0});
                fds.push_back({p.b, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 1000) <= 0)
                continue;
            if (fds[0].revents) {
                char drain[64];
                // Empties the pipe, or the next poll would return at once. The loop ends because
                // the pipe is non-blocking: a read from the empty pipe fails instead of waiting.
                // Then the pass starts over so that the command is looked at first.
                while (::read(m_wake[0], drain, sizeof drain) > 0) {
                }
                continue;
            }
            if (m_listener >= 0 && fds[1].revents)
                accept_one();
            std::vector<Pair> alive;
            for (std::size_t i = 0; i < m_pairs.size(); ++i) {
                const Pair p = m_pairs[i];
                const short ra = fds[first_pair + 2 * i].revents, rb = fds[first_pair + 2 * i + 1].revents;
                // A side with no revents is not read, as that read could block the single thread
                // and hold up the other connections. If either direction is over, the whole pair
                // is dropped.
                const bool ok = (!ra || pass(p.a, p.b)) && (!rb || pass(p.b, p.a));
                if (ok) {
                    alive.push_back(p);
                } else {
                    ::close(p.a);
                    ::close(p.b);
                }
            }
            m_pairs = std::move(alive);
        }
    }

    int m_upstream;
    int m_port = 0;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::vector<Pair> m_pairs;
    std::mutex m_mutex;
    bool m_want_up = true;
    bool m_changed = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The steps of one request, in sending order: its id, start data and server variables, then the
// two monitoring events, then the shutdown. run_node tells the events apart by their type, so a
// further event type here must be added to its condition as well.
std::vector<nodesim::Step> request_steps()
{
    std::vector<nodesim::Step> steps;
    for (uint16_t type : {nodesim::GET_REQUEST_ID, nodesim::RINIT, nodesim::RINIT_DATA, nodesim::MON_SERVER_VARS})
        steps.push_back({type, nodesim::defaultPayload(type), std::nullopt, std::nullopt});
    steps.push_back({nodesim::MON_REQUEST_SLOW_EXEC, nodesim::monitorPayload(2, "Slow Request Execution", 3000),
                     std::nullopt, std::nullopt});
    steps.push_back({nodesim::MON_PHP_ERROR, nodesim::monitorPayload(4, "PHP Error", 2), std::nullopt, std::nullopt});
    steps.push_back({nodesim::RSHUTDOWN, {}, std::nullopt, std::nullopt});
    return steps;
}

// Plays requests until the deadline, which is looked at only between requests, so one already
// begun is played through. A node that cannot log in counts as one failure and sends nothing.
void run_node(int node, const std::string& endpoint, benchdrive::Clock::time_point until, benchdrive::Totals& totals)
{
    zmq::context_t context(1);
    nodesim::LegacyNode peer(context, endpoint, 10000);
    if (!peer.login("outage-" + std::to_string(node)).has_value()) {
        ++totals.failures;
        return;
    }
    const auto steps = request_steps();
    while (benchdrive::Clock::now() < until) {
        const auto replies = peer.play(steps);
        for (std::size_t i = 0; i < replies.size(); ++i) {
            // Replies are matched to steps by index. An event counts only if a reply came and it
            // was no NACK, because this total is what main later expects to find either stored or
            // refused.
            const bool ok = replies[i] && replies[i]->type() != nodesim::NACK;
            if (ok && (steps[i].type == nodesim::MON_REQUEST_SLOW_EXEC || steps[i].type == nodesim::MON_PHP_ERROR))
                ++totals.events;
        }
        totals.messages += long(replies.size());
        ++totals.requests;
    }
}

// The daemon's count of refused events (mon.version through a new local-socket connection), or -1.
long refused_events(const QString& socket_path, const QByteArray& user)
{
    long refused = -1;
    return benchdrive::login_and_call(socket_path, user, &refused) < 0 ? -1 : refused;
}

// Takes the number from the VmRSS line: "VmRSS:   51200 kB" loses its first six characters and the
// blanks, and the first word gives 51200. Returns -1 if the file cannot be opened, as after the
// process has gone, or has no such line.
long resident_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    // The driver processes are started from this same executable (see applicationFilePath below),
    // so this must come first: a driver runs its nodes and leaves before any relay, daemon or
    // database connection is made.
    if (benchdrive::is_driver(argc, argv))
        return benchdrive::drive_main(argc, argv, [](const std::string&) { return benchdrive::NodeLoop(run_node); });

    QCoreApplication app(argc, argv);
    int nodes = 8, processes = 2, outage = 150;
    std::string engine = "psql";
    const char* usage = "usage: monitor_outage [-e psql|mysql] [-n nodes] [-p processes] [-d outage seconds]";
    benchdrive::parse_load_options(argc, argv, usage, nodes, processes, outage, nullptr, &engine);
    const bool mysql = engine == "mysql";
    if (!mysql && engine != "psql")
        benchopt::refuse(usage, "'" + engine + "' is no engine for -e");
    const std::string server = mysql ? "ORRERY_TEST_MYSQL_" : "ORRERY_TEST_PG_";
    const auto var = [&server](const char* suffix) { return qEnvironmentVariable((server + suffix).c_str()); };
    if (var("HOST").isEmpty()) {
        std::fprintf(stderr, "no %s server: export the environment of tests/services/start.sh\n", engine.c_str());
        return 2;
    }
    Relay relay(var("PORT").toInt());
    // The process id in the prefix gives each run its own tables, so runs on the same server at
    // the same time do not count or drop each other's events.
    const QString prefix = QStringLiteral("outage_%1").arg(::getpid());
    // The daemon gets the relay's address and port, not the server's. The last four values go in
    // with a single arg() call, so a percent sign and digit within a password are not taken for a
    // placeholder.
    QString settings = QStringLiteral("orreryd.log_verbosity_level=2\norreryd.database.type=%1\n"
                                      "orreryd.database.hostname=127.0.0.1\norreryd.database.port=%2\n"
                                      "orreryd.database.username=%3\norreryd.database.password=%4\n"
                                      "orreryd.database.dbname=%5\norreryd.database_prefix=%6\n"
                                      "orreryd.monitor.aggregate_events=yes\n")
                           .arg(QString::fromStdString(engine))
                           .arg(relay.port())
                           .arg(var("USER"), var("PASSWORD"), var("DB"), prefix);
    if (!mysql)
        settings += QStringLiteral("orreryd.database.sslmode=disable\n");

    // A view of the monitoring tables straight from the server, around the relay.
    QSqlDatabase db = QSqlDatabase::addDatabase(mysql ? QStringLiteral("QMYSQL") : QStringLiteral("QPSQL"), "observer");
    db.setHostName(var("HOST"));
    db.setPort(var("PORT").toInt());
    db.setUserName(var("USER"));
    db.setPassword(var("PASSWORD"));
    db.setDatabaseName(var("DB"));
    if (!db.open()) {
        std::fprintf(stderr, "observer: %s\n", qPrintable(db.lastError().text()));
        return 1;
    }
    // The first column of the first row, or -1 if the statement fails or gives no row.
    const auto scalar = [&db](const QString& sql) {
        QSqlQuery q(db);
        return q.exec(sql) && q.next() ? q.value(0).toLongLong() : -1;
    };
    const QString events = QStringLiteral("SELECT COUNT(*) FROM %1_monitor_events").arg(prefix);

    const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
    QTemporaryDir dir;
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port();
    const QString socket_path = dir.filePath("orreryd.sock");
    QProcess daemon;
    if (!benchdrive::start_daemon(daemon, build, dir, {"ox_sess", "ox_sock", "ox_conf", "ox_monitor", "ox_zmq"},
                                  socket_path, rep, pub, settings))
        return 1;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(rep);
    if (!benchdrive::wait_for_node_link(daemon, endpoint))
        return 1;
    const QByteArray user = getpwuid(getuid())->pw_name;
    // Tried once before the load starts, because a failed call gives -1, which the later sums
    // would take for a count.
    if (refused_events(socket_path, user) < 0) {
        std::fprintf(stderr, "orreryd does not answer mon.version on %s\n", qPrintable(socket_path));
        return 1;
    }
    const qint64 pid = daemon.processId();

    benchdrive::Drivers drivers(QCoreApplication::applicationFilePath(), QStringLiteral("outage"), endpoint, processes,
                                nodes / processes, k_before_seconds + outage + k_after_seconds);
    QElapsedTimer clock;
    clock.start();
    // Waits for a point on the common clock, not for a span, so the time spent on samples and
    // queries does not add up and push the outage away from the drivers' schedule.
    const auto at = [&clock](int seconds) {
        while (clock.elapsed() < qint64(seconds) * 1000)
            QThread::msleep(20);
    };
    at(k_before_seconds);
    // The floor and the first refused count are taken while the server is still reachable, just
    // before the relay goes down.
    const long floor_kib = resident_kib(pid);
    const long refused_before = refused_events(socket_path, user);
    relay.down();
    std::printf("monitor_outage (%s): %d nodes, two events per request; %d s up, %d s down, %d s up again\n",
                engine.c_str(), nodes, k_before_seconds, outage, k_after_seconds);
    std::printf("resident size before the outage (floor): %ld KiB\n", floor_kib);
    std::vector<std::pair<int, long>> samples;
    for (int t = 10; t <= outage; t += 10) {
        at(k_before_seconds + t);
        samples.push_back({t, resident_kib(pid)});
        std::printf("  outage +%3d s: %7ld KiB, %ld events refused\n", t, samples.back().second,
                    refused_events(socket_path, user));
        std::fflush(stdout);
    }
    relay.up();
    // Taken right after the relay listens again, so whatever is refused while the daemon finds its
    // way back already counts as refused after the return, and fails the run.
    const long refused_at_return = refused_events(socket_path, user);
    // Samples at 1, 3, ... 27 s after the return, so the last one still falls within the 30 s in
    // which the drivers send.
    for (int t = 1; t <= k_after_seconds - 2; t += 2) {
        at(k_before_seconds + outage + t);
        std::printf("  back +%3d s: %ld events refused since, %lld stored\n", t,
                    refused_events(socket_path, user) - refused_at_return, (long long)scalar(events));
        std::fflush(stdout);
    }
    bool complete = false;
    const benchdrive::Totals sent = drivers.wait(&complete);

    // The backlog drains: until everything acknowledged is stored or refused, or nothing moves for 10 s.
    QElapsedTimer still;
    still.start();
    long stored = scalar(events), refused_at_end = refused_events(socket_path, user);
    while (stored + refused_at_end < sent.events && still.elapsed() < 10000) {
        QThread::msleep(100);
        const long now = scalar(events);
        // Only a change in the number of stored events restarts the ten seconds.
        if (now != stored)
            still.restart();
        stored = now;
        refused_at_end = refused_events(socket_path, user);
    }
    const long peak_kib = std::max_element(samples.begin(), samples.end(), [](const auto& a, const auto& b) {
                              return a.second < b.second;
                          })->second;
    // After the queue filled (the first third of the outage), the size should stay where it is.
    const long settled_kib = samples[samples.size() / 3].second;
    // The daemon is stopped before its tables are dropped, so that it no longer writes to them,
    // and before its log is read.
    daemon.terminate();
    daemon.waitForFinished(60000);
    if (stored + refused_at_end != sent.events || refused_at_end != refused_at_return) {
        // What the daemon said about it.
        QFile log(dir.filePath("orreryd.log"));
        if (log.open(QIODevice::ReadOnly))
            for (const QByteArray& line : log.readAll().split('\n'))
                if (line.contains(" ERROR ") || line.contains("not stored") || line.contains("is full"))
                    std::fprintf(stderr, "%s\n", line.left(300).constData());
    }
    QSqlQuery drop(db);
    // The tables are dropped in whatever order the server lists them. CASCADE deals with the
    // foreign keys on PostgreSQL; on MySQL they are switched off for this connection, which the
    // drops below share.
    if (mysql)
        drop.exec("SET FOREIGN_KEY_CHECKS=0");
    QStringList tables;
    QSqlQuery names(db);
    // The underscore after the prefix is escaped since a bare one matches any character: the
    // pattern of a run outage_12 would otherwise also match the tables of outage_123.
    names.exec(QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_name LIKE '%1\\_%'").arg(prefix));
    while (names.next())
        tables << names.value(0).toString();
    for (const QString& table : tables)
        QSqlQuery(db).exec(QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(table));

    std::printf("acknowledged:  %ld events%s\n", sent.events, complete ? "" : " (a driver did not report)");
    std::printf("refused:       %ld before the outage, %ld by the server's return, %ld after it\n", refused_before,
                refused_at_return - refused_before, refused_at_end - refused_at_return);
    std::printf("stored:        %ld events; lost (neither stored nor refused): %ld\n", stored,
                sent.events - stored - refused_at_end);
    std::printf("resident size: %ld KiB at a third of the outage, %ld KiB at its end, peak %ld KiB; growth after "
                "the queue filled %ld KiB, %.2f of the floor\n",
                settled_kib, samples.back().second, peak_kib, samples.back().second - settled_kib,
                floor_kib > 0 ? double(samples.back().second) / double(floor_kib) : 0.0);
    std::printf("targets: no growth after the queue filled, nothing refused after the server's return, lost 0\n");
    // Equality, not "at least": more events stored than acknowledged fails the run just as lost
    // ones do.
    return refused_at_end == refused_at_return && sent.events == stored + refused_at_end ? 0 : 1;
}
