#pragma once
// A blocking JSON-RPC client of the line transports, as orreryctl talks to the daemon: over the
// local socket (after the READY/IDENT/JSONRPC greeting, as a system session) or over TCP (a
// temporary session until it logs in). Each message ends with an empty line; notifications that
// arrive while a call waits for its reply are kept in order.

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTcpSocket>

#include <memory>

namespace TransportTest {

class JsonLineClient
{
public:
    // A system session on the daemon's local socket; false when the greeting failed.
    bool connect_local(const QString& path, const QByteArray& ident = "test-client")
    {
        if (!open_local(path))
            return false;
        if (!line().startsWith("READY "))
            return false;
        write("IDENT " + ident + "\n");
        if (line() != "ACK\n")
            return false;
        write("JSONRPC\n");
        const QByteArray sid_line = line();
        if (!sid_line.startsWith("SID "))
            return false;
        sid = sid_line.mid(4).trimmed();
        return true;
    }

    // The bare connection to the local socket, before its greeting.
    bool open_local(const QString& path)
    {
        auto socket = std::make_unique<QLocalSocket>();
        socket->connectToServer(path);
        if (!socket->waitForConnected(5000))
            return false;
        m_device = std::move(socket);
        return true;
    }

    // From the given loopback address, when one is given.
    bool connect_tcp(quint16 port, const QHostAddress& from = QHostAddress())
    {
        auto socket = std::make_unique<QTcpSocket>();
        if (!from.isNull() && !socket->bind(from, 0))
            return false;
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (!socket->waitForConnected(5000))
            return false;
        m_device = std::move(socket);
        return true;
    }

    // Logs the TCP session in as the user; the reply of session.create.
    QJsonObject login(const QString& user, const QString& password)
    {
        return call(QStringLiteral("session.create"), QJsonObject{{"user", user}, {"token", password}});
    }

    void close()
    {
        if (auto* local = qobject_cast<QLocalSocket*>(m_device.get()))
            local->disconnectFromServer();
        else if (auto* tcp = qobject_cast<QTcpSocket*>(m_device.get()))
            tcp->disconnectFromHost();
        m_device.reset();
    }

    // The next message; empty when none came in time.
    QJsonObject next(int timeoutMs = 10000)
    {
        QByteArray text;
        for (;;) {
            const QByteArray l = line(timeoutMs);
            if (l.isEmpty())
                return {};
            if (l == "\n")
                break;
            text += l;
        }
        return QJsonDocument::fromJson(text).object();
    }

    // The reply to the request; an empty object sends no params. `timeoutMs` bounds the wait for each
    // line of the reply.
    QJsonObject call(const QString& method, const QJsonObject& params, int timeoutMs = 10000)
    {
        return call(method, params.isEmpty() ? QJsonValue(QJsonValue::Undefined) : QJsonValue(params), timeoutMs);
    }

    // The reply to the request; an undefined params value sends none.
    QJsonObject call(const QString& method, const QJsonValue& params = QJsonValue(QJsonValue::Undefined),
                     int timeoutMs = 10000)
    {
        QJsonObject request{{"id", ++m_id}, {"method", method}};
        if (!params.isUndefined())
            request.insert("params", params);
        write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n\n");
        for (;;) {
            const QJsonObject message = next(timeoutMs);
            if (message.isEmpty() || message.value("id").toInt() == m_id)
                return message;
            notifications << message;
        }
    }

    // The first kept or arriving notification of the event, taken from the kept ones; empty after the time.
    QJsonObject wait_event(const QString& event, int timeoutMs = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            for (qsizetype i = 0; i < notifications.size(); ++i)
                if (notifications[i].value("event").toString() == event)
                    return notifications.takeAt(i);
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                return {};
            const QJsonObject message = next(int(left));
            if (message.isEmpty())
                return {};
            notifications << message;
        }
    }

    // The events kept so far, then forgotten.
    QStringList take_events()
    {
        QStringList events;
        for (const QJsonObject& n : std::as_const(notifications))
            events << n.value("event").toString();
        notifications.clear();
        return events;
    }

    QByteArray sid;
    QList<QJsonObject> notifications;

    // Raw text, for a test that speaks the protocol line by line.
    void write(const QByteArray& bytes)
    {
        m_device->write(bytes);
        if (auto* local = qobject_cast<QLocalSocket*>(m_device.get()))
            local->flush();
        else if (auto* tcp = qobject_cast<QTcpSocket*>(m_device.get()))
            tcp->flush();
    }

    // The next line with its line feed; empty when none came in time.
    QByteArray line(int timeoutMs = 10000)
    {
        if (!m_device)
            return {};
        QElapsedTimer clock;
        clock.start();
        while (!m_device->canReadLine() && clock.elapsed() < timeoutMs)
            m_device->waitForReadyRead(20);
        return m_device->canReadLine() ? m_device->readLine() : QByteArray();
    }

private:
    std::unique_ptr<QIODevice> m_device;
    int m_id = 0;
};

} // namespace TransportTest
