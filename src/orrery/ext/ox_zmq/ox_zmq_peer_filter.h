#pragma once
// The addresses and networks from which the node link accepts connections; consulted through
// ZeroMQ's authentication hand-shake for every connecting peer. The hand-shake also names each
// connection it lets in, and every message received on it carries that name.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>
#include <string>

struct zmq_msg_t;

namespace ZMQ {

class PeerFilter {
public:
    // 127.0.0.0/8 and ::1.
    static PeerFilter loopback();
    // Entries separated by commas or blanks: an address (a network of one) or address/prefix.
    // Empty when an entry is not one of those.
    static std::optional<PeerFilter> parse(const QList<QString>& values);

    // The peer's address as ZeroMQ reports it; an IPv4 address and its form mapped into IPv6 are
    // the same peer.
    bool allows(const QString& address) const;
    QString toString() const;

    // A name for a connection let in, unique in the process and never the peer's choice; the
    // hand-shake gives it to the connection as its user id.
    static std::string newConnectionName();
    // The name of the connection that a received message came on; empty for a connection that had
    // no hand-shake (a transport without one).
    static QByteArray connectionOf(const zmq_msg_t* message);
    // The share of the daemon's bounded pools that a received message counts against: its peer's
    // address (an IPv6 one by its /64 network, as the transports count addresses), which libzmq
    // names with every message of a TCP peer, else its connection's name. A peer opens as many
    // connections as it likes; its address it cannot multiply cheaply.
    static QString shareOf(const zmq_msg_t* message);

private:
    QList<QPair<QHostAddress, int>> m_networks;
};

} // namespace ZMQ
