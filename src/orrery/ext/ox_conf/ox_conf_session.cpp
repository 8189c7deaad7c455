/*
 * Serves the JSON-RPC namespace `conf` to users. init() gets a service id from the user manager
 * and registers handle() with the session manager under it. handle() checks the session, looks the
 * method up in k_methods, checks the permission and dispatches by the row found. Reading methods
 * collect rows through the store's callback, writing ones turn request objects into entries with
 * entry_of(), and replies carry the id of the request they answer.
 */
#include "ox_conf_session.h"

#include "ox_conf_store.h"

#include <iapplication.h>
#include <isession.h>
#include <iusermanager.h>
#include <ox_log_text.h>
#include <ox_refusal_log.h>
#include <ox_utils.h>
#include <rpcwire_message.h>

#include <QJsonDocument>

#include <VLogger.h>

namespace Conf {

namespace {

const char* const k_namespace = "conf";

// The codes from -32601 to -32603 have the meaning JSON-RPC 2.0 gives them. InvalidRequest lies in
// the range the standard leaves to servers, and handle() uses it for a bad session or a missing
// permission.
enum ErrorCode : int {
    InvalidRequest = -32000,
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
};

// In the order of the dispatch's cases.
const VornPHPX::NamespaceMethod k_methods[] = {
    {"version", 0},
    {"id", VornPHPX::IUserManager::Read},
    {"namespaces", VornPHPX::IUserManager::Read},
    {"keys", VornPHPX::IUserManager::Read},
    {"get", VornPHPX::IUserManager::Read},
    {"set", VornPHPX::IUserManager::Write},
};

std::unique_ptr<QJsonObject> error_reply(const QJsonValue& id, int code, const char* message)
{
    return RpcWire::createResponse(id, code, QString::fromUtf8(message), QJsonValue());
}

QJsonValue id_of(const QJsonObject& request)
{
    return request.value(QStringLiteral("id"));
}

QJsonObject cid_result(VornPHPX::IConfig::ConfID_t id)
{
    return QJsonObject{{QStringLiteral("cid"), qint64(id)}};
}

// The counterpart of entry_of(): a plain value wins, and the JSON text is looked at only when
// there is none. Text that does not parse to an object or an array gives a JSON null, as does a
// row with no content.
QJsonValue to_json(const QVariant& value, const QByteArray& json)
{
    if (!value.isNull())
        return QJsonValue::fromVariant(value);
    if (json.isEmpty())
        return QJsonValue();
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (doc.isObject())
        return doc.object();
    if (doc.isArray())
        return doc.array();
    return QJsonValue();
}

// One entry to store: a JSON text for arrays and objects, a plain value for everything else.
struct Entry {
    QString ns;
    QString key;
    QVariant value;
    // Filled for arrays and objects only, and never empty then: even [] becomes a text of two
    // characters. The writers can therefore tell the two kinds of entry apart by isEmpty().
    QByteArray json;
};

// Logs (once per kind and interval) and answers nothing when the object lacks a part of an entry.
std::optional<Entry> entry_of(const QJsonObject& object)
{
    const QJsonValue ns = object.value(QStringLiteral("ns"));
    // A missing member reads as undefined and fails this test too, so the message covers both
    // absence and a wrong type. An empty string passes.
    if (!ns.isString()) {
        VLOG_REFUSED("No 'ns'");
        return std::nullopt;
    }
    const QJsonValue key = object.value(QStringLiteral("key"));
    if (!key.isString()) {
        VLOG_REFUSED("No 'key'");
        return std::nullopt;
    }
    // Asks for presence instead of a type, because null is an accepted value and must not be
    // confused with a missing one.
    if (!object.contains(QStringLiteral("value"))) {
        VLOG_REFUSED("No 'value'");
        return std::nullopt;
    }
    const QJsonValue value = object.value(QStringLiteral("value"));
    Entry entry{ns.toString(), key.toString(), QVariant(), QByteArray()};
    if (value.isArray())
        entry.json = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else if (value.isObject())
        entry.json = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else
        entry.value = value.toVariant();
    return entry;
}

} // namespace

VornPHPX::NamespaceMethods Session::methods()
{
    // Copies the same table that handle() dispatches on, so the names and permission bits
    // announced to others match those enforced.
    return VornPHPX::NamespaceMethods(std::begin(k_methods), std::end(k_methods));
}

Session::Session(const Args* args, std::shared_ptr<ConfigImpl> store, QObject* parent)
    : QObject(parent), m_args(args), m_store(std::move(store))
{
}

Session::~Session() = default;

// The user manager comes first because the handler is registered with the service id it assigns.
// False, and with it a failed postInit(), results only when an interface or the id is missing.
bool Session::init(VornPHPX::IApplication* app)
{
    QObject* object = app->getInterface("IUserManager");
    m_user_manager = object ? qobject_cast<VornPHPX::IUserManager*>(object) : nullptr;
    if (!m_user_manager) {
        VLOG(VLogger::Error, "No IUserManager interface");
        return false;
    }
    m_service_id = m_user_manager->serviceId(QString::fromLatin1(k_namespace));
    if (!m_service_id) {
        VLOG(VLogger::Error, "Failed to register service");
        return false;
    }
    object = app->getInterface("ISession");
    auto* sessions = object ? qobject_cast<VornPHPX::ISession*>(object) : nullptr;
    if (!sessions) {
        VLOG(VLogger::Error, "No ISession interface");
        return false;
    }
    // A refusal (the namespace is taken) is logged by the session manager and not fatal here.
    sessions->registerHandler(
        QString::fromLatin1(k_namespace), *m_service_id,
        [this](const VornPHPX::Session& session, const QString& method, const QJsonObject& request) {
            return handle(session, method, request);
        },
        VornPHPX::ISession::RequiresUser | VornPHPX::ISession::HasPermissions);
    return true;
}

void Session::preFinalize(VornPHPX::IApplication* app)
{
    QObject* object = app->getInterface("ISession");
    // The registered callback holds a bare `this`, so it has to be withdrawn before the extension
    // destroys this object.
    if (auto* sessions = object ? qobject_cast<VornPHPX::ISession*>(object) : nullptr)
        sessions->unregisterHandler(QString::fromLatin1(k_namespace));
    m_user_manager = nullptr;
    m_service_id.reset();
}

std::unique_ptr<QJsonObject> Session::handle(const VornPHPX::Session& session, const QString& method,
                                             const QJsonObject& request)
{
    const QJsonValue id = id_of(request);
    // Both are set by init() and cleared by preFinalize(), so a call outside that span gets an
    // error and does not reach the store.
    if (!m_user_manager || !m_service_id) {
        VLOG(VLogger::Error, "No IUserManager interface or service ID value");
        return error_reply(id, InternalError, "Internal error");
    }
    // isNull() has to be tested first, since session->user reads through the handle. The log gets
    // a fingerprint in place of the session id itself.
    if (session.isNull() || !session->user) {
        VLOG_REFUSED("Invalid session '{}'", session.isNull() ? QString() : session.sid_fingerprint());
        return error_reply(id, InvalidRequest, "Invalid session");
    }

    int index = -1;
    for (int i = 0; i < int(std::size(k_methods)); ++i) {
        if (method == QLatin1String(k_methods[i].name)) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        VLOG_REFUSED("Unknown method {}", Orrery::quoted(QStringLiteral("conf.") + method));
        return error_reply(id, MethodNotFound, "Method not found");
    }
    // Answered before the authorization step, in keeping with the permission bits of 0 in its row:
    // a valid session with a user is enough.
    if (index == 0)
        return RpcWire::createResponse(id, QJsonObject{{QStringLiteral("major"), 1}, {QStringLiteral("minor"), 0}});

    // The bit comes from the row found, so the table alone decides that `set` needs Write and the
    // reading methods need Read.
    if (!m_user_manager->authorize(session, *m_service_id, k_methods[index].bit)) {
        VLOG_REFUSED("Authorization failed; user {}, method: {}.{}",
                     session.user_as_string(), k_namespace, Orrery::log_text(method));
        return error_reply(id, InvalidRequest, "Not authorized");
    }

    // The case numbers are row numbers of k_methods: "get" is found in row 4, needs Read and goes
    // to doGet(). A row inserted in the middle shifts the cases after it, and a row appended
    // without a case of its own would fall into the default and run doSet().
    switch (index) {
    case 1:
        return RpcWire::createResponse(id, cid_result(m_store->confId()));
    case 2: {
        const auto names = m_store->namespaces();
        if (!names)
            return error_reply(id, InternalError, "Failed to retrieve namespaces");
        return RpcWire::createResponse(id, QJsonArray::fromStringList(*names));
    }
    case 3:
        return doKeys(request);
    case 4:
        return doGet(request);
    default:
        return doSet(request);
    }
}

// Unlike doGet(), this insists on an object with a namespace and refuses anything else before the
// store is asked.
std::unique_ptr<QJsonObject> Session::doKeys(const QJsonObject& request)
{
    const QJsonValue id = id_of(request);
    if (!request.contains(QStringLiteral("params"))) {
        VLOG_REFUSED("Missing params");
        return error_reply(id, InvalidParams, "Invalid parameter(s)");
    }
    const QJsonValue params = request.value(QStringLiteral("params"));
    if (!params.isObject()) {
        VLOG_REFUSED("Invalid params");
        return error_reply(id, InvalidParams, "Invalid parameter(s)");
    }
    const QJsonValue ns = params.toObject().value(QStringLiteral("ns"));
    if (!ns.isString()) {
        VLOG_REFUSED("No 'ns'");
        return error_reply(id, InvalidParams, "Invalid parameter(s)");
    }
    const auto keys = m_store->keys(ns.toString());
    // Only a missing list is an error; an empty one is sent as an empty array.
    if (!keys)
        return error_reply(id, InternalError, "Failed to retrieve keys");
    return RpcWire::createResponse(id, QJsonArray::fromStringList(*keys));
}

bool Session::doGetValues(QJsonArray& result, const std::optional<QString>& ns, const std::optional<QString>& key)
{
    // A store that was never written reads with the id 0; that is no failure.
    return m_store
        ->readValues(
            [&result](const QString& n, const QString& k, const QVariant& value, const QByteArray& json) {
                result.append(QJsonObject{{QStringLiteral("ns"), n},
                                          {QStringLiteral("key"), k},
                                          {QStringLiteral("value"), to_json(value, json)}});
            },
            ns, key)
        .has_value();
}

// Turns a filter object into optional limits: an absent member sets no limit, so {} selects
// everything. A member of the wrong type is refused instead of being ignored, because {"ns": 5}
// would otherwise return the whole configuration.
bool Session::doGetValues(QJsonArray& result, const QJsonObject& filter)
{
    std::optional<QString> ns;
    std::optional<QString> key;
    if (filter.contains(QStringLiteral("ns"))) {
        const QJsonValue v = filter.value(QStringLiteral("ns"));
        if (!v.isString()) {
            VLOG_REFUSED("Invalid 'ns'");
            return false;
        }
        ns = v.toString();
    }
    if (filter.contains(QStringLiteral("key"))) {
        const QJsonValue v = filter.value(QStringLiteral("key"));
        if (!v.isString()) {
            VLOG_REFUSED("Invalid 'key'");
            return false;
        }
        key = v.toString();
    }
    return doGetValues(result, ns, key);
}

std::unique_ptr<QJsonObject> Session::doGet(const QJsonObject& request)
{
    const QJsonValue id = id_of(request);
    QJsonArray result;
    // Stays false for params that are neither object nor array, so that they end in the common
    // error reply.
    bool ok = false;
    if (!request.contains(QStringLiteral("params"))) {
        // Leaving params out altogether asks for every value.
        ok = doGetValues(result, std::nullopt, std::nullopt);
    } else {
        const QJsonValue params = request.value(QStringLiteral("params"));
        if (params.isObject()) {
            ok = doGetValues(result, params.toObject());
        } else if (params.isArray()) {
            const QJsonArray filters = params.toArray();
            // An empty array is refused, not read as a request for everything; that takes missing
            // params or an empty object.
            ok = !filters.isEmpty();
            for (const QJsonValue& filter : filters) {
                if (!filter.isObject()) {
                    VLOG_REFUSED("Invalid params");
                    ok = false;
                    break;
                }
                // Each filter appends to the same result and duplicates are kept:
                // [{"ns":"a"},{"ns":"a","key":"x"}] lists a.x twice if it exists. One bad filter
                // fails the whole request, and the rows gathered so far are dropped with it.
                if (!doGetValues(result, filter.toObject())) {
                    ok = false;
                    break;
                }
            }
        } else {
            VLOG_REFUSED("Invalid params");
        }
    }
    if (!ok)
        return error_reply(id, InvalidParams, "Invalid parameter(s)");
    return RpcWire::createResponse(id, result);
}

// The shape of params picks the path: an object is one entry, an array a batch that reaches the
// store in a single setValues() call. Both answer with the configuration id after the write.
std::unique_ptr<QJsonObject> Session::doSet(const QJsonObject& request)
{
    const QJsonValue id = id_of(request);
    if (!request.contains(QStringLiteral("params"))) {
        VLOG_REFUSED("Missing params");
        return error_reply(id, InvalidParams, "Invalid parameter(s)");
    }
    const QJsonValue params = request.value(QStringLiteral("params"));
    if (params.isObject())
        return doSetValue(id, params.toObject());
    if (params.isArray())
        return doSetValues(id, params.toArray());
    VLOG_REFUSED("Invalid params");
    return error_reply(id, InvalidParams, "Invalid parameter(s)");
}

std::unique_ptr<QJsonObject> Session::doSetValue(const QJsonValue& id, const QJsonObject& params)
{
    const auto entry = entry_of(params);
    if (!entry)
        return error_reply(id, InternalError, "Failed to set value");
    // An empty JSON text means a plain value, null included, as entry_of() fills the text for
    // arrays and objects only.
    const auto cid = entry->json.isEmpty() ? m_store->setValue(entry->ns, entry->key, entry->value)
                                           : m_store->setJsonValue(entry->ns, entry->key, entry->json);
    if (cid == 0)
        return error_reply(id, InternalError, "Failed to set value");
    return RpcWire::createResponse(id, cid_result(cid));
}

// Hands the store a producer that it pulls entries from. The producer returns 1 with an entry, 0
// at the end and -1 for a bad element: two good elements give 1, 1, 0, while a second one without
// a key gives 1, -1.
std::unique_ptr<QJsonObject> Session::doSetValues(const QJsonValue& id, const QJsonArray& params)
{
    qsizetype next = 0;
    const auto cid = m_store->setValues(
        ConfigImpl::EntryProducer([&](QString& ns, QString& key, QVariant& value, QByteArray& json) -> int {
            // Has to come before at(), which yields an undefined value past the end; the regular
            // end would then look like a bad element and give -1.
            if (next >= params.size())
                return 0;
            // `next` lives outside the lambda and moves on with each call, so elements are
            // delivered once each and in the order of the request.
            const QJsonValue element = params.at(next++);
            if (!element.isObject()) {
                VLOG_REFUSED("config.set method requires a valid object");
                return -1;
            }
            auto entry = entry_of(element.toObject());
            if (!entry)
                return -1;
            // All four are assigned every time, so an entry cannot inherit a value or JSON text
            // from the one before it.
            ns = entry->ns;
            key = entry->key;
            value = entry->value;
            json = entry->json;
            return 1;
        }));
    if (cid == 0)
        return error_reply(id, InternalError, "Failed to set values");
    return RpcWire::createResponse(id, cid_result(cid));
}

} // namespace Conf
