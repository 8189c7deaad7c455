/*
 * Decides from the text of an opening request whether its Origin is acceptable. The constructor
 * and judge both pass origins through normalized, so listed and received ones compare as plain
 * strings. judge then accepts an origin that is listed or whose host equals the one in the Host
 * header.
 */
#include "ox_ws_originpolicy.h"

#include <QUrl>

namespace WS {

namespace {

// The value of the first header of that name (case-insensitive), trimmed; null when absent.
QByteArray header(const QByteArray& request, const QByteArray& name)
{
    const QList<QByteArray> lines = request.split('\n');
    // Starts at 1 to skip the request line; trimming also removes the '\r' left by splitting at
    // '\n'.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            const QByteArray value = line.mid(colon + 1).trimmed();
            // Keeps a header that is present but empty distinct from an absent one, which judge
            // tests with isNull.
            return value.isNull() ? QByteArray("") : value;
        }
    }
    return QByteArray();
}

// The host of a Host header value: "name", "name:port", "[v6]" or "[v6]:port".
QString host_of(const QByteArray& value)
{
    QString text = QString::fromLatin1(value).toLower();
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype end = text.indexOf(QLatin1Char(']'));
        // Brackets are dropped to match QUrl::host: "[::1]:8080" gives "::1".
        return end < 0 ? QString() : text.mid(1, end - 1);
    }
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    return colon < 0 ? text : text.left(colon);
}

} // namespace

OriginPolicy::OriginPolicy(const QStringList& allowed)
{
    for (const QString& origin : allowed) {
        if (origin.trimmed() == QLatin1String("*"))
            m_any = true;
        else if (const QString n = normalized(origin.trimmed()); !n.isEmpty())
            m_allowed << n;
    }
}

QString OriginPolicy::normalized(const QString& origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty() || !url.path().isEmpty() ||
        url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return QString();
    const QString scheme = url.scheme().toLower();
    const int default_port = scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? 443 : 80;
    const int port = url.port(default_port);
    QString host = url.host(QUrl::FullyEncoded).toLower();
    // QUrl::host gives an IPv6 address without brackets; without them its colons would run into
    // the port's.
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return port == default_port ? QStringLiteral("%1://%2").arg(scheme, host)
                                : QStringLiteral("%1://%2:%3").arg(scheme, host).arg(port);
}

OriginPolicy::Verdict OriginPolicy::judge(const QByteArray& request) const
{
    Verdict verdict;
    const QByteArray origin = header(request, QByteArrayLiteral("Origin"));
    // No Origin header: the verdict keeps its defaults.
    if (origin.isNull())
        return verdict;
    verdict.origin = QString::fromLatin1(origin);
    if (m_any)
        return verdict;
    // An opaque origin, sent as "null", has no scheme and normalises to an empty string, so it is
    // refused below unless "*" is listed.
    const QString n = normalized(verdict.origin);
    // A page of the host that the browser connects to is the daemon's own front end.
    const QString host = host_of(header(request, QByteArrayLiteral("Host")));
    const QUrl url(n, QUrl::StrictMode);
    verdict.allowed = !n.isEmpty() && ((!host.isEmpty() && url.host().toLower() == host) || m_allowed.contains(n));
    return verdict;
}

} // namespace WS
