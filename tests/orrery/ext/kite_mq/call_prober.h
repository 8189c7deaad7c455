#pragma once
// A connection of its own on the daemon's local socket that keeps calling while a test loads the
// daemon, for the tests that show that other callers are served meanwhile.

#include "../ox_sock/json_line_client.h"

#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace kitetest {

// Calls `kite.version` on a connection of its own every 10 ms without waiting for the answers, and
// notes when each was sent and how long its answer took. A main thread that stalls delays every call
// sent during the stall, so a high percentile of many small calls shows the stall, while a probe
// that the machine's load holds up now and then does not.
class Prober
{
public:
    using Clock = std::chrono::steady_clock;
    struct Probe {
        Clock::time_point sent;
        qint64 delay_ms = -1; // -1 while unanswered
        bool answered = false;
    };

    explicit Prober(QString socket) : m_socket(std::move(socket)) {}
    ~Prober() { stop(); }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    // Sends no more calls and waits for the answers of those sent (a minute at most: a loaded
    // machine answers late, not never); unanswered calls count with the time they have waited.
    void stop()
    {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    // The delay at the percentile (0-100) of the calls sent in [from, to]; -1 for none.
    qint64 percentile(Clock::time_point from, Clock::time_point to, double p) const
    {
        std::vector<qint64> delays;
        for (const Probe& probe : m_probes)
            if (probe.sent >= from && probe.sent <= to)
                delays.push_back(probe.delay_ms);
        if (delays.empty())
            return -1;
        std::sort(delays.begin(), delays.end());
        return delays[std::min(delays.size() - 1, size_t(p / 100.0 * double(delays.size())))];
    }
    qsizetype count(Clock::time_point from, Clock::time_point to) const
    {
        return std::count_if(m_probes.begin(), m_probes.end(),
                             [&](const Probe& probe) { return probe.sent >= from && probe.sent <= to; });
    }
    bool connected() const { return m_connected; }
    qsizetype unanswered(Clock::time_point from, Clock::time_point to) const
    {
        return std::count_if(m_probes.begin(), m_probes.end(), [&](const Probe& probe) {
            return probe.sent >= from && probe.sent <= to && !probe.answered;
        });
    }

private:
    void run()
    {
        TransportTest::JsonLineClient client;
        m_connected = client.connect_local(m_socket, "kite-e2e-probe");
        std::vector<Probe> probes;
        Clock::time_point next_call = Clock::now();
        std::optional<Clock::time_point> deadline;
        qsizetype answered = 0;
        while (m_connected && (!deadline || (answered < qsizetype(probes.size()) && Clock::now() < *deadline))) {
            const Clock::time_point now = Clock::now();
            if (m_done && !deadline)
                deadline = now + std::chrono::seconds(60);
            if (!deadline && now >= next_call) {
                probes.push_back({now});
                client.write(QStringLiteral(R"({"id": %1, "method": "kite.version"})").arg(probes.size()).toUtf8() +
                             "\n\n");
                next_call = now + std::chrono::milliseconds(10);
            }
            const QJsonObject answer = client.next(1);
            const qsizetype id = answer.value("id").toInteger();
            if (id >= 1 && id <= qsizetype(probes.size()) && answer.contains("result") &&
                probes[size_t(id - 1)].delay_ms < 0) {
                probes[size_t(id - 1)].delay_ms = ms(Clock::now() - probes[size_t(id - 1)].sent);
                probes[size_t(id - 1)].answered = true;
                ++answered;
            }
        }
        const Clock::time_point end = Clock::now();
        for (Probe& probe : probes)
            if (probe.delay_ms < 0)
                probe.delay_ms = ms(end - probe.sent);
        m_probes = std::move(probes);
    }
    static qint64 ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

    QString m_socket;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_connected{false};
    std::vector<Probe> m_probes; // read once the thread has ended
    std::thread m_thread;
};

} // namespace kitetest
