// The run-time steps of OIDC::Provider: the authorization code flow with PKCE for API clients and
// the checks of the ID tokens that they log in with.

#include "ox_oidc_conf.h"
#include "ox_oidc_http.h"
#include "ox_oidc_main.h"
#include "ox_oidc_provider.h"
#include "ox_oidc_reply_handler.h"
#include "ox_oidc_values.h"

#include <ox_fingerprint.h>
#include <ox_log_text.h>
#include <ox_utils.h>
#include <rpcwire_message.h>
#include <vexception.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <VLogger.h>
#include <algorithm>

namespace OIDC {

namespace {

// 32 bytes from the system's cryptographic generator, base64url without padding (43 characters).
QByteArray random_text()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return base64url_encode(QByteArrayView(reinterpret_cast<const char*>(words), sizeof words));
}

// Takes the id from the request so that the client can match the error to its call.
Provider::Reply error_reply(const QJsonObject& request, int code, const QString& message)
{
    return RpcWire::createResponse(request.value(QLatin1String("id")), code, message, QJsonValue(QJsonValue::Null));
}

// Items as a form decoder reads them: every byte but the unreserved ones escaped, "+" as %2B.
QByteArray form_encode(const QList<std::pair<QString, QString>>& items)
{
    // Serves both the query of the authorization URL and the body of token requests. The items
    // scope = "openid email" and state = "x" become scope=openid%20email&state=x.
    QByteArray out;
    for (const auto& [name, value] : items) {
        if (!out.isEmpty())
            out += '&';
        out += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return out;
}

VornPHPX::Auth::Failure failure(const QString& message)
{
    VornPHPX::Auth::Failure f;
    f.reason = VornPHPX::Auth::Failure::None;
    f.backend = QStringLiteral("oidc");
    f.message = message;
    return f;
}

// The checks log their own reason first and then end here, so the caller gets the same text
// whichever check failed.
[[noreturn]] void invalid_token()
{
    throw VException("Invalid OIDC token");
}

} // namespace

// Guards the methods that use m_conf, which may be null or not yet initialized. The spelling only
// changes the log line; the key given to VLOG_RATED is the same for both spellings.
bool Provider::ready(const char* spelling) const
{
    if (m_conf && m_conf->initialized())
        return true;
    VLOG_RATED(m_warnings, kind("%1 OIDC configuration is not ready"), VLogger::Warning,
               "{} OIDC configuration is not {}", m_log_name, spelling);
    return false;
}

// Builds the VLOG_RATED key for this provider: with the log name corp, "No %1 OIDC session found"
// becomes "No corp OIDC session found", so providers do not share a key.
QString Provider::kind(const char* text) const
{
    return QString::fromLatin1(text).arg(QString::fromStdString(m_log_name));
}

// Creates the record that ties a later grant_access to this authorization. The returned reference
// points into m_pending, so it is good only until that container changes again.
const PendingAuthorization& Provider::add_pending(const VornPHPX::Session& session, const QString& redirect_uri)
{
    // One authorization per API session: a new one replaces the earlier record.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // Callers without a session are never matched with each other, so several of their
        // authorizations can be pending side by side.
        if (!session.isNull() && !it->session.isNull() && it->session->sid == session->sid)
            it = m_pending.erase(it);
        else
            ++it;
    }
    PendingAuthorization record;
    record.created = m_extension->now().toSecsSinceEpoch();
    record.session = session;
    record.redirect_uri = redirect_uri;
    record.state = random_text();
    record.nonce = random_text();
    if (m_use_pkce) {
        // The 32 random bytes give 43 characters, the shortest verifier that PKCE permits. The
        // challenge hashes this text, not the raw bytes, because the text is what the provider
        // receives and hashes in the token request.
        record.code_verifier = random_text();
        record.code_challenge =
            base64url_encode(QCryptographicHash::hash(record.code_verifier, QCryptographicHash::Sha256));
    }
    // Keyed by the state, which authorize() gives to the client as its "session" and grant_access
    // looks up.
    return m_pending.insert(record.state, record).value();
}

// Starts the code flow: stores a pending record and returns the URL to open at the provider.
// Nothing is sent from here; the client comes back through grant_access with the code.
Provider::Reply Provider::authorize(const VornPHPX::Session& caller, const QJsonObject& request,
                                    const QJsonObject& params)
{
    if (!ready("initialized"))
        return error_reply(request, -32603, QStringLiteral("OIDC provider is not initialised"));
    QString redirect_uri = m_redirect_uri;
    if (params.contains(QLatin1String("redirect_uri"))) {
        // The code goes only where this provider's client is registered to send it.
        if (params.value(QLatin1String("redirect_uri")).toString() != m_redirect_uri) {
            // The comparison is exact, without any URL normalisation, so a trailing slash is
            // enough for a refusal. Leaving the element out selects the configured address.
            VLOG_RATED(m_warnings, kind("Refused %1 OIDC redirect_uri"), VLogger::Warning,
                       "Refused {} OIDC redirect_uri {}", m_log_name,
                       Orrery::quoted(params.value(QLatin1String("redirect_uri")).toString()));
            return error_reply(request, -32602, QStringLiteral("Invalid 'redirect_uri' element"));
        }
        redirect_uri = params.value(QLatin1String("redirect_uri")).toString();
    }
    // The record is only read below, while m_pending stays unchanged, so holding the reference is
    // fine here.
    const PendingAuthorization& record = add_pending(caller, redirect_uri);
    VLOG(VLogger::Info, "Authorize {} OIDC session {} with redirect_uri {}", m_log_name, caller.sid_fingerprint(),
         Orrery::log_text(redirect_uri));

    QList<std::pair<QString, QString>> items{
        {QStringLiteral("client_id"), m_client_id},
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("scope"), m_scopes},
        {QStringLiteral("redirect_uri"), redirect_uri},
        {QStringLiteral("state"), QString::fromLatin1(record.state)},
    };
    if (m_use_pkce) {
        items.append({QStringLiteral("code_challenge"), QString::fromLatin1(record.code_challenge)});
        items.append({QStringLiteral("code_challenge_method"), QStringLiteral("S256")});
    }
    items.append({QStringLiteral("nonce"), QString::fromLatin1(record.nonce)});
    if (m_extra_auth_params) {
        const QUrlQuery extra(*m_extra_auth_params);
        // Decoded first because form_encode escapes everything again: a configured %20 left as it
        // is would go out as %2520.
        for (const auto& [name, value] : extra.queryItems(QUrl::FullyDecoded))
            items.append({name, value});
    }
    QUrl url = m_conf->authorization_endpoint();
    // The items are already escaped, so the query is to be taken as it stands.
    url.setQuery(QString::fromLatin1(form_encode(items)), QUrl::StrictMode);
    const QJsonObject result{{QStringLiteral("url"), QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded))},
                             {QStringLiteral("session"), QString::fromLatin1(record.state)}};
    return RpcWire::createResponse(request.value(QLatin1String("id")), result);
}

// Second step of the flow: trades the authorization code for tokens. The pending record is found
// by the state if the client sends "session", otherwise by the caller's own API session.
Provider::Reply Provider::grant_access(const VornPHPX::Session& caller, const QJsonObject& request,
                                       const QJsonObject& params)
{
    if (!ready("initialised"))
        return error_reply(request, -32603, QStringLiteral("OIDC provider is not initialised"));
    auto found = m_pending.end();
    QString key;
    if (params.contains(QLatin1String("session"))) {
        const QByteArray state = params.value(QLatin1String("session")).toString().toUtf8();
        // Only a fingerprint reaches the log, since the state itself is enough to claim the
        // record.
        key = VornPHPX::fingerprint(state);
        found = m_pending.find(state);
    } else {
        key = caller.sid_fingerprint();
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            // The first match suffices, as add_pending keeps one record per API session. A caller
            // without a session matches nothing and has to send the state.
            if (!caller.isNull() && !it->session.isNull() && it->session->sid == caller->sid) {
                found = it;
                break;
            }
        }
    }
    if (found == m_pending.end()) {
        VLOG_RATED(m_warnings, kind("No %1 OIDC session found"), VLogger::Warning, "No {} OIDC session found for {}",
                   m_log_name, key);
        return error_reply(request, -32602, QStringLiteral("Invalid session"));
    }
    // Copied, not referenced: the erase below destroys the stored record, while its redirect
    // address, verifier and nonce are needed further down.
    const PendingAuthorization record = *found;
    m_pending.erase(found); // used up, whatever follows
    // Checked after the erase, so a call that forgets the code uses up the authorization too, and
    // the client has to begin again with authorize.
    if (!params.contains(QLatin1String("authorization_code")))
        return error_reply(request, -32602, QStringLiteral("Missing 'authorization_code' element"));
    const QString code = params.value(QLatin1String("authorization_code")).toString();
    VLOG(VLogger::Info, "Grant {} OIDC access for session {}", m_log_name, key);

    // OAuth wants the same redirect_uri here as in the authorization request, which is why it
    // comes from the record.
    QList<std::pair<QString, QString>> form{
        {QStringLiteral("client_id"), m_client_id},
        {QStringLiteral("scope"), m_scopes},
        {QStringLiteral("redirect_uri"), record.redirect_uri},
        {QStringLiteral("code"), code},
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
    };
    // With PKCE the verifier proves that this is the party that started the flow: the provider
    // hashes it and compares the result with the challenge it got earlier. Without PKCE the client
    // secret takes that part, sent empty if none is set.
    if (m_use_pkce)
        form.append({QStringLiteral("code_verifier"), QString::fromLatin1(record.code_verifier)});
    else
        form.append({QStringLiteral("client_secret"), m_effective_secret.value_or(QString())});
    return send_token_request(caller, request, form, record.nonce);
}

// Needs no pending record, only the refresh token that the client holds. No nonce belongs to a
// refresh, so an empty one is passed on.
Provider::Reply Provider::refresh_access(const VornPHPX::Session& caller, const QJsonObject& request,
                                         const QJsonObject& params)
{
    if (!ready("initialized"))
        return error_reply(request, -32603, QStringLiteral("OIDC provider is not initialized"));
    if (!params.contains(QLatin1String("refresh_token")))
        return error_reply(request, -32602, QStringLiteral("Missing 'refresh_token' element"));
    VLOG(VLogger::Info, "Refresh {} OIDC access", m_log_name);
    QList<std::pair<QString, QString>> form{
        {QStringLiteral("client_id"), m_client_id},
        {QStringLiteral("refresh_token"), params.value(QLatin1String("refresh_token")).toString()},
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
    };
    // A confidential client authenticates its refresh too.
    if (!m_use_pkce && m_effective_secret)
        form.append({QStringLiteral("client_secret"), *m_effective_secret});
    return send_token_request(caller, request, form, QByteArray());
}

// Starts the HTTP request and returns at once. There is no result yet, so the Reply is null, and
// the ReplyHandler takes the caller and the request id along with the network reply.
Provider::Reply Provider::send_token_request(const VornPHPX::Session& caller, const QJsonObject& request,
                                             const QList<std::pair<QString, QString>>& form, const QByteArray& nonce)
{
    QNetworkReply* reply = m_extension->http()->post_form(m_conf->token_endpoint(), form_encode(form));
    // Empty for a caller without a session; handed_out then records the token but allows no
    // additional login for it.
    const QByteArray receiver = caller.isNull() ? QByteArray() : caller->sid;
    new ReplyHandler(this, m_log_name, m_warnings, m_extension->session(), reply, caller,
                     request.value(QLatin1String("id")), nonce,
                     [this, receiver](const QByteArray& id_token) { handed_out(id_token, receiver); });
    return nullptr;
}

// Checks the header and the claims but not the signature, so a token that passes is still unproven
// until check_signature has accepted it. A refusal is always a VException.
JWT::Token Provider::verify_token(const QByteArray& id_token) const
{
    if (!ready("initialized"))
        throw VException("OIDC provider is not initialized");
    JWT::Token token;
    try {
        token = JWT::Token::parse(id_token);
    } catch (const JWT::Error& e) {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token"), VLogger::Warning, "Invalid {} OIDC token: {}",
                   m_log_name, Orrery::log_text(QByteArrayView(e.what())));
        invalid_token();
    }
    // Optional in the standards, and left out by some providers; when present it must say JWT.
    if (token.has_header(QStringLiteral("typ")) && token.header(QStringLiteral("typ")).toString() != QLatin1String("JWT")) {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token: expected 'typ' claim to be 'JWT'"), VLogger::Warning,
                   "Invalid {} OIDC token: expected 'typ' claim to be 'JWT'", m_log_name);
        invalid_token();
    }
    if (!token.has_header(QStringLiteral("alg"))) {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token: expected 'alg' claim"), VLogger::Warning,
                   "Invalid {} OIDC token: expected 'alg' claim", m_log_name);
        invalid_token();
    }
    // check_signature verifies with RS256 and nothing else, so the token gets no say in the choice
    // of algorithm.
    if (token.header(QStringLiteral("alg")).toString() != QLatin1String("RS256")) {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token: expected 'alg' claim to be 'RS256'"), VLogger::Warning,
                   "Invalid {} OIDC token: expected 'alg' claim to be 'RS256'", m_log_name);
        invalid_token();
    }
    // The key id selects the public key in check_signature. Only its presence is tested here; an
    // empty one is refused there.
    if (!token.has_header(QStringLiteral("kid"))) {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token: expected 'kid' claim"), VLogger::Warning,
                   "Invalid {} OIDC token: expected 'kid' claim", m_log_name);
        invalid_token();
    }
    const QString issuer = m_conf->issuer();
    const QString iss = token.claim(QStringLiteral("iss")).toString();
    // toString() turns a missing or numeric claim into an empty text, hence the separate test of
    // the type.
    if (!token.claim(QStringLiteral("iss")).isString() || iss != issuer) {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token issuer claim"), VLogger::Warning,
                   "Invalid {} OIDC token issuer claim: expected '{}', got {}", m_log_name, Orrery::log_text(issuer),
                   Orrery::quoted(iss));
        invalid_token();
    }
    const QJsonValue aud = token.claim(QStringLiteral("aud"));
    // JWT allows either one audience or a list. In a list it is enough that ours is among them;
    // both forms are compared exactly.
    if (aud.isArray()) {
        if (!aud.toArray().contains(QJsonValue(m_audience))) {
            VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token audience claim"), VLogger::Warning,
                       "Invalid {} OIDC token audience claim: expected to contain '{}'", m_log_name,
                       Orrery::log_text(m_audience));
            invalid_token();
        }
    } else if (aud.isString()) {
        if (aud.toString() != m_audience) {
            VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token audience claim"), VLogger::Warning,
                       "Invalid {} OIDC token audience claim: expected '{}', got {}", m_log_name,
                       Orrery::log_text(m_audience), Orrery::quoted(aud.toString()));
            invalid_token();
        }
    } else {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token audience claim"), VLogger::Warning,
                   "Invalid {} OIDC token audience claim: expected array or string", m_log_name);
        invalid_token();
    }
    const qint64 now = m_extension->now().toSecsSinceEpoch();
    const QJsonValue nbf = token.claim(QStringLiteral("nbf"));
    // The skew widens the window at both ends, and the ends count as inside. With nbf 1000, exp
    // 1300 and a skew of 60, the token is good from 940 to 1360. A missing nbf counts as 0 and
    // sets no real lower bound; a missing exp also counts as 0, which puts the end in 1970 and
    // refuses the token.
    const qint64 lower = (nbf.isDouble() ? qint64(nbf.toDouble()) : qint64(0)) - m_clock_skew;
    const qint64 upper = expiry(token);
    if (now < lower || now > upper) {
        // The logged times include the skew, so they differ from the raw claims by that much.
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token time claim"), VLogger::Warning,
                   "Invalid {} OIDC token time claim; nbf: {}, exp: {}", m_log_name,
                   QDateTime::fromSecsSinceEpoch(lower).toLocalTime().toString(Qt::ISODate),
                   QDateTime::fromSecsSinceEpoch(upper).toLocalTime().toString(Qt::ISODate));
        invalid_token();
    }
    // A token issued to another client of the provider is not ours.
    if (token.has_claim(QStringLiteral("azp")) && token.claim(QStringLiteral("azp")).toString() != m_client_id) {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token authorized party claim"), VLogger::Warning,
                   "Invalid {} OIDC token authorized party claim: expected '{}', got {}", m_log_name,
                   Orrery::log_text(m_client_id), Orrery::quoted(token.claim(QStringLiteral("azp")).toString()));
        invalid_token();
    }
    return token;
}

// Returns false when the key is unknown or the signature does not match, which fresh keys may
// cure; throws when the key id is empty or the verification itself breaks down. With quiet set,
// the two curable cases are logged as information only, because the caller will try again.
bool Provider::check_signature(const JWT::Token& token, bool quiet) const
{
    if (!ready("initialized"))
        throw VException("OIDC provider is not initialized");
    const QString kid = token.header(QStringLiteral("kid")).toString();
    // verify_token has only seen that the header exists; an empty or non-string value is caught
    // here.
    if (kid.isEmpty()) {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token: expected 'kid' claim"), VLogger::Warning,
                   "Invalid {} OIDC token: expected 'kid' claim", m_log_name);
        invalid_token();
    }
    const int level = quiet ? VLogger::Info : VLogger::Warning;
    EVP_PKEY* key = m_conf->find_key(kid);
    // Not necessarily a bad token: a provider that changes its keys signs with ids not loaded yet,
    // and verify_signature reacts to false by asking for the keys again.
    if (!key) {
        VLOG_RATED(quiet ? m_notes : m_warnings, kind("Invalid %1 OIDC token: RSA public key not found"), level,
                   "Invalid {} OIDC token: RSA public key {} not found", m_log_name, Orrery::quoted(kid));
        return false;
    }
    bool valid = false;
    try {
        valid = token.verify(JWT::RS256(key));
    } catch (const JWT::Error& e) {
        VLOG_RATED(m_warnings, kind("%1 OIDC token signature verification error"), VLogger::Warning, "{}",
                   Orrery::log_text(QByteArrayView(e.what())));
        throw VException("OIDC token signature verification error");
    }
    if (!valid)
        VLOG_RATED(quiet ? m_notes : m_warnings, kind("Invalid %1 OIDC token: signature verification failed"), level,
                   "Invalid {} OIDC token: signature verification failed", m_log_name);
    return valid;
}

qint64 Provider::expiry(const JWT::Token& token) const
{
    const QJsonValue exp = token.claim(QStringLiteral("exp"));
    return (exp.isDouble() ? qint64(exp.toDouble()) : qint64(0)) + m_clock_skew;
}

// Guards against replay: a nonce in the token must have been recorded by this provider, and a
// token that has logged in is refused unless handed_out left a further login for this session.
void Provider::use_once(const JWT::Token& token, const VornPHPX::Session& session)
{
    const qint64 now = m_extension->now().toSecsSinceEpoch();
    const QJsonValue nonce = token.claim(QStringLiteral("nonce"));
    // The claim is optional; a token without it goes straight to the check for earlier use.
    if (!nonce.isUndefined()) {
        const QByteArray value = nonce.toString().toUtf8();
        if (!nonce.isString() || !issued(value)) {
            // The token is refused either way. The search only finds out whether another provider
            // issued the nonce, so that the log can tell a mixed-up provider from a foreign token.
            const auto other = std::find_if(m_extension->providers().cbegin(), m_extension->providers().cend(),
                                            [&](const Provider* p) { return p != this && nonce.isString() && p->issued(value); });
            if (other != m_extension->providers().cend())
                VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token: its nonce was issued for another OIDC provider"),
                           VLogger::Warning, "Invalid {} OIDC token: its nonce was issued for the OIDC provider {}",
                           m_log_name, (*other)->log_name());
            else
                VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token: its nonce was not issued by this daemon"),
                           VLogger::Warning, "Invalid {} OIDC token: its nonce was not issued by this daemon",
                           m_log_name);
            invalid_token();
        }
    }
    const QByteArray digest = token.digest();
    const auto used = m_used_tokens.constFind(digest);
    // take_handed_login has to stay last: it spends a login, which may happen only when the token
    // would otherwise be refused. A record past its time no longer blocks.
    if (used != m_used_tokens.cend() && used.value() >= now && !take_handed_login(digest, session)) {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC token: it has logged in before"), VLogger::Warning,
                   "Invalid {} OIDC token: it has logged in before", m_log_name);
        invalid_token();
    }
    m_used_tokens.insert(digest, expiry(token));
}

// Spends one of the logins that handed_out counted for this session. A count of 2 drops to 1 and
// stays; a count of 1 drops to 0 and is removed, so the next try returns false.
bool Provider::take_handed_login(const QByteArray& digest, const VornPHPX::Session& session)
{
    const auto handed = m_handed_out.find(digest);
    if (session.isNull() || session->sid.isEmpty() || handed == m_handed_out.end() ||
        handed->until < m_extension->now().toSecsSinceEpoch())
        return false;
    const auto left = handed->logins.find(session->sid);
    if (left == handed->logins.end())
        return false;
    if (--left.value() <= 0)
        handed->logins.erase(left);
    return true;
}

// True through the last second recorded for the nonce, the same inclusive end that verify_token
// uses.
bool Provider::issued(const QByteArray& nonce) const
{
    const auto it = m_issued_nonces.constFind(nonce);
    return it != m_issued_nonces.cend() && it.value() >= m_extension->now().toSecsSinceEpoch();
}

// Called with an ID token that a token request brought in. It records the nonce for use_once and,
// if the same token was handed out or used before, one more login for the receiver.
void Provider::handed_out(const QByteArray& id_token, const QByteArray& receiver)
{
    try {
        const JWT::Token token = JWT::Token::parse(id_token);
        const qint64 until = expiry(token);
        const QJsonValue nonce = token.claim(QStringLiteral("nonce"));
        if (nonce.isString() && !nonce.toString().isEmpty()) {
            // A new entry starts at 0, so the maximum sets it; for a known nonce a later answer
            // can lengthen the time but not shorten it.
            qint64& kept = m_issued_nonces[nonce.toString().toUtf8()];
            kept = std::max(kept, until);
        }
        // Once per answer: a refresh in the same second may hand out the very same bytes again.
        // The first answer needs nothing kept: a token logs in once anyway. A later one leaves one
        // login more, which only the session that received it may take.
        const QByteArray digest = token.digest();
        const qint64 now = m_extension->now().toSecsSinceEpoch();
        const auto used = m_used_tokens.constFind(digest);
        const auto earlier = m_handed_out.constFind(digest);
        // Worked out before the entry is created below, as inserting can invalidate the iterators.
        // On the first answer both lookups fail, so no login is counted. If session A then gets
        // the same bytes again, the earlier entry is still current and A's count becomes 1: the
        // token can log in once, and once more from A.
        const bool again = (used != m_used_tokens.cend() && used.value() >= now) ||
                           (earlier != m_handed_out.cend() && earlier->until >= now);
        HandedOut& handed = m_handed_out[digest];
        if (again && !receiver.isEmpty())
            ++handed.logins[receiver];
        handed.until = std::max(handed.until, until);
    } catch (const JWT::Error&) {
        // Not a token: nothing to remember, and the login with it fails on its own.
    }
}

// The one place that takes from the queue, so that m_waiting_bytes keeps matching its content. The
// queue must not be empty.
std::pair<VornPHPX::Session, JWT::Token> Provider::next_waiting()
{
    auto next = m_waiting.dequeue();
    m_waiting_bytes -= next.second.size();
    return next;
}

// Settles a login with token_ok or token_error, at once if the loaded keys can decide it.
// Otherwise the login waits in m_waiting until keys_loaded or keys_load_failed answers it. An
// exception from check_signature passes through to the caller.
void Provider::verify_signature(const VornPHPX::Session& session, const JWT::Token& token)
{
    if (check_signature(token, true)) {
        emit token_ok(session, token);
        return;
    }
    // Both the number and the total size of waiting tokens are bounded, so logins with unknown key
    // ids cannot fill the memory while keys load. A token may fill the byte limit exactly, but not
    // exceed it.
    if (m_waiting.size() >= MAX_WAITING || m_waiting_bytes + token.size() > MAX_WAITING_BYTES) {
        VLOG_RATED(m_warnings, kind("Refused %1 OIDC token: logins wait for the provider's keys"), VLogger::Warning,
                   "Refused {} OIDC token: {} logins already wait for the provider's keys", m_log_name,
                   m_waiting.size());
        emit token_error(session, failure(QStringLiteral("Failed to verify OIDC token signature")));
        return;
    }
    // True is taken to mean that new keys are on their way. The login is queued only after the
    // call returns, so keys_loaded must come later and not from inside invalidate(), or it would
    // miss this entry.
    if (m_conf->invalidate()) {
        m_waiting.enqueue({session, token});
        m_waiting_bytes += token.size();
        return;
    }
    VLOG_RATED(m_warnings, kind("Failed to verify %1 OIDC token signature"), VLogger::Warning,
               "Failed to verify {} OIDC token signature", m_log_name);
    emit token_error(session, failure(QStringLiteral("Failed to verify OIDC token signature")));
}

// Answers the waiting logins in order of arrival with the new keys. This try is final: a failure
// is logged as a warning and reported, never queued again, so a token with an invented key id
// cannot cause an endless reload.
void Provider::keys_loaded()
{
    while (!m_waiting.isEmpty()) {
        // Taken off the queue before any signal goes out, so a slot that calls back into the
        // provider does not meet the same login again.
        const auto [session, token] = next_waiting();
        try {
            if (check_signature(token, false))
                emit token_ok(session, token);
            else
                emit token_error(session, failure(QStringLiteral("Invalid OIDC token signature")));
        } catch (const VException& e) {
            // Caught for each token separately; otherwise one broken token would leave all logins
            // behind it without an answer.
            VLOG_RATED(m_warnings, QString::fromUtf8(e.what()), VLogger::Warning, "{}",
                       Orrery::log_text(QByteArrayView(e.what())));
            emit token_error(session, failure(QString::fromUtf8(e.what())));
        }
    }
}

// With 0 the logins stay queued for a later keys_loaded or another failure call; any other value
// gives up and answers them all with an error.
void Provider::keys_load_failed(int retries)
{
    if (retries == 0)
        return;
    while (!m_waiting.isEmpty()) {
        const auto [session, token] = next_waiting();
        emit token_error(session, failure(QStringLiteral("Failed to verify OIDC token signature")));
    }
}

// Turns claims into a user without judging the token, so call it only after the claims and the
// signature have been accepted.
VornPHPX::Auth::User Provider::user_from_id_token(const JWT::Token& token) const
{
    if (!ready("initialized"))
        throw VException("OIDC provider is not initialized");
    const QJsonValue value = token.claim(m_username_claim);
    if (value.isNull() || value.isUndefined()) {
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC ID token: no user name claim"), VLogger::Warning,
                   "Invalid {} OIDC ID token: expected '{}' claim", m_log_name,
                   Orrery::log_text(m_username_claim.to_string()));
        throw VException("Invalid OIDC ID token");
    }
    const QString username = value.toString();
    // Also catches a claim of another type, such as a number, because toString() gives an empty
    // text for it.
    if (username.isEmpty()) {
        VLOG_RATED(m_warnings, kind("Empty %1 OIDC ID token user name claim"), VLogger::Warning,
                   "Empty {} OIDC ID token '{}' claim", m_log_name, Orrery::log_text(m_username_claim.to_string()));
        throw VException("Invalid OIDC ID token");
    }
    VornPHPX::Auth::User user;
    user->kind = VornPHPX::Auth::UserData::Oidc;
    user->name = username;
    // The provider is stored beside the name, so equal user names from two providers can be told
    // apart.
    user->provider = m_name;
    user->pretty_name = m_display_name;
    const QJsonValue roles = token.claim(m_roles_claim);
    // Roles are not required for a login: without an array, even with a single string such as
    // "admin", the user is returned with no roles applied and only a warning is logged.
    if (roles.isArray())
        m_roles.apply_claims(user, roles.toArray());
    else
        VLOG_RATED(m_warnings, kind("Invalid %1 OIDC ID token: no roles claim"), VLogger::Warning,
                   "Invalid {} OIDC ID token: expected '{}' claim", m_log_name,
                   Orrery::log_text(m_roles_claim.to_string()));
    VLOG(VLogger::Notice, "User oidc://'{}' authorized by {}", Orrery::log_text(username), m_log_name);
    return user;
}

} // namespace OIDC
