#include "ox_sess_audit.h"

#include <VUtils.h>

#include <QRegularExpression>
#include <QStringList>

namespace Session {

QString audit_escape(const QString& text)
{
    return QString::fromStdString(VUtils::log_escape(text.toStdString()));
}

QString loggable_message(const QString& text)
{
    static const QRegularExpression secret(
        QStringLiteral(R"re(("[^"]*(?:password|secret|token)[^"]*"\s*:\s*")(?:[^"\\]|\\.)*("?))re"),
        QRegularExpression::CaseInsensitiveOption);
    QString masked = text;
    masked.replace(secret, QStringLiteral("\\1********\\2"));
    return audit_escape(masked);
}

QString audit_peer(const VornPHPX::Session& session)
{
    if (session.isNull())
        return QString();
    const VornPHPX::SessionData& d = *session;
    QString peer;
    switch (d.peer_kind) {
    case VornPHPX::SessionData::UnknownPeer:
        peer = QStringLiteral("peer=unknown");
        break;
    case VornPHPX::SessionData::WebSocketPeer:
    case VornPHPX::SessionData::TcpPeer:
        // One multi-argument arg(), so that a '%' in the address cannot capture the port.
        peer = QStringLiteral("peer=%1:%2")
                   .arg(d.peer_address.isEmpty() ? QStringLiteral("?") : audit_escape(d.peer_address),
                        QString::number(d.peer_port));
        break;
    case VornPHPX::SessionData::LocalSocketPeer:
        peer = QStringLiteral("peer=local-socket");
        break;
    default:
        break;
    }

    QStringList forwarded;
    if (!d.x_forwarded_for.isEmpty())
        forwarded << QStringLiteral("X-Forwarded-For: \"%1\"").arg(audit_escape(d.x_forwarded_for));
    if (!d.x_real_ip.isEmpty())
        forwarded << QStringLiteral("X-Real-IP: \"%1\"").arg(audit_escape(d.x_real_ip));
    if (!d.forwarded.isEmpty())
        forwarded << QStringLiteral("Forwarded: \"%1\"").arg(audit_escape(d.forwarded));
    if (!forwarded.isEmpty())
        peer += QStringLiteral(", forwarded(untrusted): ") + forwarded.join(QStringLiteral("; "));
    return peer;
}

} // namespace Session
