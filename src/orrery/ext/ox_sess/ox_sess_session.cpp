// Session manager: the `session` namespace and the login flow.

#include "ox_sess_args.h"
#include "ox_sess_audit.h"
#include "ox_sess_manager.h"

#include <iconfig.h>
#include <iusermanager.h>
#include <ox_fingerprint.h>
#include <ox_log_text.h>
#include <ox_version.h>
#include <rpcwire_message.h>
#include <vdbmanager.h>
#include <vexception.h>

#include <QJsonArray>
#include <QStringList>

#include <VAccessToken.h>
#include <VLogger.h>
#include <algorithm>
#include <cmath>
#include <limits>

#ifndef ORRERY_RELEASE
// Used only when the build defines no release. It has to be a string literal, because
// session_reply passes it to QStringLiteral for the `version` object that clients receive.
#define ORRERY_RELEASE "0.0.0"
#endif
#ifndef ORRERY_REVISION
#define ORRERY_REVISION "unknown"
#endif

namespace Session {

namespace {

// A request without an id gives Undefined and not null, so a missing id stays distinct from an
// explicit null one when the response is built.
QJsonValue request_id(const QJsonObject& request)
{
    const auto it = request.constFind(QLatin1String("id"));
    return it == request.constEnd() ? QJsonValue(QJsonValue::Undefined) : it.value();
}

std::unique_ptr<QJsonObject> error(const QJsonObject& request, int code, const QString& message)
{
    return RpcWire::createResponse(request_id(request), code, message, QJsonValue(QJsonValue::Null));
}

// A credential problem: its message becomes the -32602 reply. Any client can repeat it.
[[noreturn]] void problem(Orrery::RateWarning& warnings, const char* log_line, const char* message)
{
    // The log line is also the key of the rate limit, so each kind of mistake is throttled by
    // itself and a flood of one does not hide the others.
    VLOG_RATED(warnings, log_line, VLogger::Warning, "{}", log_line);
    throw VException(message);
}

// Two null users count as the same, a null and a real one do not. The kind is compared as well, so
// a local and an LDAP user with equal uid and name remain different users.
bool same_user(const VornPHPX::Auth::User& a, const VornPHPX::Auth::User& b)
{
    if (a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    return a->kind == b->kind && a->uid == b->uid && a->name == b->name;
}

// A session's user can be set and still be a null user, so both are tested before the kind is
// read. A temporary session, which has no user, is not a system one.
bool is_system(const VornPHPX::Session& session)
{
    return !session.isNull() && session->user && !session->user->isNull() &&
           (*session->user)->kind == VornPHPX::Auth::UserData::System;
}

// The methods that the dispatch below answers; any other name is not found.
const VornPHPX::NamespaceMethod k_session_methods[] = {
    {"version", 0}, {"create", 0}, {"restore", 0}, {"destroy", 0}, {"id", 0}, {"namespaces", 0}, {"system_uuid", 0},
};

} // namespace

// Copies the table that handle_session_method checks names against, so the list given out and the
// dispatch work from the same entries.
VornPHPX::NamespaceMethods Manager::session_methods()
{
    return VornPHPX::NamespaceMethods(std::begin(k_session_methods), std::end(k_session_methods));
}

// A null result means that the reply is sent separately: session_create and session_restore return
// null once they have passed the login to authenticate. Any other outcome is a response for the
// caller to send.
std::unique_ptr<QJsonObject> Manager::handle_session_method(const VornPHPX::Session& session, const QString& method,
                                                            const QJsonObject& request)
{
    // The table decides first which names exist, so a new method needs both an entry there and a
    // branch below. With an entry alone it falls through to the last reply, which is the same
    // -32601.
    if (std::none_of(std::begin(k_session_methods), std::end(k_session_methods),
                     [&method](const VornPHPX::NamespaceMethod& m) { return method == QLatin1String(m.name); })) {
        // The key is the same for all names, so a client that tries many made-up methods still
        // shares one warning per interval. The name comes from the client and is quoted before it
        // is logged.
        VLOG_RATED(m_warnings, "Unknown method", VLogger::Warning, "Unknown method {}",
                   Orrery::quoted(QStringLiteral("session.") + method));
        return error(request, -32601, QStringLiteral("Method not found"));
    }
    if (method == QLatin1String("system_uuid")) {
        if (!m_config) {
            VLOG(VLogger::Error, "No IConfig interface");
            return error(request, -32603, QStringLiteral("Not initialized"));
        }
        return RpcWire::createResponse(request_id(request),
                                       QJsonObject{{QStringLiteral("uuid"), m_config->systemUuid()}});
    }
    if (method == QLatin1String("create"))
        return session_create(session, request);
    if (method == QLatin1String("destroy"))
        return session_destroy(session, request);
    if (method == QLatin1String("restore"))
        return session_restore(session, request);
    if (method == QLatin1String("id")) {
        // A temporary session has no user and is refused here, so a client cannot use `id` to read
        // the sid it holds before a login.
        if (session.isNull() || !session->user)
            return error(request, -32000, QStringLiteral("Invalid Session"));
        return RpcWire::createResponse(request_id(request), session_reply(session));
    }
    if (method == QLatin1String("namespaces"))
        return session_namespaces(session, request);
    if (method == QLatin1String("version")) {
        // A constant, built once: a JSON object costs more to build than the rest of the call.
        static const QJsonObject version{{QStringLiteral("major"), 1}, {QStringLiteral("minor"), 15}};
        return RpcWire::createResponse(request_id(request), version);
    }
    VLOG_RATED(m_warnings, "Unknown method", VLogger::Warning, "Unknown method {}",
               Orrery::quoted(QStringLiteral("session.") + method));
    return error(request, -32601, QStringLiteral("Method not found"));
}

// Fills in the secret and the user name, and throws at the first bad parameter; the callers turn
// the exception's text into the -32602 reply. Kind 0 makes authenticate pass on the user name and
// not a provider.
void Manager::parse_token_credentials(const QJsonObject& params, PendingAuthentication& pending)
{
    if (!params.contains(QLatin1String("token")))
        problem(m_warnings, "No 'token' parameter", "No token parameter");
    const QJsonValue token = params.value(QLatin1String("token"));
    if (!token.isString())
        problem(m_warnings, "Invalid parameter value for 'token'; expected a string", "Invalid token value");
    pending.secret = token.toString();
    if (params.contains(QLatin1String("user"))) {
        const QJsonValue user = params.value(QLatin1String("user"));
        if (!user.isString())
            problem(m_warnings, "Invalid parameter value for 'user'", "Invalid user value");
        pending.user = user.toString();
    } else {
        // Only an absent `user` falls back to this name. An empty string passes the type check
        // above and is kept as it was sent.
        pending.user = QStringLiteral("admin");
    }
    pending.kind = 0;
}

// Needs a `provider` and an `id_token`, both strings, and throws at the first that is missing or
// of another type. pending.user stays empty on this path, which is why a failed login of this kind
// is logged with '?' for the user and a timed out one without a name.
void Manager::parse_oauth2_credentials(const QJsonObject& params, PendingAuthentication& pending)
{
    if (!params.contains(QLatin1String("oauth2")))
        problem(m_warnings, "No 'oauth2' parameter", "No oauth2 parameter");
    const QJsonValue oauth2 = params.value(QLatin1String("oauth2"));
    if (!oauth2.isObject())
        problem(m_warnings, "Invalid parameter value for 'oauth2'", "Invalid oauth2 value");
    const QJsonObject o = oauth2.toObject();
    if (!o.contains(QLatin1String("provider")))
        problem(m_warnings, "No 'provider' parameter", "No provider parameter");
    if (!o.value(QLatin1String("provider")).isString())
        problem(m_warnings, "Invalid parameter value for 'provider'", "Invalid provider value");
    pending.provider = o.value(QLatin1String("provider")).toString();
    if (!o.contains(QLatin1String("id_token")))
        problem(m_warnings, "No 'id_token' parameter", "No id_token parameter");
    if (!o.value(QLatin1String("id_token")).isString())
        problem(m_warnings, "Invalid parameter value for 'id_token'", "Invalid id_token value");
    pending.secret = o.value(QLatin1String("id_token")).toString();
    pending.kind = 1;
}

// Checks the whole request before any login starts. A bad parameter is answered by the returned
// error; a good request returns null, and its answer comes later from create_ok, auth_failed or
// timeout_authentication, or at once from authenticate when it refuses the login.
std::unique_ptr<QJsonObject> Manager::session_create(const VornPHPX::Session& session, const QJsonObject& request)
{
    if (session.isNull())
        return error(request, -32000, QStringLiteral("Invalid Session"));
    // Only a session without a user can log in. A client that wants to change users on the same
    // connection has to call `destroy` first, which puts a temporary session in place.
    if (session->user)
        return error(request, -32000,
                     is_system(session) ? QStringLiteral("Invalid Session")
                                        : QStringLiteral("Session is already created"));

    PendingAuthentication pending;
    pending.kind = 0;
    pending.request = request;
    pending.session = session;
    pending.duration = 86400;
    pending.requested_at = now();
    pending.debug = false;

    if (!request.contains(QLatin1String("params"))) {
        VLOG_RATED(m_warnings, "No params", VLogger::Warning, "No params");
        return error(request, -32602, QStringLiteral("No parameter(s)"));
    }
    if (!request.value(QLatin1String("params")).isObject()) {
        VLOG_RATED(m_warnings, "Invalid params", VLogger::Warning, "Invalid params; expected a JSON object");
        return error(request, -32602, QStringLiteral("No parameter(s)"));
    }
    const QJsonObject params = request.value(QLatin1String("params")).toObject();

    try {
        // When a request carries both `oauth2` and `token`, `oauth2` wins and the token is not
        // looked at.
        if (params.contains(QLatin1String("oauth2")))
            parse_oauth2_credentials(params, pending);
        else
            parse_token_credentials(params, pending);
    } catch (const VException& e) {
        return error(request, -32602, QString::fromUtf8(e.what()));
    }

    if (params.contains(QLatin1String("duration"))) {
        const QJsonValue d = params.value(QLatin1String("duration"));
        if (!d.isDouble()) {
            VLOG_RATED(m_warnings, "Invalid parameter value for 'duration'", VLogger::Warning,
                       "Invalid parameter value for 'duration'; expected a number");
            return error(request, -32602, QStringLiteral("Invalid duration value"));
        }
        const double v = d.toDouble();
        // JSON numbers arrive as doubles, and converting one that does not fit an int is undefined
        // behaviour, so the range is tested before the cast. 3600 passes; 1.5 and 3000000000 both
        // become -1 and are refused together with the negative values. 0 passes this check.
        const bool whole = std::isfinite(v) && std::floor(v) == v && v >= std::numeric_limits<int>::min() &&
                           v <= std::numeric_limits<int>::max();
        const int duration = whole ? int(v) : -1;
        if (duration < 0) {
            VLOG_RATED(m_warnings, "Invalid parameter value for 'duration'", VLogger::Warning,
                       "Invalid parameter value for 'duration'");
            return error(request, -32602, QStringLiteral("Invalid duration value"));
        }
        pending.duration = duration;
    }

    if (params.contains(QLatin1String("debug"))) {
        const QJsonValue debug = params.value(QLatin1String("debug"));
        if (!debug.isBool()) {
            VLOG_RATED(m_warnings, "Invalid parameter value for 'debug'", VLogger::Warning,
                       "Invalid parameter value for 'debug'; expected a boolean");
            return error(request, -32602, QStringLiteral("Invalid debug value"));
        }
        pending.debug = debug.toBool();
    }

    if (session.isNull() || session->user) {
        VLOG_RATED(m_warnings, "Current session is not a valid temp session", VLogger::Warning,
                   "Current session '{}' is not a valid temp session", session.sid_fingerprint());
        return error(request, -32000, QStringLiteral("Invalid Session"));
    }

    authenticate(std::move(pending));
    return nullptr;
}

// Logs in with full credentials, as session_create does, and names the session to take over. The
// sid alone is not enough: restore_ok compares the user that the login yields with the owner of
// that session. `duration` and `debug` are not read here, so neither changes the restored session.
std::unique_ptr<QJsonObject> Manager::session_restore(const VornPHPX::Session& session, const QJsonObject& request)
{
    if (session.isNull() || is_system(session))
        return error(request, -32000, QStringLiteral("Invalid Session"));

    PendingAuthentication pending;
    pending.kind = 0;
    pending.request = request;
    pending.session = session;
    pending.duration = 86400;
    pending.requested_at = now();
    pending.debug = false;

    if (!request.value(QLatin1String("params")).isObject()) {
        VLOG_RATED(m_warnings, "No params", VLogger::Warning, "No params");
        return error(request, -32602, QStringLiteral("No parameter(s)"));
    }
    const QJsonObject params = request.value(QLatin1String("params")).toObject();
    if (!params.contains(QLatin1String("sid"))) {
        VLOG_RATED(m_warnings, "No 'sid' parameter", VLogger::Warning, "No 'sid' parameter");
        return error(request, -32602, QStringLiteral("No 'sid' parameter"));
    }
    if (!params.value(QLatin1String("sid")).isString()) {
        VLOG_RATED(m_warnings, "Invalid parameter value for 'sid'", VLogger::Warning,
                   "Invalid parameter value for 'sid'");
        return error(request, -32602, QStringLiteral("Invalid 'sid' value"));
    }
    pending.restore_id = params.value(QLatin1String("sid")).toString();

    try {
        if (params.contains(QLatin1String("oauth2")))
            parse_oauth2_credentials(params, pending);
        else
            parse_token_credentials(params, pending);
    } catch (const VException& e) {
        return error(request, -32602, QString::fromUtf8(e.what()));
    }

    // Here the check comes after the parameters, so a logged-in client that sends bad ones hears
    // about those first.
    if (session->user) {
        VLOG_RATED(m_warnings, "Current session is not a valid temp session", VLogger::Warning,
                   "Current session '{}' is not a valid temp session", session.sid_fingerprint());
        return error(request, -32000, QStringLiteral("Invalid Session"));
    }

    authenticate(std::move(pending));
    return nullptr;
}

// Ends the login but not the connection: the record stays and receives a new temporary session, so
// the client can log in again without reconnecting.
std::unique_ptr<QJsonObject> Manager::session_destroy(const VornPHPX::Session& session, const QJsonObject& request)
{
    if (session.isNull() || !session->user) {
        VLOG_RATED(m_warnings, "Session is not valid and cannot be destroyed", VLogger::Warning,
                   "Session '{}' is not valid and cannot be destroyed", session.sid_fingerprint());
        return error(request, -32000, QStringLiteral("Invalid Session"));
    }
    Client* c = find_client(session);
    if (!c) {
        VLOG_RATED(m_warnings, "Current session not found", VLogger::Warning,
                   "Current session '{}' not found", session.sid_fingerprint());
        return error(request, -32000, QStringLiteral("Invalid Session"));
    }
    // A handle of its own keeps the ended session alive for the log line and the signal, after the
    // record has moved on to the next one.
    const VornPHPX::Session old = c->session;
    c->session = next_temporary_session(old);
    tell_login(*c);
    VLOG(VLogger::Info, "Destroyed client session '{}' => '{}'", old.sid_fingerprint(), c->session.sid_fingerprint());
    emit sessionDestroyed(old);
    return RpcWire::createResponse(request_id(request), QStringLiteral("OK"));
}

// Queues the login and hands it to the user manager. Its refusals go out through sendError and not
// as a return value, because the callers return null whatever happens here.
void Manager::authenticate(PendingAuthentication pending)
{
    if (!m_user_manager) {
        VLOG(VLogger::Error, "No IUserManager interface");
        sendError(pending.session, request_id(pending.request), -32001, QStringLiteral("Not initialized"),
                  QJsonValue(QJsonValue::Null));
        return;
    }
    // One login at a time for each session: a second one is refused and the first goes on
    // undisturbed. drop_pending_authentication relies on this when it stops at the first match.
    for (const PendingAuthentication& p : m_pending) {
        if (p.session->sid == pending.session->sid) {
            VLOG_RATED(m_warnings, "Session already has a pending authentication request", VLogger::Warning,
                       "Session with ID '{}' already has a pending authentication request",
                       pending.session.sid_fingerprint());
            sendError(pending.session, request_id(pending.request), -32001, QStringLiteral("Authentication pending"),
                      QJsonValue(QJsonValue::Null));
            return;
        }
    }

    // Set before the entry is stored, because the list keeps a copy and find_pending compares the
    // number in that copy.
    pending.attempt = ++m_attempts;
    // The entry has to be in the list before authenticateAsync is called: an answer that arrives
    // inside that call would otherwise find no pending login and be dropped with a warning.
    m_pending.push_back(pending);
    // The text walks the whole list, so it is built only when Debug lines are wanted. It shows
    // fingerprints and escaped user names; the secrets are left out.
    if (VLogger::admits(VLogger::Debug)) {
        QString text = QStringLiteral("Pending authentication requests:\n");
        for (const PendingAuthentication& p : m_pending)
            text += QStringLiteral("\tsid '%1' as '%2'\n").arg(p.session.sid_fingerprint(), audit_escape(p.user));
        VLOG(VLogger::Debug, "{}", text);
    }

    VornPHPX::Auth::Request auth(new VornPHPX::Auth::RequestData);
    auth->kind = pending.kind;
    // The request names either a user or a provider, depending on the kind, while the token field
    // carries the secret in both cases.
    if (pending.kind == 0)
        auth->user = pending.user;
    else
        auth->provider = pending.provider;
    auth->token = pending.secret;
    // The user managers get a copy of the session that names this login: the session itself stays
    // the connection's, and an answer that comes after this login timed out cannot answer the next.
    VornPHPX::Session asked(new VornPHPX::SessionData(*pending.session.data()));
    asked->login_attempt = pending.attempt;
    // The answer may arrive inside this call.
    m_user_manager->authenticateAsync(asked, auth);
}

// Both the sid and the attempt number must match. If attempt 4 of a session timed out and the
// client then started attempt 5, a late answer to 4 has the right sid but the wrong number, and
// gives end().
std::list<Manager::PendingAuthentication>::iterator Manager::find_pending(const VornPHPX::Session& sid)
{
    if (sid.isNull())
        return m_pending.end();
    return std::find_if(m_pending.begin(), m_pending.end(), [&sid](const PendingAuthentication& p) {
        return p.session->sid == sid->sid && p.attempt == sid->login_attempt;
    });
}

// Completes a login that the user manager accepted, then lets the messages that waited behind it
// run. An answer that matches no pending login is logged and otherwise ignored, so a second answer
// to the same attempt has no effect.
void Manager::auth_ok(VornPHPX::Session sid, VornPHPX::Auth::User user)
{
    const auto it = find_pending(sid);
    if (it == m_pending.end()) {
        VLOG(VLogger::Warning, "No pending authentication requests for the session with ID '{}'",
             sid.sid_fingerprint());
        return;
    }
    // The entry leaves the list before anything else happens: run_held stops while a login is
    // pending, and one of the held messages may itself start a new login.
    const PendingAuthentication pending = std::move(*it);
    m_pending.erase(it);
    // Looked up now because pending.session no longer leads to the connection afterwards:
    // create_ok gives the record another session, and restore_ok removes the caller's record.
    QObject* client = client_object(pending.session);
    if (pending.restore_id.isEmpty())
        create_ok(pending, user);
    else
        restore_ok(pending, user);
    if (client)
        run_held(client);
}

// Turns a temporary session into a logged-in one: the connection's record stays and its session is
// replaced by a copy with a user, a new sid and an expiry. From then on the temporary sid no
// longer belongs to the record.
void Manager::create_ok(const PendingAuthentication& pending, const VornPHPX::Auth::User& user)
{
    const QJsonValue id = request_id(pending.request);
    Client* c = find_client(pending.session);
    if (!c) {
        VLOG(VLogger::Warning, "Current session '{}' not found", pending.session.sid_fingerprint());
        sendError(pending.session, id, -32000, QStringLiteral("Invalid Session"), QJsonValue(QJsonValue::Null));
        return;
    }

    // The generated token is the session id itself: its text becomes the sid and its expiry
    // becomes valid_until. Whether the user may use Kite is settled at this point and goes into
    // the token's generation.
    const VAccessToken::Token token = VAccessToken::generate(pending.duration, kite_allowed(user));
    // A copy, so that code still holding the temporary session does not see it become a logged-in
    // one. What is not overwritten below, such as the peer's address, carries over.
    VornPHPX::Session session(new VornPHPX::SessionData(*pending.session.data()));
    session->user = user;
    session->sid = QByteArray::fromStdString(token.text);
    session->valid_until = token.expires;
    session->inactive_since = 0;
    // The record may have moved while kite_allowed asked the user manager.
    c = find_client(pending.session);
    if (!c) {
        VLOG(VLogger::Warning, "Current session '{}' not found", pending.session.sid_fingerprint());
        return;
    }
    c->session = session;
    c->debug = pending.debug;
    tell_login(*c);
    VLOG(VLogger::Notice, "Created client session '{}' -> '{}' for user {} with permissions {}",
         pending.session.sid_fingerprint(), session.sid_fingerprint(), user.to_string(),
         permissions_summary(user));
    emit sessionCreated(session);
    // Addressed to the new session, because the record no longer carries the temporary one that
    // sent the request.
    sendResult(session, id, session_reply(session));
}

// Moves the caller's connection onto the record of an inactive session and removes the caller's
// temporary record. All checks come before the first change, so a refusal leaves both records as
// they were and the client can try again.
void Manager::restore_ok(const PendingAuthentication& pending, const VornPHPX::Auth::User& user)
{
    const QJsonValue id = request_id(pending.request);
    auto fail = [&](const QString& message) {
        sendError(pending.session, id, -32000, message, QJsonValue(QJsonValue::Null));
    };
    Client* caller = find_client(pending.session);
    if (!caller) {
        VLOG(VLogger::Warning, "Current session '{}' not found", pending.session.sid_fingerprint());
        return fail(QStringLiteral("Invalid Session"));
    }
    const QByteArray restore_sid = pending.restore_id.toUtf8();
    const QString restore_fp = VornPHPX::fingerprint(restore_sid);
    Client* target = find_client_by_sid(restore_sid);
    if (!target) {
        VLOG_RATED(m_warnings, "Session to restore not found", VLogger::Warning, "Session '{}' not found", restore_fp);
        return fail(QStringLiteral("Invalid Session"));
    }
    // A session without a user is a temporary one and cannot be restored. The client gets the same
    // reply for another user's session as for an unknown sid; only the log tells the two apart.
    if (!target->session->user || !same_user(*target->session->user, user)) {
        VLOG_RATED(m_warnings, "Attempt to restore a session of another user", VLogger::Warning,
                   "User {} attempting to restore session '{}' not created by them",
                   user.to_string(), restore_fp);
        return fail(QStringLiteral("Invalid Session"));
    }
    // A client that is still set means that a connection is using the session. Only a session
    // whose connection has gone can be taken over, so two connections never share one through this
    // path.
    if (!target->client.isNull()) {
        VLOG_RATED(m_warnings, "Session is already active", VLogger::Warning,
                   "Session '{}' is already active", restore_fp);
        return fail(QStringLiteral("Session in use"));
    }

    target->client = caller->client;
    // Until remove_record runs, two records name the same connection. The remembered record could
    // be the caller's, which is about to go, so the next lookup has to search again.
    m_found = nullptr;
    target->send_function = caller->send_function;
    // Messages that waited behind this login move to the restored record, where the run_held call
    // in auth_ok finds them. Left on the caller's record they would go with it.
    target->held = std::move(caller->held);
    // Zero marks a session that has a connection, as in create_ok.
    target->session->inactive_since = 0;
    take_peer(*target->session, *caller->session);
    tell_login(*target);
    // The rest works on this handle and not on `target`, so it does not depend on the record still
    // being there after the signal's receivers have run. Likewise `caller` must not be used once
    // its record is removed.
    const VornPHPX::Session restored = target->session;
    remove_record(caller);
    VLOG(VLogger::Notice, "Restored the client session '{}' -> '{}' for user {} with permissions {}",
         pending.session.sid_fingerprint(), restored.sid_fingerprint(), user.to_string(),
         permissions_summary(user));
    // The connection is logged in now, as after a create: the transports stop counting it among
    // those that wait for a login on this signal (the answer may come long after its message).
    emit sessionCreated(restored);
    sendResult(restored, id, session_reply(restored));
}

// Ends a login that the user manager refused. The log gets the user, backend, reason, peer and
// detail, while the client is sent only the failure's message.
void Manager::auth_failed(VornPHPX::Session sid, VornPHPX::Auth::Failure err)
{
    const auto it = find_pending(sid);
    if (it == m_pending.end()) {
        VLOG(VLogger::Warning, "No pending authentication requests for the session with ID '{}'",
             sid.sid_fingerprint());
        return;
    }
    const PendingAuthentication pending = std::move(*it);
    m_pending.erase(it);

    QString text = QStringLiteral("Client authentication failed: user=%1, backend=%2, reason=%3, %4")
                       .arg(pending.user.isEmpty() ? QStringLiteral("'?'")
                                                   : QString::fromStdString(Orrery::quoted(pending.user)),
                            err.backend.isEmpty() ? QStringLiteral("?") : audit_escape(err.backend),
                            QString::fromLatin1(err.reason_name()), audit_peer(pending.session));
    if (!err.detail.isEmpty())
        text += QStringLiteral(" (%1)").arg(audit_escape(err.detail));
    // Keyed by the address alone: a flood from one peer leaves the failures of the others in the log,
    // and each address is named at most once per interval (the first failure's line, with its
    // reason), its other failures in its own count line.
    VLOG_RATED(m_failed_logins, pending.session.isNull() ? QString() : pending.session->peer_address,
               VLogger::Warning, "{}", text);
    sendError(pending.session, request_id(pending.request), -32001, err.message, QJsonValue(QJsonValue::Null));
    // The connection keeps its temporary session, so unlike in auth_ok the lookup can wait until
    // here. The held messages now run as those of a connection that is not logged in, and one of
    // them may be the next login attempt.
    if (QObject* client = client_object(pending.session))
        run_held(client);
}

// Answers a login that got no verdict in time and lets the held messages run. It does not take the
// entry out of m_pending: that has to be done before the call, since run_held handles nothing
// while the login is pending. The entry passed in must stay alive until the end.
void Manager::timeout_authentication(const PendingAuthentication& pending)
{
    VLOG(VLogger::Info, "Removing timed out authentication request for session '{}'",
         pending.session.sid_fingerprint());
    if (pending.user.isEmpty())
        VLOG_RATED(m_warnings, "Client authentication timed out", VLogger::Warning, "Client authentication timed out");
    else
        VLOG_RATED(m_warnings, "Client authentication timed out", VLogger::Warning,
                   "Client authentication timed out for user {}", Orrery::quoted(pending.user));
    sendError(pending.session, request_id(pending.request), -32001, QStringLiteral("Authentication timed out"),
              QJsonValue(QJsonValue::Null));
    if (QObject* client = client_object(pending.session))
        run_held(client);
}

// Forgets the session's login without sending a reply; a later answer from the user manager then
// matches nothing and is only logged. A null session, or one with no login under way, changes
// nothing.
void Manager::drop_pending_authentication(const VornPHPX::Session& session)
{
    if (session.isNull())
        return;
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->session->sid == session->sid) {
            VLOG(VLogger::Info, "Removing pending authentication request for session '{}'", session.sid_fingerprint());
            m_pending.erase(it);
            // Returning at once also matters for the loop, as the erased iterator must not be
            // advanced.
            return;
        }
    }
}

bool Manager::kite_allowed(const VornPHPX::Auth::User& user)
{
    if (!m_user_manager) {
        VLOG(VLogger::Warning, "No `IUserManager` interface, Kite requests disabled");
        return false;
    }
    // The id is looked up once and then kept. A failed lookup leaves it empty, so the next login
    // asks again and a service registered later is still found.
    if (!m_kite_service_id) {
        m_kite_service_id = m_user_manager->findServiceId(QStringLiteral("kite"));
        if (!m_kite_service_id) {
            VLOG(VLogger::Warning, "No `kite` service, Kite requests disabled");
            return false;
        }
    }
    const auto bits = m_user_manager->userPermissions(user, *m_kite_service_id);
    // No answer for the user counts as not allowed. Otherwise the bit of value 2 decides:
    // permissions of 3 allow it, permissions of 5 do not.
    return bits && (*bits & 2);
}

// Builds the permission list for the log lines of a login. The handlers sit in a map, so the names
// come out in order; those without HasPermissions, and services for which the user manager gives
// no bits, are left out, so the text can be empty.
QString Manager::permissions_summary(const VornPHPX::Auth::User& user) const
{
    if (!m_user_manager)
        return QStringLiteral("(no user manager)");
    QStringList parts;
    for (const auto& [name, handler] : m_handlers) {
        if (!(handler.flags & HasPermissions))
            continue;
        if (const auto bits = m_user_manager->userPermissions(user, handler.service_id))
            parts << QStringLiteral("%1:%2").arg(name, permission_letters(*bits));
    }
    return parts.join(QStringLiteral(", "));
}

// Describes a user for the client, with optional fields present only when they are set. A null
// user, or a kind that the switch does not know, gives an empty `type`, so that key is there in
// either case.
QJsonObject Manager::user_object(const VornPHPX::Auth::User& user)
{
    QJsonObject o;
    QString type;
    if (!user.isNull()) {
        switch (user->kind) {
        case VornPHPX::Auth::UserData::Local: type = QStringLiteral("local"); break;
        case VornPHPX::Auth::UserData::Ldap: type = QStringLiteral("ldap"); break;
        case VornPHPX::Auth::UserData::Oidc: type = QStringLiteral("oidc"); break;
        case VornPHPX::Auth::UserData::System: type = QStringLiteral("system"); break;
        default: break;
        }
    }
    o.insert(QStringLiteral("type"), type);
    if (user.isNull())
        return o;
    if (user->uid)
        o.insert(QStringLiteral("uid"), qint64(*user->uid));
    if (user->name)
        o.insert(QStringLiteral("name"), *user->name);
    // The display name is sent only inside `oauth2`, so a user with a pretty_name but no provider
    // is shown without it.
    if (user->provider) {
        QJsonObject oauth2{{QStringLiteral("provider"), *user->provider}};
        if (user->pretty_name)
            oauth2.insert(QStringLiteral("pretty_name"), *user->pretty_name);
        o.insert(QStringLiteral("oauth2"), oauth2);
    }
    return o;
}

// The common answer of `create`, `restore` and `id`, so a client reads the same fields after each.
// The session must not be null. It contains the full sid, unlike the log lines, which show
// fingerprints.
QJsonObject Manager::session_reply(const VornPHPX::Session& session) const
{
    QJsonObject o;
    o.insert(QStringLiteral("sid"), QString::fromUtf8(session->sid));
    o.insert(QStringLiteral("valid_until"), qint64(session->valid_until));
    // Without a database manager the `database` key is left out and not sent empty.
    if (const VDb::Manager* db = VDb::Manager::instance())
        o.insert(QStringLiteral("database"), QJsonObject{{QStringLiteral("dsn"), db->get_dsn()}});
    o.insert(QStringLiteral("version"),
             QJsonObject{{QStringLiteral("product"), m_args->product_description},
                         {QStringLiteral("version"), QStringLiteral(ORRERY_RELEASE)},
                         {QStringLiteral("build"), QStringLiteral("#%1").arg(QStringLiteral(ORRERY_REVISION))},
                         {QStringLiteral("api"), QStringLiteral("20250603")}});
    if (session->user)
        o.insert(QStringLiteral("user"), user_object(*session->user));
    return o;
}

} // namespace Session
