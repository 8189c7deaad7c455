#include "ox_ws_handshakepolicy.h"

#include <QList>
#include <QRegularExpression>
#include <QUrl>

#include <optional>
#include <utility>

namespace WS {

namespace {

// The values of every header of that name (case-insensitive), trimmed.
QList<QByteArray> headers(const QByteArray& request, const QByteArray& name)
{
    QList<QByteArray> values;
    const QList<QByteArray> lines = request.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            values << line.mid(colon + 1).trimmed();
    }
    return values;
}

bool is_name(const QString& text)
{
    static const QRegularExpression name(QStringLiteral("^[a-z0-9._-]+$"));
    return name.match(text).hasMatch();
}

// An IPv4 address mapped into IPv6 as the IPv4 address it is.
QHostAddress plain(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ipv4) : address;
}

// A name as the Host header and the listed hosts are compared: one trailing dot (a fully qualified
// name as some clients write it) dropped, so that "host." and "host" are the same host.
QString without_root_dot(const QString& name)
{
    return name.endsWith(QLatin1Char('.')) ? name.chopped(1) : name;
}

// A port of a Host header or a listed host: 1 to 65535 in decimal digits; -1 when it is none.
int port_of(const QString& text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (!digits.match(text).hasMatch())
        return -1;
    const int port = text.toInt();
    return port >= 1 && port <= 65535 ? port : -1;
}

struct Authority {
    QString host;   // lower case; an address in its textual form, IPv6 without brackets; a name without a root dot
    QString as_sent; // the host in lower case as the request gave it (IPv6 in brackets), for its own origin
    int port = -1;
};

// A bare IPv6 address whose last group reads as a port ("::1:8080"): the address before it and the
// port, or none. Such a text names two places, and neither is taken for the other.
std::optional<std::pair<QString, int>> port_after_bare_ipv6(const QString& text)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (text.startsWith(QLatin1Char('[')) || text.count(QLatin1Char(':')) < 2 || colon < 0)
        return std::nullopt;
    const int port = port_of(text.mid(colon + 1));
    const QHostAddress address(text.left(colon));
    if (port < 0 || address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    return std::make_pair(text.left(colon), port);
}

// "name", "name:port", "address", "address:port", "[v6]" or "[v6]:port", nothing else; with
// `bare_v6` also an IPv6 address without brackets (and so without port), unless its last group
// could be a port.
std::optional<Authority> parse_authority(const QString& value, bool bare_v6)
{
    const QString text = value.toLower();
    Authority authority;
    QString rest;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype end = text.indexOf(QLatin1Char(']'));
        if (end < 0)
            return std::nullopt;
        const QHostAddress address(text.mid(1, end - 1));
        if (address.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        authority.host = plain(address).toString();
        authority.as_sent = text.left(end + 1);
        rest = text.mid(end + 1);
    } else if (bare_v6 && text.count(QLatin1Char(':')) > 1) {
        if (port_after_bare_ipv6(text))
            return std::nullopt;
        const QHostAddress address(text);
        if (address.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        authority.host = plain(address).toString();
        authority.as_sent = text;
        return authority;
    } else {
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        authority.as_sent = colon < 0 ? text : text.left(colon);
        rest = colon < 0 ? QString() : text.mid(colon);
        if (!is_name(authority.as_sent))
            return std::nullopt;
        const QString name = without_root_dot(authority.as_sent);
        const QHostAddress address(name);
        if (!address.isNull())
            authority.host = plain(address).toString();
        else if (is_name(name))
            authority.host = name;
        else
            return std::nullopt;
    }
    if (rest.isEmpty())
        return authority;
    if (!rest.startsWith(QLatin1Char(':')))
        return std::nullopt;
    authority.port = port_of(rest.mid(1));
    if (authority.port < 0)
        return std::nullopt;
    return authority;
}

} // namespace

HandshakePolicy::HandshakePolicy(const QStringList& origins, const QStringList& hosts)
{
    for (const QString& origin : origins) {
        if (origin.trimmed() == QLatin1String("*"))
            m_any_origin = true;
        else if (const QString n = normalized_origin(origin.trimmed()); !n.isEmpty())
            m_origins << n;
    }
    for (const QString& host : hosts)
        if (const auto entry = parse_authority(host.trimmed(), true))
            m_hosts.append({entry->host, entry->port});
}

QString HandshakePolicy::normalized_origin(const QString& origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty() ||
        (!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty())
        return QString();
    const QString scheme = url.scheme().toLower();
    int default_port = -1;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        default_port = 80;
    else if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        default_port = 443;
    const int port = url.port(default_port);
    QString host = url.host(QUrl::FullyEncoded).toLower();
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return port == default_port ? QStringLiteral("%1://%2").arg(scheme, host)
                                : QStringLiteral("%1://%2:%3").arg(scheme, host).arg(port);
}

QString HandshakePolicy::normalized_host(const QString& host)
{
    const auto entry = parse_authority(host, true);
    if (!entry)
        return QString();
    if (entry->port < 0)
        return entry->host;
    const QString name = entry->host.contains(QLatin1Char(':')) ? QLatin1Char('[') + entry->host + QLatin1Char(']')
                                                                 : entry->host;
    return name + QLatin1Char(':') + QString::number(entry->port);
}

QString HandshakePolicy::bracketed_host(const QString& host)
{
    const auto split = port_after_bare_ipv6(host.toLower());
    return split ? QStringLiteral("[%1]:%2").arg(split->first).arg(split->second) : QString();
}

bool HandshakePolicy::host_allowed(const QString& host, int port, const QHostAddress& local) const
{
    const QHostAddress own = plain(local);
    const QHostAddress named(host);
    if (!named.isNull()) {
        const QHostAddress address = plain(named);
        // An address in the Host header comes from a URL that named it: a page that the user opened
        // by our address, never one whose name was pointed at us.
        if (address == own || (own.isLoopback() && address.isLoopback()))
            return true;
    } else if (own.isLoopback() && host == QLatin1String("localhost")) {
        return true;
    }
    for (const ListedHost& listed : m_hosts)
        if (listed.host == host && (listed.port < 0 || listed.port == port))
            return true;
    return false;
}

HandshakePolicy::Verdict HandshakePolicy::judge(const QByteArray& request, const QHostAddress& local,
                                                bool secure) const
{
    Verdict verdict;
    const QList<QByteArray> hosts = headers(request, QByteArrayLiteral("Host"));
    const std::optional<Authority> authority =
        hosts.size() == 1 ? parse_authority(QString::fromLatin1(hosts[0]), false) : std::nullopt;
    int port = -1;
    if (authority) // a Host without a port names the scheme's default one
        port = authority->port >= 0 ? authority->port : secure ? 443 : 80;
    if (!authority || !host_allowed(authority->host, port, local)) {
        verdict.refused = Verdict::Refused::Host;
        verdict.text = QString::fromLatin1(hosts.join(", "));
        return verdict;
    }

    const QList<QByteArray> origins = headers(request, QByteArrayLiteral("Origin"));
    if (origins.isEmpty())
        return verdict;
    verdict.text = QString::fromLatin1(origins.join(", "));
    const QString origin = origins.size() == 1 ? normalized_origin(verdict.text) : QString();
    bool allowed = false;
    if (m_any_origin)
        allowed = true;
    else if (!m_origins.isEmpty())
        allowed = m_origins.contains(origin);
    else {
        // The page's own origin: the scheme of this listener, the host and port the browser connected to.
        QString host = authority->as_sent;
        if (authority->port >= 0)
            host += QLatin1Char(':') + QString::number(authority->port);
        const QString own = normalized_origin(
            QStringLiteral("%1://%2").arg(secure ? QLatin1String("https") : QLatin1String("http"), host));
        allowed = !origin.isEmpty() && origin == own;
    }
    if (!allowed)
        verdict.refused = Verdict::Refused::Origin;
    return verdict;
}

} // namespace WS
