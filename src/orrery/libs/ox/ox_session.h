#pragma once
// The session of one API client. An explicitly shared handle: the session manager changes the
// record in place (for example marks it inactive) and every holder of a copy sees the change.

#include "ox_auth.h"
#include "ox_export.h"

#include <QByteArray>
#include <QExplicitlySharedDataPointer>
#include <QMetaType>
#include <QSharedData>
#include <QString>

#include <optional>

namespace VornPHPX {

class OX_EXPORT SessionData : public QSharedData
{
public:
    enum PeerKind : quint8 { UnknownPeer = 0, WebSocketPeer = 1, TcpPeer = 2, LocalSocketPeer = 3 };

    SessionData();
    SessionData(const SessionData& other);
    ~SessionData();
    SessionData& operator=(const SessionData&) = delete;

    std::optional<Auth::User> user; // absent while the session is temporary
    QByteArray sid;                 // a secret once the session is authenticated: log its fingerprint only
    qint64 valid_until = 0;
    qint64 inactive_since = 0; // seconds since the epoch at which the client went away
    quint8 peer_kind = UnknownPeer;
    QString peer_address;
    quint16 peer_port = 0;
    QString x_forwarded_for;
    QString x_real_ip;
    QString forwarded;
    // Set on the copy that the session manager hands to the user managers with a login: which
    // login it is, so that an answer is taken only by the attempt that asked for it.
    quint64 login_attempt = 0;
};

class OX_EXPORT Session
{
public:
    // A fresh, empty record.
    Session();
    // Adopts a record made with new; null gives an empty handle, which transports treat as refused.
    explicit Session(SessionData* data);
    Session(const Session& other);
    Session(Session&& other) noexcept;
    Session& operator=(const Session& other);
    Session& operator=(Session&& other) noexcept;
    ~Session();

    bool isNull() const { return !d; }
    SessionData* data() const { return d.data(); }
    SessionData* operator->() const { return d.data(); }
    SessionData& operator*() const { return *d; }

    // The user's printed form, or "<unknown>" without a user.
    QString user_as_string() const;
    // A short one-way fingerprint of the session id, safe for log lines.
    QString sid_fingerprint() const;

private:
    QExplicitlySharedDataPointer<SessionData> d;
};

} // namespace VornPHPX

Q_DECLARE_METATYPE(VornPHPX::Session)
