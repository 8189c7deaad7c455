#pragma once
// Which web pages may open a WebSocket connection: a browser names the page's origin in the
// opening request, and a page of another site must not reach the API with the user's network
// position. Requests without an Origin header come from programs, not browsers, and pass.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace WS {

class OriginPolicy
{
public:
    // `allowed`: origins as "scheme://host[:port]", or "*" for every origin.
    explicit OriginPolicy(const QStringList& allowed = {});

    struct Verdict {
        bool allowed = true;
        QString origin; // as the request gave it; empty without an Origin header
    };
    // Judges a complete opening request (request line and headers up to the empty line): passed
    // are requests without Origin, those whose Origin host is the Host header's host, and the
    // listed origins.
    Verdict judge(const QByteArray& request) const;

    // "scheme://host[:port]" in lower case without a default port; empty for a text that is no origin.
    static QString normalized(const QString& origin);

private:
    bool m_any = false;
    QStringList m_allowed; // normalized
};

} // namespace WS
