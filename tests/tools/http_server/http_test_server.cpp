/*
 * Serves canned HTTP/1.1 answers, over TLS if asked, on a loopback port and records what clients
 * send. Server is the test's side: it starts a thread, puts a ServerWorker on it and waits for the
 * port. On that thread the worker accepts connections, and read() cuts each one's bytes into
 * requests that answer() matches to a route by path. Routes, requests and received bytes are
 * shared between the threads under the Server's m_mutex; the sockets are touched by the worker's
 * thread alone.
 */
#include "http_test_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace httptest {

namespace {

// feed() adds one chunk when no more than this is waiting, so an endless body keeps about 128 KiB
// at most in the socket's write buffer.
constexpr qint64 EndlessChunk = 64 * 1024;

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        // A filler for other codes; clients go by the number.
        return "Status";
    }
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    // An unreadable file gives empty bytes, with which tls_configuration() sets no certificate.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Lets the caller's thread go on with its events (a network client in the test, say) while it waits.
void pause()
{
    // Only the application's own thread may run its events here; other callers just sleep.
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        QCoreApplication::processEvents();
    QThread::msleep(5);
}

} // namespace

QHash<QString, QByteArray> Request::form() const
{
    QHash<QString, QByteArray> items;
    for (const QByteArray& pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // Plus signs must become spaces before percent-decoding, or an encoded plus would be lost
        // too: "1%2B2+3" gives "1+2 3". Names are not decoded, a pair without "=" gets an empty
        // value, and the last of several equal names wins.
        value.replace('+', ' ');
        items.insert(QString::fromUtf8(eq < 0 ? pair : pair.left(eq)), QByteArray::fromPercentEncoding(value));
    }
    return items;
}

// A listener that hands out a connection once its TLS handshake is done; one that fails or stalls
// past the handshake time is dropped.
class TlsListener : public QTcpServer
{
public:
    TlsListener(QSslConfiguration config, QObject* parent) : QTcpServer(parent), m_config(std::move(config)) {}

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        socket->setSslConfiguration(m_config);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Queued only now, so that serve() never gets a socket whose handshake is unfinished.
        QObject::connect(socket, &QSslSocket::encrypted, this, [this, socket] { addPendingConnection(socket); });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
            // After the handshake the handler set in serve() deals with errors.
            if (!socket->isEncrypted())
                socket->deleteLater();
        });
        socket->startServerEncryption();
    }

private:
    QSslConfiguration m_config;
};

// Lives on the server's thread: the listener and one parser per connection.
class ServerWorker : public QObject
{
public:
    explicit ServerWorker(Server* owner) : m_owner(owner) {}

    quint16 listen()
    {
        // Runs on the worker's thread, so that the listener and its sockets belong to that thread.
        // Returns 0 when listening fails.
        m_server = m_owner->tls() ? new TlsListener(tls_configuration(), this) : new QTcpServer(this);
        // newConnection would come too early for TLS, as Qt emits it when the connection arrives;
        // this signal waits for addPendingConnection().
        QObject::connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = m_server->nextPendingConnection())
                serve(socket);
        });
        return m_server->listen(QHostAddress::LocalHost, 0) ? m_server->serverPort() : 0;
    }

private:
    QSslConfiguration tls_configuration() const
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        const QList<QSslCertificate> chain = QSslCertificate::fromData(read_file(m_owner->m_tls->certificate));
        // The file must hold the server's own certificate first, followed by any intermediate
        // ones.
        if (!chain.isEmpty()) {
            config.setLocalCertificate(chain.first());
            config.setLocalCertificateChain(chain);
        }
        // The key is read as RSA in PEM form; another kind gives a null key.
        config.setPrivateKey(QSslKey(read_file(m_owner->m_tls->key), QSsl::Rsa));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        return config;
    }

    struct Exchange {
        QByteArray buffer;
        std::optional<Request> request;
        qint64 body_size = -1;
        bool done = false;
    };

    void serve(QTcpSocket* socket)
    {
        auto* exchange = new Exchange;
        // The Exchange lives as long as its socket. Sockets are removed with deleteLater, not
        // delete, because read() may still be using its reference to the Exchange.
        QObject::connect(socket, &QObject::destroyed, socket, [exchange] { delete exchange; });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, exchange] { read(socket, *exchange); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The client went away (or broke the handshake): what is still to write is dropped.
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
            socket->abort();
            socket->deleteLater();
        });
    }

    // Answers every complete request in the buffer, in order, on the one connection.
    void read(QTcpSocket* socket, Exchange& x)
    {
        const QByteArray bytes = socket->readAll();
        {
            QMutexLocker lock(&m_owner->m_mutex);
            // Recorded before parsing, and for TLS after decryption, so received() also holds
            // unfinished requests and bytes that follow a hanging one.
            m_owner->m_received += bytes;
        }
        x.buffer += bytes;
        while (!x.done) {
            if (!x.request) {
                const qsizetype end = x.buffer.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // Splitting at the line feed leaves a carriage return on each line, which
                // trimmed() removes.
                const QList<QByteArray> lines = x.buffer.left(end).split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                Request request;
                request.method = first.value(0);
                request.path = first.value(1);
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    if (colon > 0)
                        request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
                }
                // A missing or unreadable length counts as 0 and a negative one is raised to 0, so
                // the body size can be used for cutting the buffer.
                x.body_size = std::max<qint64>(0, request.header("content-length").toLongLong());
                x.buffer.remove(0, end + 4);
                x.request = request;
            }
            // With a length of 5 and two bytes here, the parsed head stays in x.request and the
            // next readyRead goes on from this check.
            if (x.buffer.size() < x.body_size)
                return;
            x.request->body = x.buffer.left(x.body_size);
            x.buffer.remove(0, x.body_size);
            answer(socket, x);
            // Without the reset the next request's head would be taken for a body.
            x.request.reset();
        }
        x.buffer.clear();
    }

    void answer(QTcpSocket* socket, Exchange& x)
    {
        // Routes are matched without the query: "/a?x=1" finds "/a".
        const QString path = QUrl(QString::fromUtf8(x.request->path)).path();
        Response response;
        {
            QMutexLocker lock(&m_owner->m_mutex);
            // Recorded before anything is written, so a client that has its answer finds its
            // request in requests(). The response is copied under the same lock, which lets
            // route() replace it meanwhile.
            m_owner->m_requests.append(*x.request);
            auto found = m_owner->m_routes.constFind(path);
            if (found == m_owner->m_routes.cend())
                response.status = 404;
            else
                response = found.value();
        }
        if (response.mode == Response::Hang) {
            x.done = true; // nothing more on this connection
            return;
        }

        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        if (response.mode == Response::Endless) {
            // No length: the body ends when the connection does, which only the client may do.
            x.done = true;
            head += "Connection: close\r\n";
            socket->write(head + "Content-Type: application/octet-stream\r\n\r\n");
            // Each write that leaves the buffer calls feed() again, which keeps the body going
            // until the client disconnects.
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { feed(socket); });
            feed(socket);
            return;
        }
        // The connection stays open for the client's next request, as HTTP/1.1 clients expect.
        if (response.status != 204)
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        const QByteArray bytes = head + "\r\n" + response.body;
        if (response.delay_ms <= 0) {
            socket->write(bytes);
            return;
        }
        // A slow server: the answer leaves later, unless the client went away first.
        QTimer::singleShot(response.delay_ms, socket, [socket, bytes] {
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write(bytes);
        });
    }

    void feed(QTcpSocket* socket)
    {
        if (socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() > EndlessChunk)
            return;
        socket->write(QByteArray(EndlessChunk, 'x'));
    }

    Server* m_owner;
    QTcpServer* m_server = nullptr;
};

Server::Server(std::optional<TlsFiles> tls) : m_tls(std::move(tls))
{
    // Sockets need the application object, which a test that only drives a daemon may not have.
    if (!QCoreApplication::instance()) {
        // QCoreApplication keeps references to argc and argv, so they must outlive this
        // constructor.
        static int argc = 1;
        static char name[] = "http_test_server";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    // Created without a parent, because an object with one cannot be moved to another thread.
    m_worker = new ServerWorker(this);
    m_worker->moveToThread(&m_thread);
    // Deletes the worker on its own thread as that ends, and with it the listener and its sockets.
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
    // Blocks until listen() has run, so m_port is set before url() can be called. The thread must
    // already be running, or this would wait forever.
    QMetaObject::invokeMethod(m_worker, [this] { m_port = m_worker->listen(); }, Qt::BlockingQueuedConnection);
}

Server::~Server()
{
    // The worker uses this object's mutex and records, so its thread must end before they are
    // destroyed.
    m_thread.quit();
    m_thread.wait();
}

QString Server::url(const QString& path) const
{
    // The path goes in last, so that a "%20" in it is not taken for a place marker. It has to
    // bring its own leading slash.
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(tls() ? QStringLiteral("https") : QStringLiteral("http")).arg(m_port).arg(path);
}

void Server::route(const QString& path, const Response& response)
{
    QMutexLocker lock(&m_mutex);
    m_routes.insert(path, response);
}

QList<Request> Server::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QByteArray Server::received() const
{
    QMutexLocker lock(&m_mutex);
    return m_received;
}

QList<Request> Server::requests(const QString& path) const
{
    QList<Request> found;
    for (const Request& r : requests())
        if (QUrl(QString::fromUtf8(r.path)).path() == path)
            found.append(r);
    return found;
}

bool Server::wait_for_requests(int count, int timeout_ms, const QString& path) const
{
    QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        // Checked before the deadline, so even a time-out of 0 looks once. Each check works on a
        // copy, which leaves the mutex free during the pause.
        if ((path.isEmpty() ? requests().size() : requests(path).size()) >= count)
            return true;
        if (deadline.hasExpired())
            return false;
        pause();
    }
}

} // namespace httptest
