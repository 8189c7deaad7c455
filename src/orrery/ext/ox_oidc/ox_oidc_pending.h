#pragma once
// One authorization started through the oauth2 namespace and not yet exchanged for tokens.

#include <ox_session.h>

#include <QByteArray>
#include <QString>

namespace OIDC {

struct PendingAuthorization {
    qint64 created = 0; // seconds since the epoch (UTC)
    VornPHPX::Session session;
    QString redirect_uri;
    QByteArray state; // random, one-time: the key of the record and the "state" of the URL
    QByteArray nonce; // random: the ID token of the grant must carry it
    QByteArray code_verifier;  // PKCE; empty when PKCE is off
    QByteArray code_challenge; // its S256 digest
};

} // namespace OIDC
