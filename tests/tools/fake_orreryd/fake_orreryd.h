#pragma once
// A stand-in for the daemon's local socket, for the control tool's command tests: it greets like
// orreryd (READY banner, IDENT/ACK, JSONRPC/SID), then answers each JSON-RPC request as the test
// scripted its method, and keeps every byte that clients sent. Connections are served one after
// the other, each by the same script, so that a test can run the tool several times.
//
//   FakeOrreryd::Server fake(dir.path());
//   fake.answer("jq.get_queues", Reply::result(QJsonArray{...}));
//   run orreryctl -c fake.config_path() jobqueue queue list
//   EXPECT_EQ(fake.rpc_log(), "{\"id\":1,\"method\":\"jq.get_queues\"}\n\n");

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace FakeOrreryd {

// What the fake writes for one request. The reply object copies the request's "id".
struct Reply {
    enum class Kind {
        Result,  // {"id", "result"}
        Error,   // {"id", "error": {"code", "message"}}
        Bare,    // {"id"} alone: neither result nor error
        Raw,     // the bytes as given, terminator included
        Silent,  // nothing
        Close,   // the connection is closed instead of a reply
    };

    Kind kind = Kind::Result;
    QJsonValue result;
    int code = 0;
    QString message;
    QByteArray raw;
    // Written this long after the request came.
    int delay_ms = 0;
    // Written in pieces of this many bytes, 20 ms apart; 0 writes at once.
    int chunk = 0;
    // Notifications ({"event", "params"}) written before and after the reply.
    QList<QJsonObject> events_before;
    QList<QJsonObject> events_after;

    static Reply with_result(const QJsonValue& result);
    static Reply error(const QString& message, int code = -32000);
    static Reply bare();
    static Reply raw_bytes(const QByteArray& bytes);
    // A message that is no JSON, properly terminated.
    static Reply not_json(const QByteArray& text = "this is no JSON");
    // A result whose message is one byte over the tool's receive bound (10 MiB).
    static Reply oversized();
    static Reply silent();
    static Reply close();

    Reply& late(int ms);
    Reply& split(int bytes);
    Reply& event_before(const QJsonObject& event);
    Reply& event_after(const QJsonObject& event);
};

// A notification as the daemon sends it.
QJsonObject event(const QString& name, const QJsonObject& params = {});

// One request as it came.
struct Request {
    QByteArray bytes;    // the message with its terminator, as sent
    QJsonObject json;    // empty when the message was no JSON object
    QString method;
    qint64 ms = 0;       // since the server started
    int connection = 0;  // 1, 2, ... in the order of accepting
};

class Server
{
public:
    // Listens on "<dir>/orreryd.sock" and writes "<dir>/orreryd.ini" naming it as socket.listen.
    explicit Server(const QString& dir);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    QString socket_path() const { return m_socket_path; }
    // For the tool's -c option.
    QString config_path() const { return m_config_path; }

    // Each request of the method takes the next reply of the list; the last one stays. A method
    // without replies is answered with the error -32601 "Method not found".
    void answer(const QString& method, const Reply& reply);
    void answer(const QString& method, const QList<Reply>& replies);
    // For every method without replies of its own.
    void answer_any(const Reply& reply);

    // Writes a notification to the client connected now; false without one.
    bool notify(const QJsonObject& event);

    // Every byte that clients sent, the greeting lines included.
    QByteArray log() const;
    // The bytes after each connection's switch to JSON-RPC, in order: the requests exactly.
    QByteArray rpc_log() const;
    QList<Request> requests() const;
    QStringList methods() const;
    int connections() const;
    // Forgets the bytes and requests kept so far (the counts of connections stay).
    void clear_log();

    // Until so many requests came (counted from the start); false after the time.
    bool wait_requests(int count, int timeout_ms = 10000) const;
    // Until the client of the given connection (1, 2, ...) closed it.
    bool wait_closed(int connection, int timeout_ms = 10000) const;

private:
    void serve();
    void converse(int fd, int connection);
    bool write_locked(int fd, const QByteArray& bytes, int chunk = 0);
    Reply reply_for(const QString& method);
    qint64 elapsed_ms() const;

    QString m_socket_path;
    QString m_config_path;
    int m_listener = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    QHash<QString, QList<Reply>> m_replies;
    std::optional<Reply> m_any;
    QByteArray m_log;
    QByteArray m_rpc_log;
    QList<Request> m_requests;
    int m_connections = 0;
    int m_closed = 0;
    int m_current_fd = -1;
    // Writes of the server thread and of notify() do not interleave.
    std::mutex m_write_mutex;
};

} // namespace FakeOrreryd
