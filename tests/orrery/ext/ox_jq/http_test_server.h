/*
 * Gathers the bytes of each connection until a whole request has arrived, records it and writes a
 * canned answer chosen by the path. Socket signals drive the work: a new connection is hooked to
 * read(), which parses the request and hands it to answer(). An answer also closes the connection,
 * so a client needs a new one for its next request. The slots run on the thread that owns the
 * object, so its event loop must turn while a client waits.
 */
#pragma once
// A small real HTTP/1.1 server on a free loopback port for the HTTP runner tests. Each request is
// kept (method, path with query, headers, body); the path picks the answer:
//   /status/<code>        that status with the body "body <code>"
//   /redirect/<path>      301 to http://<this server>/<path>
//   /redirect-to/<url>    301 to the percent-decoded URL
//   /hang                 no answer at all
// anything else           200 with the body "ok".
// Given a certificate and its key, the server speaks HTTPS.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace jqtest {

class HttpTestServer : public QObject
{
public:
    struct Request {
        QByteArray method;
        QByteArray target;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray header(const QByteArray& name) const
        {
            for (const auto& [key, value] : headers)
                if (key.compare(name, Qt::CaseInsensitive) == 0)
                    return value;
            return {};
        }
    };

    HttpTestServer(const QByteArray& certificate_pem = {}, const QByteArray& key_pem = {})
    {
        if (!certificate_pem.isEmpty()) {
            auto* tls = new QSslServer(this);
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(QSslCertificate(certificate_pem));
            config.setPrivateKey(QSslKey(key_pem, QSsl::Rsa));
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            tls->setSslConfiguration(config);
            m_server = tls;
            m_scheme = QStringLiteral("https");
        } else {
            m_server = new QTcpServer(this);
        }
        m_server->listen(QHostAddress::LocalHost, 0);
        // With TLS this signal comes only after the handshake, and one signal may find several
        // sockets queued, hence the loop.
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            }
        });
    }

    QString url(const QString& path) const
    {
        // The path goes in last so that escapes in it, such as "%3F", are not taken for
        // placeholders; it must start with a slash, since it follows the port directly.
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(m_scheme).arg(m_server->serverPort()).arg(path);
    }

    QList<Request> requests() const { return m_requests; }

private:
    // Runs once per chunk of data and parses from the start each time; an incomplete request just
    // stays in the buffer for the next call.
    void read(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = lines[i].left(colon).trimmed();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        // For "POST /x HTTP/1.1", "Content-Length: 5" and the body "hello", end is 35, the body
        // starts at 39 and 44 bytes must be there. Without the header the length stays 0 and the
        // body is empty.
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length);
        // This ends the life of the buffer reference, so the body is copied out first.
        m_buffers.remove(socket);
        // Recorded before the answer, so a client that has its reply finds the request in the
        // list; a /hang request is listed too.
        m_requests.append(request);
        answer(socket, request);
    }

    void answer(QTcpSocket* socket, const Request& request)
    {
        const QByteArray path = request.target.split('?').value(0);
        int code = 200;
        QByteArray body = "ok";
        QByteArray extra;
        if (path.startsWith("/status/")) {
            code = path.mid(8).toInt();
            body = "body " + QByteArray::number(code);
        } else if (path.startsWith("/redirect/")) {
            code = 301;
            // Index 9 keeps the slash: "/redirect/status/200" leads to "/status/200".
            extra = "Location: " + url(QString::fromUtf8(path.mid(9))).toUtf8() + "\r\n";
        } else if (path.startsWith("/redirect-to/")) {
            code = 301;
            // The query was cut off above, so a "?" in the wanted URL must come as "%3F".
            extra = "Location: " + QByteArray::fromPercentEncoding(path.mid(13)) + "\r\n";
        } else if (path == "/hang") {
            return;
        }
        socket->write("HTTP/1.1 " + QByteArray::number(code) + " Reason\r\nContent-Type: text/plain\r\n" + extra +
                      "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
                      (code == 204 ? QByteArray() : body));
        // Closes only after the pending bytes are written.
        socket->disconnectFromHost();
    }

    QTcpServer* m_server = nullptr;
    QString m_scheme = QStringLiteral("http");
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<Request> m_requests;
};

} // namespace jqtest
