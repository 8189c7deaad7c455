#pragma once
// Connections that send without ever reading, each from an address of its own (127.0.0.2 and on),
// as many clients on many machines would: the daemon's bounds per address do not fold them into
// one. Used by the transport tests and by bench/transport_rpc.

#include <QByteArray>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NeverReadFlood {

// A batch of `count` session.version calls, ended as the line transports end a message.
inline QByteArray batch(int count)
{
    QByteArray text = "[";
    for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + QByteArray(R"({"id":)") + QByteArray::number(i) + R"(,"method":"session.version"})";
    return text + "]\n\n";
}

// A blocking TCP connection to 127.0.0.1:port from 127.0.0.(2 + index), whose sends give up after
// 200 ms (so that a stop is seen); -1 when it cannot be made.
inline int connect_from(int index, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002u + quint32(index));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval timeout{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Counts {
    std::atomic<long> sent{0};   // whole payloads sent
    std::atomic<long> closed{0}; // connections the daemon closed
};

// Until `stop`: connection i (from 127.0.0.(2 + i)) writes `payload` again and again and reads
// nothing; one the daemon closes, or that cannot be made, is opened again (after 100 ms when it
// could not be made). Returns when every connection has stopped.
inline void run(int connections, quint16 port, const QByteArray& payload, const std::atomic<bool>& stop,
                Counts& counts)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            while (!stop) {
                const int fd = connect_from(i, port);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                qsizetype offset = 0;
                while (!stop) {
                    const ssize_t n =
                        ::send(fd, payload.constData() + offset, size_t(payload.size() - offset), MSG_NOSIGNAL);
                    if (n > 0) {
                        offset += n;
                        if (offset == payload.size()) {
                            offset = 0;
                            ++counts.sent;
                        }
                    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                        continue;
                    } else {
                        ++counts.closed;
                        break;
                    }
                }
                ::close(fd);
            }
        });
    }
    for (auto& t : threads)
        t.join();
}

} // namespace NeverReadFlood
