#pragma once
// Connections of one address that send rounds of requests to a line transport as fast as the daemon
// answers them, on a thread of their own: each sends a round, and the next once every reply of the
// last one came (every reply ends with an empty line). A connection that the daemon closes is
// replaced by a new one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace TransportTest {

class LoginFlood
{
public:
    // The round that a connection sends next (the count of rounds sent so far in all), and how
    // many replies it asks for.
    using Round = std::function<QByteArray(qint64 sent)>;

    LoginFlood(quint16 port, const char* from, int connections, Round round, int replies_per_round)
        : m_port(port), m_from(from), m_round(std::move(round)), m_replies_per_round(replies_per_round)
    {
        m_conns.resize(size_t(connections));
        m_thread = std::thread([this] { run(); });
    }
    ~LoginFlood()
    {
        m_stop = true;
        m_thread.join();
        for (Conn& c : m_conns)
            if (c.fd >= 0)
                ::close(c.fd);
    }
    qint64 replies() const { return m_replies; }
    // Connections that the daemon closed.
    qint64 closed() const { return m_closed; }

private:
    struct Conn {
        int fd = -1;
        int outstanding = 0;
        char last = 0;
    };

    bool open(Conn& c)
    {
        c = Conn();
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, m_from.c_str(), &source.sin_addr);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (c.fd < 0 || ::bind(c.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (c.fd >= 0)
                ::close(c.fd);
            c.fd = -1;
            return false;
        }
        return true;
    }

    void drop(Conn& c)
    {
        ::close(c.fd);
        c.fd = -1;
        ++m_closed;
    }

    void run()
    {
        std::vector<pollfd> fds(m_conns.size());
        char buffer[65536];
        while (!m_stop) {
            for (size_t i = 0; i < m_conns.size(); ++i) {
                Conn& c = m_conns[i];
                fds[i] = pollfd{-1, 0, 0};
                if (c.fd < 0 && !open(c))
                    continue;
                if (c.outstanding == 0) {
                    const QByteArray round = m_round(m_sent++);
                    if (::send(c.fd, round.constData(), size_t(round.size()), MSG_NOSIGNAL) != round.size()) {
                        drop(c);
                        continue;
                    }
                    c.outstanding = m_replies_per_round;
                }
                fds[i] = pollfd{c.fd, POLLIN, 0};
            }
            if (::poll(fds.data(), nfds_t(fds.size()), 100) <= 0)
                continue;
            for (size_t i = 0; i < m_conns.size(); ++i) {
                Conn& c = m_conns[i];
                if (c.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got <= 0) {
                    drop(c);
                    continue;
                }
                for (ssize_t k = 0; k < got; ++k) {
                    if (buffer[k] == '\n' && c.last == '\n') {
                        --c.outstanding;
                        ++m_replies;
                        c.last = 0;
                        continue;
                    }
                    c.last = buffer[k];
                }
            }
        }
    }

    const quint16 m_port;
    const std::string m_from;
    const Round m_round;
    const int m_replies_per_round;
    std::vector<Conn> m_conns;
    qint64 m_sent = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_replies{0};
    std::atomic<qint64> m_closed{0};
    std::thread m_thread;
};

} // namespace TransportTest
