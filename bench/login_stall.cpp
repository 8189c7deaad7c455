// Logins that stall no one: the real orreryd on an idle machine-sized setup (sessions, the local
// socket and TCP, the configuration store, monitoring, the node link without nodes). While one TCP
// client logs in as the default admin N times in a row (its password stored as PBKDF2-SHA256 with
// 600,000 iterations), a second client on the local socket calls session.version and
// mon.get_issues back to back. Printed per round: p50, p99 and max of each call during the logins,
// the same calls with no login running (the floor, measured before and after the logins in the same
// round) and the ratio of the p99s; then the logins' own times.
//   login_stall [-n logins per round (10)] [-r rounds (3)] [-f floor seconds before and after (1.5)]

#include "bench_options.h"
#include "node_drivers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <pwd.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using benchdrive::line_message;
using benchdrive::percentile;

const char* const PASSWORD = "bench-Secret-1";
const char* const METHODS[] = {"session.version", "mon.get_issues"};

// The local socket as orreryctl reaches it: a system session, calls one after the other.
class Caller
{
public:
    bool open(const QString& path, const QByteArray& user)
    {
        m_socket.connectToServer(path);
        if (!m_socket.waitForConnected(5000) || !line().startsWith("READY"))
            return false;
        m_socket.write("IDENT " + user + "\nJSONRPC\n");
        m_socket.flush();
        return line() == "ACK\n" && line().startsWith("SID ");
    }

    // The round trip of one call in milliseconds; negative when it failed.
    double call(const char* method)
    {
        QElapsedTimer clock;
        clock.start();
        m_socket.write("{\"id\":" + QByteArray::number(++m_id) + ",\"method\":\"" + method + "\",\"params\":{}}\n\n");
        m_socket.flush();
        const QJsonObject reply = QJsonDocument::fromJson(line_message(m_socket, 10000)).object();
        if (reply.value("id").toInteger() != m_id || !reply.contains("result"))
            return -1;
        return double(clock.nsecsElapsed()) / 1e6;
    }

private:
    QByteArray line() { return benchdrive::read_line(m_socket, 10000); }

    QLocalSocket m_socket;
    qint64 m_id = 0;
};

// One login over a new TCP connection; its time in milliseconds, negative when it was refused.
double login(quint16 port)
{
    QTcpSocket socket;
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return -1;
    const QJsonObject params{{"user", "admin"}, {"token", PASSWORD}};
    socket.write(QJsonDocument(QJsonObject{{"id", 1}, {"method", "session.create"}, {"params", params}})
                     .toJson(QJsonDocument::Compact) +
                 "\n\n");
    socket.flush();
    const QJsonObject reply = QJsonDocument::fromJson(line_message(socket, 10000)).object();
    return reply.contains("result") ? double(clock.nsecsElapsed()) / 1e6 : -1;
}

double maximum(const std::vector<double>& values)
{
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

using Samples = std::map<std::string, std::vector<double>>;

// The methods in turn until `done` says so; false when a call failed.
template <typename Done> bool poll(Caller& caller, Samples& samples, Done done)
{
    while (!done())
        for (const char* method : METHODS) {
            const double ms = caller.call(method);
            if (ms < 0)
                return false;
            samples[method].push_back(ms);
        }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int logins = 10, rounds = 3;
    double floor_seconds = 1.5;
    benchopt::parse(argc, argv, "usage: login_stall [-n logins per round (10)] [-r rounds (3)] [-f floor seconds (1.5)]",
                    {benchopt::integer("-n", logins), benchopt::integer("-r", rounds),
                     benchopt::real("-f", floor_seconds, 0.1)});
    QCoreApplication app(argc, argv);

    const QString build = QStringLiteral(ORRERY_BENCH_BUILD_DIR);
    QTemporaryDir dir;
    const QString socket_path = dir.filePath("orreryd.sock");
    const quint16 rep = benchdrive::free_port(), pub = benchdrive::free_port(), tcp = benchdrive::free_port();
    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The first start stores the default admin's password as the daemon stores every password.
    env.insert("ORRERY_DEFAULT_PASSWORD", PASSWORD);
    daemon.setProcessEnvironment(env);
    if (!benchdrive::start_daemon(daemon, build, dir, {"ox_sess", "ox_sock", "ox_conf", "ox_monitor", "ox_zmq"},
                                  socket_path, rep, pub, QStringLiteral("orreryd.socket.interface=127.0.0.1:%1\n").arg(tcp)))
        return 1;
    if (!benchdrive::wait_for_node_link(daemon, "tcp://127.0.0.1:" + std::to_string(rep)))
        return 1;
    Caller caller;
    if (!caller.open(socket_path, getpwuid(getuid())->pw_name)) {
        std::fprintf(stderr, "no JSON-RPC session on %s\n", qPrintable(socket_path));
        return 1;
    }
    // Warm: the first calls and the first login pay for what is loaded once.
    Samples warm;
    QElapsedTimer clock;
    clock.start();
    poll(caller, warm, [&] { return clock.elapsed() > 300; });
    if (login(tcp) < 0) {
        std::fprintf(stderr, "the admin's login was refused\n");
        return 1;
    }

    std::printf("login_stall: %d logins in a row per round (PBKDF2-SHA256, 600,000 iterations) while a local-socket "
                "client calls; floor: the same calls without logins, %.1f s before and after\n",
                logins, floor_seconds);
    bool ok = true;
    for (int round = 1; round <= rounds; ++round) {
        Samples floor, loaded;
        const qint64 floor_ms = qint64(floor_seconds * 1000);
        clock.restart();
        ok &= poll(caller, floor, [&] { return clock.elapsed() >= floor_ms; });

        std::atomic<bool> done{false};
        std::vector<double> login_ms;
        std::thread client([&] {
            for (int i = 0; i < logins; ++i)
                login_ms.push_back(login(tcp));
            done = true;
        });
        ok &= poll(caller, loaded, [&] { return done.load(); });
        client.join();

        clock.restart();
        ok &= poll(caller, floor, [&] { return clock.elapsed() >= floor_ms; });

        std::printf("round %d\n", round);
        for (const char* method : METHODS) {
            const std::vector<double>& l = loaded[method];
            const std::vector<double>& f = floor[method];
            const double p99 = percentile(l, 0.99), floor_p99 = percentile(f, 0.99);
            std::printf("  %-16s during logins p50 %7.2f  p99 %7.2f  max %7.2f ms (%5zu calls) | floor p50 %5.2f  "
                        "p99 %5.2f  max %6.2f ms | p99 ratio %6.1f\n",
                        method, percentile(l, 0.5), p99, maximum(l), l.size(), percentile(f, 0.5), floor_p99,
                        maximum(f), floor_p99 > 0 ? p99 / floor_p99 : 0.0);
        }
        const long refused = std::count_if(login_ms.begin(), login_ms.end(), [](double ms) { return ms < 0; });
        login_ms.erase(std::remove_if(login_ms.begin(), login_ms.end(), [](double ms) { return ms < 0; }), login_ms.end());
        std::printf("  logins: p50 %.0f ms, max %.0f ms, %ld refused\n", percentile(login_ms, 0.5), maximum(login_ms),
                    refused);
        ok &= refused == 0;
        std::fflush(stdout);
    }
    daemon.terminate();
    daemon.waitForFinished(15000);
    return ok ? 0 : 2;
}
