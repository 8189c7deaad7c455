/*
 * Answers the "fleet" methods that user sessions call and sends node changes to the sessions that
 * subscribed. A call passes through handle, which checks session, method and permission before it
 * reads the node registry. Registry signals arrive queued, become one JSON notification and go to
 * each entry of the subscriber list, which the subscribe and unsubscribe methods and the end of a
 * session change. The handler works between post_init, which looks up the interfaces, and
 * pre_finalize, which drops them; outside that span calls are answered with an error and events
 * are discarded.
 */
#include "ox_zmq_session.h"

#include "iapplication.h"
#include "isession.h"
#include "iusermanager.h"
#include "ox_zmq_node_data_collector.h"
#include "rpcwire_message.h"

#include <ox_refusal_log.h>

#include <VLogger.h>

#include <algorithm>

#include <QJsonArray>
#include <QJsonValue>
#include <QReadLocker>

namespace ZMQ {

namespace {

// One name for three uses: the service id asked of the user manager, the handler's registration
// and the prefix of the events, as in "fleet.node_status".
constexpr const char* Namespace = "fleet";

// The codes follow JSON-RPC 2.0, where -32000 lies in the range left to the server. It is used
// here for a bad session and for missing permission, so clients tell the two apart by the message.
enum ErrorCode : int { InvalidRequest = -32000, MethodNotFound = -32601, InvalidParams = -32602, InternalError = -32603 };

enum Method { Version, GetNodes, GetNode, Subscribe, Unsubscribe, LoadDefaults };

// The single source for both the dispatch in handle and the list that methods() gives out. A new
// method needs a row here, a value in the enum and a case in the switch.
const struct MethodEntry {
    const char* name;
    Method method;
    unsigned permission;
} k_methods[] = {
    {"version", Version, 0},
    {"get_nodes", GetNodes, VornPHPX::IUserManager::Read},
    {"get_node", GetNode, VornPHPX::IUserManager::Read},
    {"subscribe", Subscribe, VornPHPX::IUserManager::Read},
    {"unsubscribe", Unsubscribe, VornPHPX::IUserManager::Read},
    {"load_default_ini_directives", LoadDefaults, VornPHPX::IUserManager::Write},
};

std::unique_ptr<QJsonObject> errorReply(const QJsonValue& id, int code, const char* message)
{
    return RpcWire::createResponse(id, code, QString::fromLatin1(message), QJsonValue(QJsonValue::Undefined));
}

// An absent value leaves the key out altogether, so clients must test for the key and not for
// null.
void putOptional(QJsonObject& object, const char* key, const std::optional<QString>& value)
{
    if (value)
        object.insert(QLatin1String(key), *value);
}

// A null session has no fingerprint to read and gives an empty text, so the log line can be
// written for it too.
QString sessionKeyText(const VornPHPX::Session& session)
{
    return session.isNull() ? QString() : session.sid_fingerprint();
}

} // namespace

// The connections are queued, so the handlers run from this object's own event loop and not inside
// the registry's emit. Four of the signals share nodeState and differ only in the reason text; a
// status change and a removal have handlers of their own, as they send a shorter event.
Session::Session(NodeDataCollector& registry, QObject* parent) : QObject(parent), m_registry(registry)
{
    connect(&registry, &NodeDataCollector::node_added, this,
            [this](const ZMQ::NodeData& node) { nodeState(node, QStringLiteral("added")); }, Qt::QueuedConnection);
    connect(&registry, &NodeDataCollector::node_updated, this,
            [this](const ZMQ::NodeData& node) { nodeState(node, QStringLiteral("updated")); }, Qt::QueuedConnection);
    connect(&registry, &NodeDataCollector::node_extensions_updated, this,
            [this](const ZMQ::NodeData& node) { nodeState(node, QStringLiteral("extensions-updated")); },
            Qt::QueuedConnection);
    connect(&registry, &NodeDataCollector::node_directives_updated, this,
            [this](const ZMQ::NodeData& node) { nodeState(node, QStringLiteral("ini-settings-updated")); },
            Qt::QueuedConnection);
    connect(&registry, &NodeDataCollector::node_status_changed, this, &Session::node_status_changed,
            Qt::QueuedConnection);
    connect(&registry, &NodeDataCollector::node_removed, this, &Session::node_removed, Qt::QueuedConnection);
    VLOG(VLogger::Info, "ZMQ session handler created");
}

Session::~Session() = default;

bool Session::init(VornPHPX::IApplication*)
{
    return true;
}

// The steps build on each other: the user manager gives the service id, and the handler is
// registered under that id. A failure returns false and keeps what was found up to then, which
// pre_finalize clears.
bool Session::post_init(VornPHPX::IApplication* app)
{
    QObject* object = app ? app->getInterface("IUserManager") : nullptr;
    m_userManager = object ? qobject_cast<VornPHPX::IUserManager*>(object) : nullptr;
    if (!m_userManager) {
        VLOG(VLogger::Error, "No IUserManager interface");
        return false;
    }
    m_serviceId = m_userManager->serviceId(QString::fromLatin1(Namespace));
    if (!m_serviceId) {
        VLOG(VLogger::Error, "Failed to register service");
        return false;
    }
    object = app->getInterface("ISession");
    m_session = object ? qobject_cast<VornPHPX::ISession*>(object) : nullptr;
    if (!m_session) {
        VLOG(VLogger::Error, "No ISession interface");
        return false;
    }
    // The handler captures this object, so it must be unregistered before the object goes;
    // pre_finalize does that.
    m_session->registerHandler(
        QString::fromLatin1(Namespace), *m_serviceId,
        [this](const VornPHPX::Session& session, const QString& method, const QJsonObject& request) {
            return handle(session, method, request);
        },
        VornPHPX::ISession::RequiresUser | VornPHPX::ISession::HasPermissions);
    // Kept so that pre_finalize can cut exactly this connection.
    m_destroyedConnection =
        connect(m_session, &VornPHPX::ISession::sessionDestroyed, this, &Session::session_destroyed);
    return true;
}

// Stops new calls first and then forgets the interfaces. Queued node events may still arrive
// afterwards; the null m_session makes their handlers return early. A second call finds nothing
// left to undo.
void Session::pre_finalize()
{
    if (m_session) {
        m_session->unregisterHandler(QString::fromLatin1(Namespace));
        disconnect(m_destroyedConnection);
        m_session = nullptr;
    }
    m_userManager = nullptr;
    m_serviceId.reset();
}

void Session::finalize() {}

// The checks run in a fixed order: interfaces, session, method name, permission. A caller without
// a valid session therefore cannot find out which methods exist, and the cases of the switch can
// rely on a session with a user.
std::unique_ptr<QJsonObject> Session::handle(const VornPHPX::Session& session, const QString& method,
                                             const QJsonObject& request)
{
    // Read first because each reply, including the errors, repeats it so that the client can match
    // it to its request.
    const QJsonValue id = request.value(QLatin1String("id"));
    if (!m_userManager || !m_serviceId) {
        VLOG(VLogger::Error, "No IUserManager interface or service ID value");
        return errorReply(id, InternalError, "Internal error");
    }
    // The null test has to come first, as the second half reads through the session.
    if (session.isNull() || !session->user) {
        // The session id is a secret: the line names its fingerprint.
        VLOG_REFUSED("Invalid session '{}'", sessionKeyText(session));
        return errorReply(id, InvalidRequest, "Invalid session");
    }

    // The match is exact and case-sensitive: "get_nodes" is found, "Get_Nodes" is an unknown
    // method.
    const auto* entry = std::find_if(std::begin(k_methods), std::end(k_methods),
                                     [&method](const auto& m) { return method == QLatin1String(m.name); });
    if (entry == std::end(k_methods)) {
        VLOG_REFUSED("Unknown method '{}.{}'", Namespace, Orrery::log_text(method));
        return errorReply(id, MethodNotFound, "Method not found");
    }
    // Answered before the permission check, so any valid session may ask for the version; this is
    // why its row in the table has permission 0.
    if (entry->method == Version)
        return RpcWire::createResponse(id, QJsonObject{{QStringLiteral("major"), 1}, {QStringLiteral("minor"), 0}});

    // The needed permission comes from the table row: get_nodes asks for Read,
    // load_default_ini_directives for Write.
    if (!m_userManager->authorize(session, *m_serviceId, entry->permission)) {
        VLOG_REFUSED("Authorization failed; user {}, method: {}.{}",
                     session.user_as_string(), Namespace, Orrery::log_text(method));
        return errorReply(id, InvalidRequest, "Not authorized");
    }

    const QString user = session.user_as_string();
    switch (entry->method) {
    case GetNodes: {
        QJsonArray result;
        for (const NodeData& node : m_registry.nodes()) {
            // Each node is locked only while its own object is built. Writers wait for one node at
            // a time, but the list can mix states from slightly different moments.
            QReadLocker locker(&node.lock());
            result.append(nodeToJson(node, false));
        }
        return RpcWire::createResponse(id, result);
    }
    case GetNode: {
        if (!request.contains(QLatin1String("params")))
            return errorReply(id, InvalidParams, "Missing 'params' element");
        const QJsonValue params = request.value(QLatin1String("params"));
        if (!params.isObject())
            return errorReply(id, InvalidParams, "Invalid 'params' element; expected an object");
        const QJsonObject object = params.toObject();
        if (!object.contains(QLatin1String("name")))
            return errorReply(id, InvalidParams, "Missing 'name' element");
        // A name that is not a string is not refused on its own: for 42, toString() gives an empty
        // text and the lookup runs with that.
        const auto node = m_registry.findNode(object.value(QLatin1String("name")).toString().toUtf8());
        if (!node)
            return errorReply(id, InvalidParams, "Node not found");
        // Declared after the node handle and so released before it, which keeps the lock from
        // outliving the node it belongs to.
        QReadLocker locker(&node->lock());
        return RpcWire::createResponse(id, nodeToJson(*node, true));
    }
    case Subscribe:
        // Keyed by the session id, the same key by which Unsubscribe and session_destroyed take
        // the entry out.
        m_subscribers.insert(session->sid, session);
        VLOG(VLogger::Debug, "User '{}' subscribed to fleet events", user);
        return RpcWire::createResponse(id, QStringLiteral("OK"));
    case Unsubscribe:
        m_subscribers.remove(session->sid);
        VLOG(VLogger::Debug, "User '{}' unsubscribed from fleet events", user);
        return RpcWire::createResponse(id, QStringLiteral("OK"));
    case LoadDefaults:
        if (m_registry.loadDefaultIniDirectives() != 0)
            return errorReply(id, InternalError, "Failed to load default INI directives");
        return RpcWire::createResponse(id, QStringLiteral("OK"));
    // Already answered above; it is listed so that the switch names each value of the enum.
    case Version:
        break;
    }
    return errorReply(id, InternalError, "Internal error");
}

// Built from the table that handle checks against, so the permissions told to others and those
// enforced stay the same.
VornPHPX::NamespaceMethods Session::methods()
{
    VornPHPX::NamespaceMethods list;
    for (const MethodEntry& entry : k_methods)
        list.push_back({entry.name, entry.permission});
    return list;
}

// Takes no lock itself: the caller must hold the node's lock for reading, as the callers here do.
// The short form serves lists and events; the detailed one adds times, extensions and INI settings
// for a single node.
QJsonObject Session::nodeToJson(const NodeData& node, bool detailed)
{
    const NodeData::Record& r = *node;
    QJsonObject object;
    object.insert(QStringLiteral("name"), r.name);
    putOptional(object, "node_name", r.nodeName);
    putOptional(object, "host_name", r.hostName);
    putOptional(object, "os", r.os);
    putOptional(object, "arch", r.arch);
    // This key is present even without a version, with an empty text in place of a null one,
    // unlike the optional fields around it.
    object.insert(QStringLiteral("orrery_version"), r.extensionVersion.isNull() ? QStringLiteral("") : r.extensionVersion);
    object.insert(QStringLiteral("php_version"), r.phpVersion);
    putOptional(object, "sapi", r.sapi);
    object.insert(QStringLiteral("status"), NodeData::statusText(r.status));
    if (!detailed)
        return object;
    object.insert(QStringLiteral("vornrpc_api_version"), qint64(r.apiVersion));
    // A zero time is left out, so clients see no time at all instead of the start of the epoch.
    // Only the whole seconds are sent.
    if (!r.lastSeen.isZero())
        object.insert(QStringLiteral("last_seen_sec"), qint64(r.lastSeen.sec));
    if (!r.lastActive.isZero())
        object.insert(QStringLiteral("last_active_sec"), qint64(r.lastActive.sec));
    // An empty list gives no key rather than an empty array; the INI settings below follow the
    // same rule.
    if (!r.extensions.isEmpty()) {
        QJsonArray extensions;
        for (const auto& e : r.extensions)
            extensions.append(QJsonObject{{QStringLiteral("name"), e.name},
                                          {QStringLiteral("version"), e.version},
                                          {QStringLiteral("type"), NodeData::extensionTypeText(e.type)},
                                          {QStringLiteral("kind"), NodeData::extensionKindText(e.kind)}});
        object.insert(QStringLiteral("extensions"), extensions);
    }
    if (!r.iniDirectives.isEmpty()) {
        QJsonArray settings;
        for (const auto& d : r.iniDirectives) {
            QJsonObject setting{{QStringLiteral("name"), d.name}};
            // A directive without a value is sent with its name only, which keeps it distinct from
            // one whose value is an empty text.
            if (d.hasValue)
                setting.insert(QStringLiteral("value"), d.value);
            settings.append(setting);
        }
        object.insert(QStringLiteral("ini_settings"), settings);
    }
    return object;
}

// Runs for a destroyed session whether or not it had subscribed; removing a missing key changes
// nothing. Without this, notify would go on sending to sessions that no longer exist.
void Session::session_destroyed(VornPHPX::Session sid)
{
    if (sid.isNull())
        return;
    m_subscribers.remove(sid->sid);
    VLOG(VLogger::Debug, "Removed user '{}' from fleet events subscription", sid.user_as_string());
}

// Takes the node by value, as the call is delivered from the event queue after the signal was
// emitted.
void Session::node_status_changed(ZMQ::NodeData node_data)
{
    if (!m_session) {
        VLOG(VLogger::Warning, "No ISession interface");
        return;
    }
    if (m_subscribers.isEmpty())
        return;
    QJsonObject params;
    {
        // The lock ends with this block, before notify, so a slow send does not hold up writers of
        // the node.
        QReadLocker locker(&node_data.lock());
        params = QJsonObject{{QStringLiteral("name"), node_data->name},
                             {QStringLiteral("status"), NodeData::statusText(node_data->status)}};
    }
    notify(QStringLiteral("%1.node_status").arg(QLatin1String(Namespace)), params);
}

// Only the name arrives, so the status is filled in as Expired. The event name is that of a status
// change, so a client handles both in one place.
void Session::node_removed(QString node_name)
{
    if (!m_session) {
        VLOG(VLogger::Warning, "No ISession interface");
        return;
    }
    if (m_subscribers.isEmpty())
        return;
    notify(QStringLiteral("%1.node_status").arg(QLatin1String(Namespace)),
           QJsonObject{{QStringLiteral("name"), node_name},
                       {QStringLiteral("status"), NodeData::statusText(NodeData::Expired)}});
}

void Session::nodeState(const NodeData& node, const QString& reason)
{
    if (!m_session) {
        VLOG(VLogger::Warning, "No ISession interface");
        return;
    }
    // Checked before the lock is taken and the JSON is built, so events cost little while nobody
    // listens.
    if (m_subscribers.isEmpty())
        return;
    QJsonObject params;
    {
        QReadLocker locker(&node.lock());
        params = nodeToJson(node, false);
    }
    // Added outside the lock because it touches only the local object. A new node thus arrives as
    // its short form plus a reason of "added".
    params.insert(QStringLiteral("reason"), reason);
    notify(QStringLiteral("%1.node_state").arg(QLatin1String(Namespace)), params);
}

// Builds the message once and sends that same object to each subscriber. The callers have checked
// m_session, which is used here without a test. The const view keeps the loop from detaching, and
// so copying, a shared Qt container.
void Session::notify(const QString& event, const QJsonObject& params)
{
    const auto message = RpcWire::createNotification(event, params);
    for (const auto& subscriber : std::as_const(m_subscribers))
        m_session->sendMessage(subscriber, *message);
}

} // namespace ZMQ
