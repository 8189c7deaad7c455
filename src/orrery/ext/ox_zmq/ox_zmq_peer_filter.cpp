/*
 * Parses address entries into networks and checks peers against them; a peer is let through when
 * one network holds it. The static helpers read the properties that libzmq attaches to a message,
 * to tell which connection it came on and which share it counts against.
 */
#include "ox_zmq_peer_filter.h"

#include <ox_login_wait.h>

#include <QRegularExpression>
#include <QStringList>

#include <atomic>
#include <zmq.h>

namespace ZMQ {

PeerFilter PeerFilter::loopback()
{
    // The literal always parses, so the optional can be dereferenced unchecked.
    return *parse({QStringLiteral("127.0.0.0/8, ::1")});
}

std::optional<PeerFilter> PeerFilter::parse(const QList<QString>& values)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    PeerFilter filter;
    for (const QString& value : values) {
        for (const QString& entry : value.split(separators, Qt::SkipEmptyParts)) {
            QPair<QHostAddress, int> network;
            if (entry.contains(QLatin1Char('/'))) {
                network = QHostAddress::parseSubnet(entry);
                if (network.first.isNull())
                    return std::nullopt;
            } else {
                QHostAddress address;
                if (!address.setAddress(entry))
                    return std::nullopt;
                network = {address, address.protocol() == QAbstractSocket::IPv6Protocol ? 128 : 32};
            }
            filter.m_networks.append(network);
        }
    }
    if (filter.m_networks.isEmpty())
        return std::nullopt;
    return filter;
}

bool PeerFilter::allows(const QString& address) const
{
    QHostAddress peer;
    // Only a literal IP address is accepted, with no name lookup; anything else is refused.
    if (!peer.setAddress(address))
        return false;
    // An IPv4 peer is matched in both of its forms, a.b.c.d and ::ffff:a.b.c.d: libzmq names it in
    // the second on a socket that takes IPv6, and an entry may be written in either.
    QHostAddress forms[2] = {peer, peer};
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4); // also unwraps ::ffff:a.b.c.d
    if (isV4) {
        forms[0] = QHostAddress(v4);
        forms[1] = QHostAddress(forms[0].toIPv6Address());
    }
    // Both forms are tried because isInSubnet does not match across protocols. A pure IPv6 peer
    // has two equal forms, which changes nothing.
    for (const auto& network : m_networks) {
        for (const QHostAddress& form : forms)
            if (form.isInSubnet(network))
                return true;
    }
    return false;
}

QString PeerFilter::toString() const
{
    QStringList parts;
    for (const auto& network : m_networks)
        parts << QStringLiteral("%1/%2").arg(network.first.toString()).arg(network.second);
    return parts.join(QLatin1Char(','));
}

std::string PeerFilter::newConnectionName()
{
    // The atomic increment gives concurrent callers different numbers, starting with "c1".
    static std::atomic<uint64_t> connections{0};
    return "c" + std::to_string(++connections);
}

QByteArray PeerFilter::connectionOf(const zmq_msg_t* message)
{
    // The user id that the hand-shake's reply gave; libzmq hands it with every message.
    const char* name = zmq_msg_gets(message, "User-Id");
    return name ? QByteArray(name) : QByteArray();
}

QString PeerFilter::shareOf(const zmq_msg_t* message)
{
    const char* address = zmq_msg_gets(message, "Peer-Address");
    QHostAddress host;
    // An IPv6 address may come in brackets, which QHostAddress does not parse, so they are removed
    // first. Without a usable address the connection's name is the share.
    if (address && host.setAddress(QString::fromLatin1(address).remove(QLatin1Char('[')).remove(QLatin1Char(']'))))
        return VornPHPX::LoginWait::network(host);
    return QString::fromLatin1(connectionOf(message));
}

} // namespace ZMQ
