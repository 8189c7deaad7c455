#pragma once
// A blocking API client on a bare descriptor, for the tests that need a reader that stops reading:
// nothing is read from the socket unless the test asks for a message, and what the client sends is
// written whole, whatever waits for it to read. It speaks the local socket's greeting, the line
// framing of the local socket and TCP (a message, then an empty line), and WebSocket (the opening
// request, masked text frames out, messages of any number of frames in).

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <optional>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace TransportTest {

class RawApiClient
{
public:
    enum class Kind { Local, Tcp, WebSocket };

    explicit RawApiClient(Kind kind) : m_kind(kind) {}
    ~RawApiClient() { close(); }
    RawApiClient(const RawApiClient&) = delete;
    RawApiClient& operator=(const RawApiClient&) = delete;

    // Connects to the local socket's path (Local) or to 127.0.0.1:port, and for WebSocket makes the
    // opening handshake; for Local also the greeting, which gives the system session's id.
    bool open(const QString& path, quint16 port)
    {
        if (!make_socket())
            return false;
        if (m_kind == Kind::Local) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray bytes = path.toLocal8Bit();
            if (bytes.size() >= qsizetype(sizeof(address.sun_path)))
                return false;
            std::copy(bytes.begin(), bytes.end(), address.sun_path);
            if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
                return false;
            if (!line().startsWith("READY "))
                return false;
            send_raw("IDENT raw-client\n");
            if (line() != "ACK\n")
                return false;
            send_raw("JSONRPC\n");
            const QByteArray sid_line = line();
            if (!sid_line.startsWith("SID "))
                return false;
            sid = sid_line.mid(4).trimmed();
            return true;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            return false;
        if (m_kind == Kind::Tcp)
            return true;
        const QByteArray key = QByteArray::number(QRandomGenerator::global()->generate64()).toBase64();
        send_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                 "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QElapsedTimer clock;
        clock.start();
        while (m_in.indexOf("\r\n\r\n") < 0)
            if (!fill(10000 - int(clock.elapsed())))
                return false;
        const qsizetype end = m_in.indexOf("\r\n\r\n") + 4;
        const bool switched = m_in.startsWith("HTTP/1.1 101");
        m_in.remove(0, end);
        return switched;
    }

    // Logs the session in as the user (TCP and WebSocket); the session id, empty when refused.
    QByteArray login(const QString& user, const QString& password)
    {
        const QJsonObject reply =
            call(QStringLiteral("session.create"), QJsonObject{{"user", user}, {"token", password}});
        sid = reply.value("result").toObject().value("sid").toString().toUtf8();
        return sid;
    }

    // Sends one message in the transport's framing; false once the daemon has closed the connection.
    bool send(const QByteArray& json)
    {
        if (m_kind != Kind::WebSocket)
            return send_raw(json + "\n\n");
        return send_frame(0x81, json);
    }

    // WebSocket: one frame with this first byte (FIN, opcode), masked as clients must.
    bool send_frame(unsigned char first, const QByteArray& payload)
    {
        QByteArray frame;
        frame.append(char(first));
        if (payload.size() < 126) {
            frame.append(char(0x80 | payload.size()));
        } else if (payload.size() < 65536) {
            frame.append(char(0x80 | 126));
            frame.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
        } else {
            frame.append(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                frame.append(char((quint64(payload.size()) >> shift) & 0xFF));
        }
        const quint32 mask = QRandomGenerator::global()->generate();
        const char key[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
        frame.append(key, 4);
        const qsizetype start = frame.size();
        frame.append(payload);
        char* masked = frame.data() + start;
        for (qsizetype i = 0; i < payload.size(); ++i)
            masked[i] = char(masked[i] ^ key[i % 4]);
        return send_raw(frame);
    }

    // WebSocket: sends a ping and reads until its pong (the daemon has read everything before it);
    // false when none came in time or the connection ended. Messages read meanwhile are kept.
    bool ping(int timeoutMs = 20000)
    {
        const int before = m_pongs;
        if (!send_frame(0x89, {}))
            return false;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            while (std::optional<QByteArray> message = take_message())
                notifications << *message;
            if (m_pongs != before)
                return true;
            if (m_ended || !fill(timeoutMs - int(clock.elapsed())))
                return false;
        }
    }

    // Calls the method and reads until its reply; the notifications before it are kept.
    QJsonObject call(const QString& method, const QJsonValue& params = QJsonValue(QJsonValue::Undefined),
                     int timeoutMs = 20000)
    {
        QJsonObject request{{"id", ++m_id}, {"method", method}};
        if (!params.isUndefined())
            request.insert("params", params);
        if (!send(QJsonDocument(request).toJson(QJsonDocument::Compact)))
            return {};
        for (;;) {
            const std::optional<QByteArray> message = next(timeoutMs);
            if (!message)
                return {};
            const QJsonObject object = QJsonDocument::fromJson(*message).object();
            if (object.value("id").toInt() == m_id)
                return object;
            notifications << *message;
        }
    }

    // The next whole message as the daemon sent it; none when none came in time or the connection
    // ended.
    std::optional<QByteArray> next(int timeoutMs = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (std::optional<QByteArray> message = take_message())
                return message;
            const int left = timeoutMs - int(clock.elapsed());
            if (left <= 0 || !fill(left))
                return std::nullopt;
        }
    }

    // Whether the daemon ended the connection: the end is seen once everything before it was read.
    bool ended() const { return m_ended; }
    // WebSocket: the code of the daemon's close frame, 0 without one.
    int close_code() const { return m_close_code; }

    // Whether bytes came that the client has not taken, waiting up to the time; reads nothing.
    bool waiting(int timeoutMs) const
    {
        pollfd p{m_fd, POLLIN, 0};
        return m_in.size() > m_start || (m_fd >= 0 && ::poll(&p, 1, std::max(0, timeoutMs)) > 0);
    }

    // The client's own port (TCP and WebSocket), 0 when it has none.
    quint16 local_port() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            address.sin_family != AF_INET)
            return 0;
        return ntohs(address.sin_port);
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    QByteArray sid;
    // Messages that came while a call waited for its reply.
    QList<QByteArray> notifications;

private:
    // A write that the daemon does not take within 30 s fails rather than holding the test.
    bool make_socket()
    {
        m_fd = ::socket(m_kind == Kind::Local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{30, 0};
        return m_fd >= 0 && ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
    }

    bool send_raw(const QByteArray& bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return false;
        }
        return true;
    }

    // Reads what came, waiting up to the time for something; false at the end or when nothing came.
    bool fill(int timeoutMs)
    {
        if (m_fd < 0 || m_ended)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, std::max(0, timeoutMs)) <= 0)
            return false;
        char buffer[1 << 16];
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            m_ended = true;
            return false;
        }
        m_in.append(buffer, n);
        return true;
    }

    QByteArray line()
    {
        QElapsedTimer clock;
        clock.start();
        while (m_in.indexOf('\n') < 0)
            if (!fill(10000 - int(clock.elapsed())))
                return {};
        const qsizetype end = m_in.indexOf('\n') + 1;
        const QByteArray l = m_in.left(end);
        m_in.remove(0, end);
        return l;
    }

    std::optional<QByteArray> take_message()
    {
        if (m_kind != Kind::WebSocket) {
            for (;;) {
                // From where the last search stopped: a large message comes in many reads.
                const qsizetype end = m_in.indexOf("\n\n", std::max(m_start, m_scanned - 1));
                if (end < 0) {
                    m_scanned = m_in.size();
                    return std::nullopt;
                }
                QByteArray message = m_in.mid(m_start, end - m_start);
                m_start = end + 2;
                m_scanned = m_start;
                compact();
                // An empty line alone answers an empty line: no message.
                if (!message.trimmed().isEmpty())
                    return message;
            }
        }
        for (;;) {
            const qsizetype available = m_in.size() - m_start;
            if (available < 2)
                return std::nullopt;
            const uchar* head = reinterpret_cast<const uchar*>(m_in.constData() + m_start);
            const bool fin = head[0] & 0x80;
            const int opcode = head[0] & 0x0F;
            quint64 length = head[1] & 0x7F;
            qsizetype header = 2;
            if (length == 126) {
                if (available < 4)
                    return std::nullopt;
                length = (quint64(head[2]) << 8) | head[3];
                header = 4;
            } else if (length == 127) {
                if (available < 10)
                    return std::nullopt;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | head[2 + i];
                header = 10;
            }
            if (quint64(available - header) < length)
                return std::nullopt;
            const QByteArray payload = m_in.mid(m_start + header, qsizetype(length));
            m_start += header + qsizetype(length);
            compact();
            if (opcode == 8) {
                m_close_code = payload.size() >= 2 ? (uchar(payload[0]) << 8) | uchar(payload[1]) : 0;
                m_ended = true;
                return std::nullopt;
            }
            if (opcode == 10)
                ++m_pongs;
            if (opcode != 0 && opcode != 1)
                continue; // pings and pongs
            m_fragments += payload;
            if (fin) {
                QByteArray message;
                message.swap(m_fragments);
                return message;
            }
        }
    }

    void compact()
    {
        if (m_start > (1 << 20) && m_start >= m_in.size() / 2) {
            m_in.remove(0, m_start);
            m_scanned -= m_start;
            m_start = 0;
        }
    }

    Kind m_kind;
    int m_fd = -1;
    int m_id = 0;
    bool m_ended = false;
    int m_close_code = 0;
    int m_pongs = 0;
    QByteArray m_in;
    qsizetype m_start = 0;
    qsizetype m_scanned = 0; // no message ends before it
    QByteArray m_fragments;
};

} // namespace TransportTest
