/*
 * Plays the daemon's end of a Unix socket: a background thread takes one client at a time through
 * a line greeting and then answers its JSON-RPC messages, each ended by an empty line, from
 * replies the test set per method. serve() accepts and closes; converse() records a request, gets
 * its answer from reply_for() and sends it with write_locked(). m_mutex guards the script, the
 * records and the counts, with m_changed waking the waiting calls, while m_write_mutex guards the
 * current descriptor and the writes to it. The two are never held together.
 */
#include "fake_orreryd.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace FakeOrreryd {

namespace {

// Polls and reply delays of the server thread are cut to this length, so that m_stop is checked
// between them.
constexpr int POLL_MS = 20;
// The tool refuses a message of more bytes than this.
constexpr qsizetype RECEIVE_BOUND = 10 * 1024 * 1024;

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

Reply Reply::with_result(const QJsonValue& result)
{
    Reply r;
    r.kind = Kind::Result;
    r.result = result;
    return r;
}

Reply Reply::error(const QString& message, int code)
{
    Reply r;
    r.kind = Kind::Error;
    r.message = message;
    r.code = code;
    return r;
}

Reply Reply::bare()
{
    Reply r;
    r.kind = Kind::Bare;
    return r;
}

Reply Reply::raw_bytes(const QByteArray& bytes)
{
    Reply r;
    r.kind = Kind::Raw;
    r.raw = bytes;
    return r;
}

Reply Reply::not_json(const QByteArray& text)
{
    // The terminator stays correct, so the message is complete and only its content is bad.
    return raw_bytes(text + "\n\n");
}

Reply Reply::oversized()
{
    QByteArray bytes = "{\"id\":0,\"result\":\"";
    // The opening text has 18 bytes, so the bound less 19 fill bytes follow, and the closing two
    // bring the message to the bound plus 1. The terminator comes on top.
    bytes += QByteArray(RECEIVE_BOUND - bytes.size() - 1, 'x');
    bytes += "\"}";
    bytes += "\n\n";
    return raw_bytes(bytes);
}

Reply Reply::silent()
{
    Reply r;
    r.kind = Kind::Silent;
    return r;
}

Reply Reply::close()
{
    Reply r;
    r.kind = Kind::Close;
    return r;
}

Reply& Reply::late(int ms)
{
    delay_ms = ms;
    return *this;
}

Reply& Reply::split(int bytes)
{
    chunk = bytes;
    return *this;
}

Reply& Reply::event_before(const QJsonObject& e)
{
    events_before << e;
    return *this;
}

Reply& Reply::event_after(const QJsonObject& e)
{
    events_after << e;
    return *this;
}

QJsonObject event(const QString& name, const QJsonObject& params)
{
    return QJsonObject{{QStringLiteral("event"), name}, {QStringLiteral("params"), params}};
}

Server::Server(const QString& dir)
    : m_socket_path(QDir(dir).filePath(QStringLiteral("orreryd.sock"))),
      m_config_path(QDir(dir).filePath(QStringLiteral("orreryd.ini")))
{
    QFile config(m_config_path);
    if (config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        config.write("orreryd.socket.listen=" + QFile::encodeName(m_socket_path) + "\n");

    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_socket_path);
    // The path must leave room for the zero byte that the cleared addr supplies. A longer one,
    // like a failed bind or listen, ends the constructor without a thread.
    if (size_t(path.size()) >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ::unlink(path.constData());
    // A socket file left at this path would make bind fail, hence the unlink before it. Further
    // clients wait in the backlog while one is served.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listener, 8) != 0)
        return;
    // Started last and in the body, because serve() uses members declared after m_thread, which
    // are constructed later than it.
    m_thread = std::thread([this] { serve(); });
}

Server::~Server()
{
    // The thread polls the listener, so it must end before that is closed. It is not joinable when
    // the constructor returned early.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
    ::unlink(QFile::encodeName(m_socket_path).constData());
}

void Server::answer(const QString& method, const Reply& reply)
{
    answer(method, QList<Reply>{reply});
}

void Server::answer(const QString& method, const QList<Reply>& replies)
{
    const std::lock_guard lock(m_mutex);
    // Replaces the method's whole list, including replies not yet used.
    m_replies.insert(method, replies);
}

void Server::answer_any(const Reply& reply)
{
    const std::lock_guard lock(m_mutex);
    m_any = reply;
}

// Returns a copy, so that converse() can sleep and write without holding the script's lock.
Reply Server::reply_for(const QString& method)
{
    const std::lock_guard lock(m_mutex);
    auto it = m_replies.find(method);
    if (it == m_replies.end() || it->isEmpty())
        return m_any ? *m_any : Reply::error(QStringLiteral("Method not found"), -32601);
    // With the list A, B three requests get A, B and B, as the last reply is copied and not taken.
    return it->size() > 1 ? it->takeFirst() : it->constFirst();
}

bool Server::notify(const QJsonObject& e)
{
    // Held from the check to the send, so that serve() cannot close the descriptor in between.
    const std::lock_guard lock(m_write_mutex);
    if (m_current_fd < 0)
        return false;
    const QByteArray bytes = compact(e) + "\n\n";
    return ::send(m_current_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

QByteArray Server::log() const
{
    const std::lock_guard lock(m_mutex);
    return m_log;
}

QByteArray Server::rpc_log() const
{
    const std::lock_guard lock(m_mutex);
    return m_rpc_log;
}

QList<Request> Server::requests() const
{
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

QStringList Server::methods() const
{
    const std::lock_guard lock(m_mutex);
    QStringList out;
    for (const Request& r : m_requests)
        out << r.method;
    return out;
}

void Server::clear_log()
{
    const std::lock_guard lock(m_mutex);
    m_log.clear();
    m_rpc_log.clear();
    m_requests.clear();
}

int Server::connections() const
{
    const std::lock_guard lock(m_mutex);
    return m_connections;
}

bool Server::wait_requests(int count, int timeout_ms) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_requests.size() >= count; });
}

bool Server::wait_closed(int connection, int timeout_ms) const
{
    std::unique_lock lock(m_mutex);
    // Connections are served in turn, so once n of them have closed, the nth is among them.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_closed >= connection; });
}

qint64 Server::elapsed_ms() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
}

void Server::serve()
{
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, POLL_MS) <= 0)
            continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int connection;
        {
            const std::lock_guard lock(m_mutex);
            connection = ++m_connections;
        }
        {
            // Set and reset under the write lock, the reset together with the close, so that
            // notify() sees either an open descriptor or -1.
            const std::lock_guard lock(m_write_mutex);
            m_current_fd = fd;
        }
        converse(fd, connection);
        {
            const std::lock_guard lock(m_write_mutex);
            m_current_fd = -1;
            ::close(fd);
        }
        {
            const std::lock_guard lock(m_mutex);
            ++m_closed;
        }
        m_changed.notify_all();
    }
}

bool Server::write_locked(int fd, const QByteArray& bytes, int chunk)
{
    // Ten bytes with chunk 4 go out as 4, 4 and 2, with a pause before each piece but the first;
    // chunk 0 makes one piece. Empty bytes skip the loop and count as written.
    const qsizetype step = chunk > 0 ? chunk : bytes.size();
    for (qsizetype at = 0; at < bytes.size(); at += step) {
        if (at > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::lock_guard lock(m_write_mutex);
        const char* p = bytes.constData() + at;
        size_t left = size_t(std::min(step, bytes.size() - at));
        while (left > 0) {
            // A client that went away gives an error here instead of SIGPIPE, which would by
            // default end the test process. The loop is needed because send may take fewer bytes
            // than asked.
            const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            left -= size_t(n);
        }
    }
    return true;
}

void Server::converse(int fd, int connection)
{
    QByteArray buffer;
    // More bytes into the buffer; false once the client closed or the server stops.
    const auto read_more = [&]() -> bool {
        for (;;) {
            if (m_stop)
                return false;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, POLL_MS);
            if (ready == 0)
                continue;
            if (ready < 0 && errno == EINTR)
                continue;
            char bytes[65536];
            // A failed poll is treated like a failed recv; 0 from recv means that the client
            // closed its end.
            const ssize_t n = ready > 0 ? ::recv(fd, bytes, sizeof bytes, 0) : -1;
            if (n <= 0)
                return false;
            buffer.append(bytes, n);
            {
                const std::lock_guard lock(m_mutex);
                m_log.append(bytes, n);
            }
            return true;
        }
    };
    const auto read_line = [&](QByteArray& line) -> bool {
        qsizetype end;
        while ((end = buffer.indexOf('\n')) < 0)
            if (!read_more())
                return false;
        // What follows the line feed stays buffered, so a request sent together with the last
        // greeting line is not lost.
        line = buffer.left(end);
        buffer.remove(0, end + 1);
        return true;
    };

    QByteArray line;
    // The client's two lines are awaited but their content is not checked; log() shows them to the
    // test.
    if (!write_locked(fd, "READY Orrery 9.9.9 (fake)\n") || !read_line(line) || !write_locked(fd, "ACK\n") ||
        !read_line(line) || !write_locked(fd, QStringLiteral("SID fake-%1\n").arg(connection).toUtf8()))
        return;

    for (;;) {
        qsizetype end;
        // Empty lines between messages (an indented request's own last line feed) are no request;
        // log() keeps them.
        while ((end = buffer.indexOf("\n\n")) < 0 || buffer.startsWith('\n')) {
            // The loop ends with a buffer that starts with something other than a line feed, so
            // end is above 0. From "{}\n\n\n{}\n\n" the first request takes four bytes, and the
            // spare line feed is dropped here.
            if (buffer.startsWith('\n')) {
                buffer.remove(0, 1);
                continue;
            }
            if (!read_more())
                return;
        }
        Request request;
        request.bytes = buffer.left(end + 2);
        buffer.remove(0, end + 2);
        // Text that is no JSON object gives an empty object and an empty method name; it is still
        // recorded and answered.
        request.json = QJsonDocument::fromJson(request.bytes).object();
        request.method = request.json.value(QStringLiteral("method")).toString();
        request.ms = elapsed_ms();
        request.connection = connection;
        {
            const std::lock_guard lock(m_mutex);
            m_requests << request;
            m_rpc_log += request.bytes;
        }
        // Waiters wake before the reply is written, so a test can act during a reply's delay.
        m_changed.notify_all();

        const Reply reply = reply_for(request.method);
        // A delay of 50 ms sleeps 20, 20 and 10.
        for (int waited = 0; waited < reply.delay_ms && !m_stop; waited += POLL_MS)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(POLL_MS, reply.delay_ms - waited)));
        for (const QJsonObject& e : reply.events_before)
            write_locked(fd, compact(e) + "\n\n");

        // A request without an id gives an undefined value, which QJsonObject does not store, so
        // the reply has no id either.
        QJsonObject object{{QStringLiteral("id"), request.json.value(QStringLiteral("id"))}};
        QByteArray bytes;
        switch (reply.kind) {
        case Reply::Kind::Result:
            object.insert(QStringLiteral("result"), reply.result);
            bytes = compact(object) + "\n\n";
            break;
        case Reply::Kind::Error: {
            QJsonObject error{{QStringLiteral("code"), reply.code}};
            if (!reply.message.isEmpty())
                error.insert(QStringLiteral("message"), reply.message);
            object.insert(QStringLiteral("error"), error);
            bytes = compact(object) + "\n\n";
            break;
        }
        case Reply::Kind::Bare:
            bytes = compact(object) + "\n\n";
            break;
        case Reply::Kind::Raw:
            bytes = reply.raw;
            break;
        // bytes stays empty, so no reply is written, but the events before and after still go out.
        case Reply::Kind::Silent:
            break;
        case Reply::Kind::Close:
            ::shutdown(fd, SHUT_RDWR);
            // serve() owns the descriptor and closes it, hence just a shutdown here. The events
            // before have been written by now; those after are skipped.
            return;
        }
        if (!bytes.isEmpty() && !write_locked(fd, bytes, reply.chunk))
            return;
        for (const QJsonObject& e : reply.events_after)
            write_locked(fd, compact(e) + "\n\n");
    }
}

} // namespace FakeOrreryd
