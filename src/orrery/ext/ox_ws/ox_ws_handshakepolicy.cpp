#include "ox_ws_handshakepolicy.h"

#include <QList>
#include <QRegularExpression>
#include <QUrl>

#include <optional>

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

struct Authority {
    QString host; // lower case; an address in its textual form, IPv6 without brackets
    int port = -1;
};

// A Host header: "name", "name:port", "address", "address:port", "[v6]" or "[v6]:port", nothing else.
std::optional<Authority> parse_authority(const QByteArray& value)
{
    const QString text = QString::fromLatin1(value).toLower();
    Authority authority;
    QString rest;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype end = text.indexOf(QLatin1Char(']'));
        if (end < 0)
            return std::nullopt;
        const QHostAddress address(text.mid(1, end - 1));
        if (address.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        authority.host = address.toString();
        rest = text.mid(end + 1);
    } else {
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        authority.host = colon < 0 ? text : text.left(colon);
        rest = colon < 0 ? QString() : text.mid(colon);
        if (!is_name(authority.host))
            return std::nullopt;
    }
    if (rest.isEmpty())
        return authority;
    static const QRegularExpression port(QStringLiteral("^:[0-9]{1,5}$"));
    if (!port.match(rest).hasMatch() || rest.mid(1).toInt() > 65535)
        return std::nullopt;
    authority.port = rest.mid(1).toInt();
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
        if (const QString n = normalized_host(host.trimmed()); !n.isEmpty())
            m_hosts << n;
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
    QString text = host.toLower();
    if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']')))
        text = text.mid(1, text.size() - 2);
    const QHostAddress address(text);
    if (!address.isNull())
        return plain(address).toString();
    return is_name(text) ? text : QString();
}

bool HandshakePolicy::host_allowed(const QString& host, const QHostAddress& local) const
{
    const QHostAddress own = plain(local);
    const QHostAddress named(host);
    if (!named.isNull()) {
        const QHostAddress address = plain(named);
        // An address in the Host header comes from a URL that named it: a page that the user opened
        // by our address, never one whose name was pointed at us.
        if (address == own || (own.isLoopback() && address.isLoopback()))
            return true;
        return m_hosts.contains(address.toString());
    }
    if (own.isLoopback() && host == QLatin1String("localhost"))
        return true;
    return m_hosts.contains(host);
}

HandshakePolicy::Verdict HandshakePolicy::judge(const QByteArray& request, const QHostAddress& local,
                                                bool secure) const
{
    Verdict verdict;
    const QList<QByteArray> hosts = headers(request, QByteArrayLiteral("Host"));
    const std::optional<Authority> authority = hosts.size() == 1 ? parse_authority(hosts[0]) : std::nullopt;
    if (!authority || !host_allowed(authority->host, local)) {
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
        QString host = authority->host;
        if (host.contains(QLatin1Char(':')))
            host = QLatin1Char('[') + host + QLatin1Char(']');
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
