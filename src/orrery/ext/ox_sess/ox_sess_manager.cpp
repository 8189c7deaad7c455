// Session manager: client records, sending, the expiry timer and the life-cycle hooks.

#include "ox_sess_manager.h"

#include "ox_sess_args.h"
#include "ox_sess_audit.h"
#include "ox_sess_userdb.h"

#include <iapplication.h>
#include <iconfig.h>
#include <iusermanager.h>
#include <ox_output_bound.h>
#include <rpcwire_json.h>
#include <rpcwire_message.h>

#include <QIODevice>
#include <QJsonDocument>
#include <QUuid>

#include <VAccessToken.h>
#include <VLogger.h>
#include <vector>

namespace Session {

// The timer runs from construction on, so timerTimeout can fire before init() and postInit();
// refresh_users() therefore checks that there is a user database.
Manager::Manager(const Args& args) : m_args(&args), m_timer(new QTimer(this))
{
    connect(m_timer, &QTimer::timeout, this, &Manager::timerTimeout);
    m_timer->setInterval(1000);
    m_timer->start();
}

Manager::~Manager() = default;

// A temporary session is one without a user. Its sid is the 36 characters of a random UUID, and
// records are looked up by it.
VornPHPX::Session Manager::new_temporary_session()
{
    VornPHPX::Session session(new VornPHPX::SessionData);
    session->sid = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    return session;
}

// The connection goes on under a new sid, so the ended session no longer finds the record. With a
// null `ended` the peer fields keep their defaults.
VornPHPX::Session Manager::next_temporary_session(const VornPHPX::Session& ended)
{
    VornPHPX::Session session = new_temporary_session();
    if (!ended.isNull())
        take_peer(*session, *ended);
    return session;
}

// Only what describes the connection is copied. The sid, the user and inactive_since stay out, so
// a login does not carry over into the new session.
void Manager::take_peer(VornPHPX::SessionData& to, const VornPHPX::SessionData& from)
{
    to.peer_kind = from.peer_kind;
    to.peer_address = from.peer_address;
    to.peer_port = from.peer_port;
    to.x_forwarded_for = from.x_forwarded_for;
    to.x_real_ip = from.x_real_ip;
    to.forwarded = from.forwarded;
}

// m_found remembers the last hit, so a run of calls for the same connection skips the scan. It
// points into m_clients and must be cleared whenever its record is erased. A destroyed client
// object reads as null in its record, so a new object at the same address does not match the old
// record.
Manager::Client* Manager::find_client(const QObject* client)
{
    if (!client)
        return nullptr;
    if (m_found && m_found->client.data() == client)
        return m_found;
    for (Client& c : m_clients)
        if (!c.client.isNull() && c.client.data() == client)
            return m_found = &c;
    return nullptr;
}

// Scans the records itself because find_client() updates m_found and so cannot be called from a
// const method. An unknown client counts as not logged in.
bool Manager::isLoggedIn(const QObject* client) const
{
    for (const Client& c : m_clients)
        if (!c.client.isNull() && c.client.data() == client)
            return !c.session.isNull() && c.session->user.has_value();
    return false;
}

bool Manager::isLoggingIn(const QObject* client) const
{
    for (const Client& c : m_clients)
        if (!c.client.isNull() && c.client.data() == client)
            return login_pending(c.session);
    return false;
}

Manager::Client* Manager::find_client(const VornPHPX::Session& session)
{
    if (session.isNull())
        return nullptr;
    return find_client_by_sid(session->sid);
}

// This also finds inactive records, whose client is gone but whose session is kept. Callers must
// check the client before they use it.
Manager::Client* Manager::find_client_by_sid(const QByteArray& sid)
{
    for (Client& c : m_clients)
        if (!c.session.isNull() && c.session->sid == sid)
            return &c;
    return nullptr;
}

// Frees the record, so the caller's pointer is dead afterwards; callers copy the session first if
// they still need it. The parses are cancelled before the erase, because their numbers are held in
// the record itself.
void Manager::remove_record(const Client* record)
{
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (&*it == record) {
            m_found = nullptr;
            cancel_parses(it->held);
            m_clients.erase(it);
            return;
        }
    }
}

// Passes the login state on to the connection's output bound. It has to be called after a record's
// user or session changes, or the bound goes on with the earlier state.
void Manager::tell_login(const Client& client)
{
    if (!client.client.isNull())
        VornPHPX::OutputBound::Reader::set_logged_in(client.client.data(),
                                                     !client.session.isNull() && client.session->user.has_value());
}

// Returns false when the client object is gone or no sender was given, otherwise what the sender
// returns.
bool Manager::send_text(Client& client, const QByteArray& json, Delivery delivery)
{
    QObject* object = client.client.data();
    if (!object) {
        VLOG(VLogger::Info, "Client '{}' is inactive and cannot receive messages", client.session.sid_fingerprint());
        return false;
    }
    if (!client.send_function)
        return false;
    return client.send_function(*object, json, delivery);
}

bool Manager::send_to_client(Client& client, const QJsonObject& message, Delivery delivery)
{
    // An absent client is handled before the message is turned into text, which saves that work;
    // send_text() then logs the case and returns false.
    if (client.client.isNull())
        return send_text(client, QByteArray(), delivery);
    return send_text(client,
                     client.debug ? QJsonDocument(message).toJson(QJsonDocument::Indented) : RpcWire::compactJson(message),
                     delivery);
}

bool Manager::send_array_to_client(Client& client, const QJsonArray& array)
{
    if (client.client.isNull())
        return send_text(client, QByteArray(), Delivery::Reply);
    return send_text(client,
                     client.debug ? QJsonDocument(array).toJson(QJsonDocument::Indented) : RpcWire::compactJson(array),
                     Delivery::Reply);
}

// Finds the record by the connection object, not by a session, so it still works when the session
// was replaced since the request came. The result of the send is not reported.
void Manager::reply(QObject* client, const QJsonObject& message)
{
    Client* c = find_client(client);
    if (!c) {
        VLOG(VLogger::Warning, "Invalid client");
        return;
    }
    send_to_client(*c, message, Delivery::Reply);
}

bool Manager::sendMessage(const VornPHPX::Session& session, const QJsonObject& message)
{
    Client* c = find_client(session);
    if (!c) {
        VLOG(VLogger::Warning, "Invalid session '{}'", session.sid_fingerprint());
        // contains() looks for the key and not its value, so a message with "id": null is sent as
        // a reply too.
        return false;
    }
    // A reply answers the request of its id; a message without one is a notification.
    return send_to_client(*c, message,
                          message.contains(QLatin1String("id")) ? Delivery::Reply : Delivery::Notification);
}

// Sends text that is already compact without parsing it, unless the client is in debug mode. The
// text must be one JSON object, since the debug path reads it back with object(), which gives an
// empty object for an array.
bool Manager::sendText(const VornPHPX::Session& session, const QByteArray& compact_json, Delivery delivery)
{
    Client* c = find_client(session);
    if (!c) {
        VLOG(VLogger::Warning, "Invalid session '{}'", session.sid_fingerprint());
        return false;
    }
    // A client that asked for indented answers gets them as ever; only such a client pays for the
    // text's second reading here.
    if (c->debug || c->client.isNull())
        return send_to_client(*c, QJsonDocument::fromJson(compact_json).object(), delivery);
    if (!c->send_function)
        return false;
    return c->send_function(*c->client.data(), compact_json, delivery);
}

bool Manager::sendResult(const VornPHPX::Session& session, const QJsonValue& id, const QJsonValue& result)
{
    Client* c = find_client(session);
    if (!c) {
        VLOG(VLogger::Warning, "Invalid session '{}'", session.sid_fingerprint());
        return false;
    }
    return send_to_client(*c, *RpcWire::createResponse(id, result), Delivery::Reply);
}

bool Manager::sendError(const VornPHPX::Session& session, const QJsonValue& id, int code, const QString& message,
                        const QJsonValue& data)
{
    Client* c = find_client(session);
    if (!c) {
        VLOG(VLogger::Warning, "Invalid session '{}'", session.sid_fingerprint());
        return false;
    }
    return send_to_client(*c, *RpcWire::createResponse(id, code, message, data), Delivery::Reply);
}

// Gives a null session when the object already has a record, and callers must test for that. The
// session starts without a user; a login or createSystemSession() gives it one.
VornPHPX::Session Manager::addClient(QObject* client, Sender sender)
{
    if (find_client(client)) {
        VLOG(VLogger::Warning, "Duplicate client");
        return VornPHPX::Session(nullptr);
    }
    // Entries in m_rooms are keyed by pointer, and a new object can get the address of an earlier
    // one, so an old entry must not be taken over.
    m_rooms.remove(client);
    Client record;
    record.session = new_temporary_session();
    record.client = client;
    record.send_function = std::move(sender);
    m_clients.push_back(std::move(record));
    const VornPHPX::Session& session = m_clients.back().session;
    VLOG(VLogger::Info, "Added temporary client session '{}'", session.sid_fingerprint());
    return session;
}

VornPHPX::Session Manager::createSystemSession(const VornPHPX::Auth::User& user, QIODevice* device, Sender sender)
{
    VornPHPX::Session session = addClient(device, std::move(sender));
    if (session.isNull())
        return session;
    // Only the name is taken from the transport: a system session's user is always of kind system.
    auto* data = new VornPHPX::Auth::UserData;
    data->kind = VornPHPX::Auth::UserData::System;
    if (!user.isNull())
        data->name = user->name;
    // The record and this handle share the same session data, so the user set here also shows in
    // the record. tell_login() must come after it, because it reads the user from there.
    session->user = VornPHPX::Auth::User(data);
    if (Client* c = find_client(device))
        tell_login(*c);
    VLOG(VLogger::Info, "Created client session '{}' for system user '{}'", session.sid_fingerprint(),
         data->name.value_or(QString()));
    return session;
}

// A session without a user is removed silently, a system session is removed with sessionDestroyed,
// and any other user's session stays as an inactive record until timerTimeout() finds it expired.
bool Manager::removeClient(QObject* client)
{
    Client* c = find_client(client);
    if (!c) {
        VLOG(VLogger::Warning, "Unknown client");
        return false;
    }
    // A copy is taken because remove_record() frees the record, while the log and the signal still
    // need the session.
    const VornPHPX::Session session = c->session;
    drop_pending_authentication(session);
    m_rooms.remove(client);
    // Its batches go with it, also where its transport's reader stays a moment longer.
    VornPHPX::OutputBound::Reader::hold(client, 0);

    if (!session->user) {
        VLOG(VLogger::Info, "Removing temporary client session '{}'", session.sid_fingerprint());
        remove_record(c);
        return true;
    }
    if ((*session->user)->kind == VornPHPX::Auth::UserData::System) {
        VLOG(VLogger::Info, "Removing system user session '{}'", session.sid_fingerprint());
        remove_record(c);
        emit sessionDestroyed(session);
        return true;
    }
    VLOG(VLogger::Info, "Setting client session '{}' inactive", session.sid_fingerprint());
    // A value other than 0 marks the session as inactive and starts its timeout. Left at 0 with
    // the client cleared, the record would look like an orphan to timerTimeout().
    session->inactive_since = now();
    c->client.clear();
    m_found = nullptr;
    drop_held(*c);
    return true;
}

// Collects the ids in a set, so a user with several sessions is asked for once. Only local users
// with a uid take part. If the database gives no answer, the sessions stay as they are.
void Manager::refresh_users()
{
    if (!m_users || !m_users->is_open())
        return;
    QSet<quint32> ids;
    for (const Client& c : m_clients) {
        const auto& user = c.session->user;
        if (user && !user->isNull() && (*user)->kind == VornPHPX::Auth::UserData::Local && (*user)->uid)
            ids.insert(*(*user)->uid);
    }
    if (ids.isEmpty())
        return;
    const std::optional<UserDb::UserStates> states = m_users->refresh_users(ids);
    if (!states)
        return;
    // The states are held in a local result and not in m_clients, so ending sessions inside this
    // loop does not disturb it.
    for (auto it = states->cbegin(); it != states->cend(); ++it) {
        if (it.value() == UserDb::UserState::Disabled)
            end_user_sessions(it.key(), "is disabled");
        else if (it.value() == UserDb::UserState::Removed)
            end_user_sessions(it.key(), "was removed");
    }
}

// Ends the sessions of one local user. A connected client keeps its connection and goes on with a
// temporary session, while an inactive record is removed.
void Manager::end_user_sessions(quint32 uid, const char* reason)
{
    std::vector<VornPHPX::Session> sessions;
    for (const Client& c : m_clients) {
        const auto& user = c.session->user;
        if (user && !user->isNull() && (*user)->kind == VornPHPX::Auth::UserData::Local && (*user)->uid == uid)
            sessions.push_back(c.session);
    }
    // The receivers of sessionDestroyed may call back into the manager: each record is found again.
    for (const VornPHPX::Session& session : sessions) {
        Client* c = find_client(session);
        if (!c)
            continue;
        VLOG(VLogger::Warning, "User {} {}: its session '{}' ends", session.user_as_string(), reason,
             session.sid_fingerprint());
        drop_pending_authentication(session);
        if (c->client.isNull()) {
            remove_record(c);
        } else {
            // The session is replaced before the signal goes out, so a receiver that calls back
            // finds the connection already logged out, and the old sid finds no record.
            c->session = next_temporary_session(session);
            tell_login(*c);
        }
        emit sessionDestroyed(session);
    }
}

// Runs once a second: first it ends sessions of disabled or removed users, then closes orphaned
// records, then removes expired sessions, and last times out logins that got no answer. The first
// three collect sessions before they act and look each record up again, because a signal receiver
// may have removed it.
void Manager::timerTimeout()
{
    VLOG(VLogger::Trace, "Session timeout timer");
    refresh_users();
    const qint64 t = now();

    // A transport that destroyed its client object without removeClient leaves a record nobody
    // can reach: it is closed here as removeClient would have done.
    std::vector<VornPHPX::Session> orphans;
    // removeClient() sets inactive_since when it clears a client, so a null client with 0 here
    // means that removeClient() was not called.
    for (const Client& c : m_clients)
        if (c.client.isNull() && c.session->inactive_since == 0)
            orphans.push_back(c.session);
    for (const VornPHPX::Session& session : orphans) {
        Client* c = find_client(session);
        if (!c)
            continue;
        drop_pending_authentication(session);
        // Worked out before the record goes, since it decides both whether the session is kept and
        // whether its end is signalled.
        const bool system = session->user && (*session->user)->kind == VornPHPX::Auth::UserData::System;
        if (session->user && !system) {
            VLOG(VLogger::Info, "Setting client session '{}' inactive", session.sid_fingerprint());
            session->inactive_since = t;
            drop_held(*c);
            continue;
        }
        VLOG(VLogger::Info, "Removing orphaned client session '{}'", session.sid_fingerprint());
        remove_record(c);
        if (system)
            emit sessionDestroyed(session);
    }

    // Collected first: the receivers of sessionDestroyed may call back into the manager.
    std::vector<VornPHPX::Session> expired;
    for (const Client& c : m_clients) {
        const qint64 since = c.session->inactive_since;
        // With a timeout of 1800, a session inactive since 1000 is removed once t reaches 2800.
        // The 0 of an active session has to be excluded, or it would count as very old.
        if (since != 0 && t - m_args->timeout >= since)
            expired.push_back(c.session);
    }
    for (const VornPHPX::Session& session : expired) {
        Client* c = find_client(session);
        if (!c)
            continue;
        VLOG(VLogger::Info, "Removing inactive session '{}'", session.sid_fingerprint());
        drop_pending_authentication(session);
        remove_record(c);
        if (session->user)
            emit sessionDestroyed(session);
    }

    std::vector<PendingAuthentication> timed_out;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // A login requested at 100 stays at t = 160 and times out at 161. Entries are moved out of
        // m_pending first, so timeout_authentication() runs when no iterator into it is in use.
        if (it->requested_at < t - 60) {
            timed_out.push_back(std::move(*it));
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    for (const PendingAuthentication& pending : timed_out)
        timeout_authentication(pending);
}

// Switches to another user manager, or to none with nullptr. The old one is disconnected first, so
// that its late answers do not reach this object, and the service id kept from it is dropped.
void Manager::set_user_manager(VornPHPX::IUserManager* user_manager)
{
    if (m_user_manager)
        disconnect(m_user_manager, nullptr, this, nullptr);
    m_user_manager = user_manager;
    m_kite_service_id.reset();
    if (m_user_manager) {
        connect(m_user_manager, &VornPHPX::IUserManager::authOk, this, &Manager::auth_ok);
        connect(m_user_manager, &VornPHPX::IUserManager::authFailed, this, &Manager::auth_failed);
    }
}

bool Manager::init(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initialize Session Manager");
    // Comes before the registrations, so a failure here leaves nothing to undo.
    if (!VAccessToken::init()) {
        VLOG(VLogger::Error, "Failed to initialize the access token generator");
        return false;
    }
    app->registerInterface("ISession", this);
    // The handler captures this object, so finalize() must unregister it before the manager is
    // destroyed.
    registerHandler(QStringLiteral("session"), 0,
                    [this](const VornPHPX::Session& session, const QString& method, const QJsonObject& request) {
                        return handle_session_method(session, method, request);
                    },
                    0);
    return true;
}

// Fetches the interfaces of other plug-ins, which need to be registered by now. Both are required,
// and a missing one makes the start fail.
bool Manager::postInit(VornPHPX::IApplication* app)
{
    QObject* um = app->getInterface("IUserManager");
    // qt_metacast() returns an untyped pointer already adjusted to the interface, or null if the
    // object does not implement it, so static_cast is right here. A cast straight from the QObject
    // pointer could give a wrong address.
    auto* user_manager = um ? static_cast<VornPHPX::IUserManager*>(um->qt_metacast(VornPHPX_IUserManager_iid)) : nullptr;
    if (!user_manager) {
        VLOG(VLogger::Error, "No IUserManager interface");
        return false;
    }
    set_user_manager(user_manager);

    QObject* conf = app->getInterface("IConfig");
    m_config = conf ? static_cast<VornPHPX::IConfig*>(conf->qt_metacast(VornPHPX_IConfig_iid)) : nullptr;
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface: ox_sess needs the configuration store; load ox_conf too");
        return false;
    }
    return true;
}

// Lets go of the other plug-ins' interfaces before finalize(), so no login answer arrives while
// the plug-ins are being taken down.
void Manager::preFinalize()
{
    set_user_manager(nullptr);
    m_config = nullptr;
}

// Takes back the two registrations made in init(), the handler first and then the interface.
void Manager::finalize(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Finalize Session Manager");
    unregisterHandler(QStringLiteral("session"));
    app->unregisterInterface("ISession", this);
}

} // namespace Session
