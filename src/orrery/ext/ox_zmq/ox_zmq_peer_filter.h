#pragma once
// The addresses and networks from which the node link accepts connections; consulted through
// ZeroMQ's authentication hand-shake for every connecting peer.

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace ZMQ {

class PeerFilter {
public:
    // 127.0.0.0/8 and ::1.
    static PeerFilter loopback();
    // Entries separated by commas or blanks: an address (a network of one) or address/prefix.
    // Empty when an entry is not one of those.
    static std::optional<PeerFilter> parse(const QList<QString>& values);

    // The peer's address as ZeroMQ reports it; IPv4 addresses mapped into IPv6 count as IPv4.
    bool allows(const QString& address) const;
    QString toString() const;

private:
    QList<QPair<QHostAddress, int>> m_networks;
};

} // namespace ZMQ
