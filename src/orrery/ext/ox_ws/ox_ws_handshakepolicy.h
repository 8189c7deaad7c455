#pragma once
// Which opening requests may become WebSocket connections. A web page must not reach the API with
// the user's network position: the Host header must name this daemon (its own address, a loopback
// name on loopback, or a listed name), so that a page of a name that its owner points at our address
// is refused; and a browser's Origin must be the daemon's own (scheme, host and port of the request)
// or, once origins are listed, one of them. Requests without Origin come from programs, not
// browsers, and pass the origin rule.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace WS {

class HandshakePolicy
{
public:
    // `origins`: "scheme://host[:port]" or "*" for every origin; `hosts`: host names or addresses,
    // each with an optional port (without one any port matches). Entries that do not normalise are
    // left out (the directives refuse them first).
    explicit HandshakePolicy(const QStringList& origins = {}, const QStringList& hosts = {});

    struct Verdict {
        enum class Refused { Nothing, Host, Origin };
        Refused refused = Refused::Nothing;
        QString text; // the refused header's value as the request gave it
        bool allowed() const { return refused == Refused::Nothing; }
    };
    // Judges a complete opening request (request line and headers up to the empty line) that came
    // in on `local`, the address the client connected to, over TLS when `secure`.
    Verdict judge(const QByteArray& request, const QHostAddress& local, bool secure) const;

    // "scheme://host[:port]" in lower case without a default port, a lone trailing slash dropped;
    // empty for a text that is no origin.
    static QString normalized_origin(const QString& origin);
    // A host name in lower case without a trailing dot, or an address in its textual form (IPv6
    // without brackets), then ":port" when one is given (IPv6 then in brackets); empty for a text
    // that is none of these, such as a wildcard.
    static QString normalized_host(const QString& host);
    // For a bare IPv6 address whose last group could be a port ("::1:8080", which normalized_host
    // refuses): the entry as it is written with that port ("[::1]:8080"); empty for any other text.
    static QString bracketed_host(const QString& host);

private:
    struct ListedHost {
        QString host; // as normalized_host gives it, without the port
        int port = -1; // -1: any
    };

    // `port`: the request's, or the scheme's default when the Host header gives none.
    bool host_allowed(const QString& host, int port, const QHostAddress& local) const;

    bool m_any_origin = false;
    QStringList m_origins; // normalized
    QList<ListedHost> m_hosts;
};

} // namespace WS
