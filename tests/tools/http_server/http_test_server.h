#pragma once
// A small HTTP/1.1 server for tests, plain or with TLS, on 127.0.0.1 and a free port, running on a
// thread of its own so that a test may block while the server answers. It records every request it
// received in full and answers each path as told: a status with headers and a body (at once or
// after a delay), no answer at all, or a body without end that it writes until the client goes away.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>

#include <optional>

namespace httptest {

struct Request {
    QByteArray method;
    QByteArray path; // with the query
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const char* name) const { return headers.value(QByteArray(name).toLower()); }
    // The body's items as a form decoder reads them: '+' is a space, then percent-decoding.
    QHash<QString, QByteArray> form() const;
};

struct Response {
    enum Mode { Answer, Hang, Endless };

    int status = 200;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    Mode mode = Answer;
    int delay_ms = 0; // an answer is sent this long after its request came in

    static Response redirect(int status, const QString& location)
    {
        Response r;
        r.status = status;
        r.headers.append({"Location", location.toUtf8()});
        return r;
    }
};

struct TlsFiles {
    QString certificate; // PEM; may hold the chain after the server's certificate
    QString key;         // PEM
};

class ServerWorker;

class Server
{
public:
    // Listens at once; port() is 0 when that failed.
    explicit Server(std::optional<TlsFiles> tls = std::nullopt);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    quint16 port() const { return m_port; }
    // "http(s)://127.0.0.1:<port><path>".
    QString url(const QString& path) const;

    // The answer for requests whose path (without the query) is `path`; others get 404.
    void route(const QString& path, const Response& response);

    QList<Request> requests() const;
    // Every byte that clients sent, as it came off the sockets, before any parsing.
    QByteArray received() const;
    // The requests to one path, in arrival order.
    QList<Request> requests(const QString& path) const;
    // Waits until that many requests arrived in all (or to the path).
    bool wait_for_requests(int count, int timeout_ms = 15000, const QString& path = QString()) const;

private:
    friend class ServerWorker;

    bool tls() const { return m_tls.has_value(); }

    std::optional<TlsFiles> m_tls;
    QThread m_thread;
    ServerWorker* m_worker = nullptr;
    quint16 m_port = 0;

    mutable QMutex m_mutex;
    QHash<QString, Response> m_routes;
    QList<Request> m_requests;
    QByteArray m_received;
};

} // namespace httptest
