/*
 * Answers the configuration calls of PHP nodes from the store and packs the whole configuration as
 * an update topic. The handlers convert protobuf's UTF-8 strings to Qt's, ask the store and copy
 * the result into the response. Rows arrive from the store through a callback, which
 * get_conf_values() and GetValue() use to fill the message in place. Once registerService() has
 * linked the node link, confChanged() takes a new update number for a change, and nodes compare
 * theirs with it to learn whether to fetch.
 */
#include "ox_conf_rpc.h"

#include <iapplication.h>
#include <iconfig.h>
#include <ivornrpc.h>
#include <ox_utils.h>

#include <QHash>

#include <VLogger.h>
#include <fmt/format.h>

namespace Conf::rpc {

namespace {

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // The explicit length carries a text with an embedded zero byte whole, where a plain C string
    // would be cut at it.
    return std::string(bytes.constData(), size_t(bytes.size()));
}

QString from_utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

Status failed(std::string message)
{
    return {codes::Failed, std::move(message)};
}

} // namespace

// Chooses the case by the type the value has, not by what it could be converted to: the string
// "12" stays a string. Signed integers of both widths share one case, unsigned ones another. When
// the result is false, `out` has not been touched.
bool to_protobuf_value(const QVariant& value, pb::Value& out)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        out.set_bool_value(value.toBool());
        return true;
    case QMetaType::Int:
    case QMetaType::LongLong:
        out.set_int_value(value.toLongLong());
        return true;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        out.set_uint_value(value.toULongLong());
        return true;
    case QMetaType::Double:
        out.set_double_value(value.toDouble());
        return true;
    case QMetaType::QString:
        out.set_string_value(utf8(value.toString()));
        return true;
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        out.set_bytes_value(std::string(bytes.constData(), size_t(bytes.size())));
        return true;
    }
    default:
        return false;
    }
}

// Integers come back in their 64-bit form whatever width they had before: an int 5 goes out as
// int_value 5 and returns as a qint64. JSON lands in the default branch, so SetValue() has to pick
// it out before calling this.
QVariant from_protobuf_value(const pb::Value& value)
{
    switch (value.value_case()) {
    case pb::Value::kBoolValue:
        return QVariant(value.bool_value());
    case pb::Value::kIntValue:
        return QVariant(qint64(value.int_value()));
    case pb::Value::kUintValue:
        return QVariant(quint64(value.uint_value()));
    case pb::Value::kDoubleValue:
        return QVariant(value.double_value());
    case pb::Value::kStringValue:
        return QVariant(from_utf8(value.string_value()));
    case pb::Value::kBytesValue:
        return QVariant(QByteArray(value.bytes_value().data(), qsizetype(value.bytes_value().size())));
    default:
        return QVariant();
    }
}

Config::Config(VornPHPX::IConfig* store) : m_store(store) {}

Config::~Config() = default;

// Sets m_rpc only when both registrations stand. If the second one fails the first is undone, so
// that unregisterService() never finds half a registration.
bool Config::registerService(VornPHPX::IApplication* app)
{
    QObject* object = app->getInterface("IVornRPC");
    auto* rpc = object ? qobject_cast<VornPHPX::IVornRPC*>(object) : nullptr;
    if (!rpc) {
        VLOG(VLogger::Warning, "No {} interface, config RPC service will not be available", "IVornRPC");
        m_rpc = nullptr;
        return true;
    }
    if (!rpc->registerService(this)) {
        VLOG(VLogger::Warning, "Failed to register config RPC service");
        m_rpc = nullptr;
        return true;
    }
    if (!rpc->registerUpdateProvider(k_topic, this)) {
        VLOG(VLogger::Warning, "Failed to register config RPC topic update provider");
        rpc->unregisterService(this);
        m_rpc = nullptr;
        return true;
    }
    m_rpc = rpc;
    return true;
}

// Undoes the registrations in reverse order. Clearing m_rpc makes a second call do nothing and
// stops confChanged() from taking further numbers.
void Config::unregisterService()
{
    if (!m_rpc)
        return;
    m_rpc->unregisterUpdateProvider(k_topic);
    m_rpc->unregisterService(this);
    m_rpc = nullptr;
}

void Config::confChanged()
{
    if (m_rpc)
        m_generation = m_rpc->nextUpdateId();
}

Status Config::GetSystemUuid(CallContext&, const pb::GetSystemUuidRequest&, pb::GetSystemUuidResponse& response)
{
    response.set_system_uuid(utf8(m_store->systemUuid()));
    return Status::ok();
}

Status Config::GetConfId(CallContext&, const pb::GetConfIdRequest&, pb::GetConfIdResponse& response)
{
    response.set_conf_id(m_store->confId());
    return Status::ok();
}

Status Config::GetNamespaces(CallContext&, const pb::GetNamespacesRequest&, pb::GetNamespacesResponse& response)
{
    const auto names = m_store->namespaces();
    // An empty list is a valid answer; only a missing one means that the store failed. GetKeys()
    // makes the same distinction.
    if (!names)
        return failed("failed to get namespaces");
    for (const QString& name : *names)
        response.add_namespaces()->set_name(utf8(name));
    return Status::ok();
}

Status Config::GetKeys(CallContext&, const pb::GetKeysRequest& request, pb::GetKeysResponse& response)
{
    const QString ns = from_utf8(request.ns().name());
    const auto keys = m_store->keys(ns);
    if (!keys)
        return failed(fmt::format("failed to get keys for namespace '{}'", ns));
    for (const QString& key : *keys)
        response.add_keys()->set_name(utf8(key));
    return Status::ok();
}

Status Config::GetValues(CallContext&, const pb::GetValuesRequest& request, pb::GetValuesResponse& response)
{
    pb::Values* values = response.mutable_values();
    bool any = false;
    if (request.namespaces_size() == 0) {
        any = get_conf_values(*values, std::nullopt);
    } else {
        // The call stands to the left of || so that it runs for every selector; with the operands
        // swapped, the first success would skip the rest. One successful read is enough for a
        // successful reply.
        for (const auto& selector : request.namespaces())
            any = get_conf_values(*values, from_utf8(selector.name())) || any;
    }
    return any ? Status::ok() : failed("failed to get config values");
}

bool Config::get_conf_values(pb::Values& values, const std::optional<QString>& ns) const
{
    // Entries made by this call; a namespace asked for twice gets a second entry.
    QHash<QString, pb::NamespaceEntry*> entries;
    // Groups the rows by namespace in whatever order they come: (a, x), (b, y), (a, z) gives an
    // entry for a with x and z and one for b with y.
    const auto id = m_store->getValues(
        [&](const QString& n, const QString& key, const QVariant& value, const QByteArray& json) {
            // A reference into the hash: an unseen name starts out as a null pointer, and the
            // assignment below keeps the new entry for later rows. The kept pointers hold while
            // entries are added, since protobuf does not move the messages of a repeated field.
            pb::NamespaceEntry*& entry = entries[n];
            if (!entry) {
                entry = values.add_entries();
                entry->mutable_ns()->set_name(utf8(n));
            }
            pb::Value* out = entry->add_values();
            out->mutable_ns()->set_name(utf8(n));
            out->mutable_key()->set_name(utf8(key));
            // A null value means that the content, if there is any, is JSON. A row with neither,
            // or with an unsupported type, is still sent with its namespace and key but without a
            // value case, so the node sees that the key exists.
            if (value.isNull()) {
                if (!json.isEmpty())
                    out->set_json_value(std::string(json.constData(), size_t(json.size())));
            } else if (!to_protobuf_value(value, *out)) {
                VLOG(VLogger::Warning, "Unsupported config value type for key '{}.{}'", Orrery::log_text(n),
                     Orrery::log_text(key));
            }
        },
        ns, std::nullopt);
    if (id == 0)
        return false;
    values.set_conf_id(id);
    return true;
}

Status Config::GetValue(CallContext&, const pb::GetValueRequest& request, pb::GetValueResponse& response)
{
    const QString ns = from_utf8(request.ns().name());
    const QString key = from_utf8(request.key().name());
    pb::Value* out = response.mutable_value();
    // The callback decides the outcome, not the id that getValues() returns. No row, a row without
    // content and a value of an unsupported type all end as NotFound, and the names are filled in
    // only once a value has been set.
    bool found = false;
    m_store->getValues(
        [&](const QString& n, const QString& k, const QVariant& value, const QByteArray& json) {
            if (value.isNull()) {
                if (json.isEmpty())
                    return;
                out->set_json_value(std::string(json.constData(), size_t(json.size())));
            } else if (!to_protobuf_value(value, *out)) {
                VLOG(VLogger::Warning, "Unsupported config value type for key '{}.{}'", Orrery::log_text(n),
                     Orrery::log_text(k));
                return;
            }
            out->mutable_ns()->set_name(utf8(n));
            out->mutable_key()->set_name(utf8(k));
            found = true;
        },
        ns, key);
    if (!found)
        return {codes::NotFound, "config value not found"};
    return Status::ok();
}

Status Config::SetValue(CallContext&, const pb::SetValueRequest& request, pb::SetValueResponse& response)
{
    const QString ns = from_utf8(request.ns().name());
    const QString key = from_utf8(request.key().name());
    const pb::Value& value = request.value();
    VornPHPX::IConfig::ConfID_t id = 0;
    // JSON text has its own way into the store because from_protobuf_value() would turn it into an
    // invalid value. On either way the id 0 means that nothing was set.
    if (value.value_case() == pb::Value::kJsonValue)
        id = m_store->setJsonValue(ns, key, QByteArray::fromStdString(value.json_value()));
    else
        id = m_store->setValue(ns, key, from_protobuf_value(value));
    if (id == 0)
        return failed("failed to set config value");
    response.set_conf_id(id);
    return Status::ok();
}

bool Config::fillUpdate(const orrery::wire::v1::UpdateRequest& request, orrery::wire::v1::UpdateReply& reply)
{
    // Bit 0 of the mask stands for topic 1. A mask of 3 includes the configuration, while a mask
    // of 2 gets false and leaves the reply as it was.
    if (!(request.topic_mask() & 1u))
        return false;
    pb::Values values;
    if (!get_conf_values(values, std::nullopt))
        return false;
    orrery::wire::v1::Update* update = reply.add_updates();
    // Serializes straight into the update just added, so a failure has to remove that update
    // again, or the reply would carry one without topic or usable payload.
    if (!values.SerializeToString(update->mutable_payload())) {
        VLOG(VLogger::Warning, "Failed to serialize Values");
        reply.mutable_updates()->RemoveLast();
        return false;
    }
    update->set_topic(k_topic);
    return true;
}

// Carries a request of the node link's update mechanism over to fillUpdate() and its answer back,
// so the configuration is packed in one place for both message families.
bool Config::fillUpdates(const orrery::rpc::UpdatesRequest& request, orrery::rpc::UpdatesReply& reply)
{
    orrery::wire::v1::UpdateRequest wanted;
    // The id is passed on, but fillUpdate() does not narrow its answer by it: a node gets the full
    // configuration, not the difference. Whether there is news at all is asked through
    // hasUpdatesSince().
    wanted.set_last_update_id(request.since());
    // With topics 0 the mask becomes all ones, which passes the bit test in fillUpdate().
    wanted.set_topic_mask(request.topics() == 0 ? ~0u : request.topics());
    orrery::wire::v1::UpdateReply filled;
    if (!fillUpdate(wanted, filled))
        return false;
    for (auto& update : *filled.mutable_updates()) {
        orrery::rpc::frame::TopicUpdate* out = reply.add_update();
        out->set_topic(static_cast<uint32_t>(update.topic()));
        // Moved rather than copied: the payload holds the entire configuration, and `filled` is
        // not used again.
        out->set_data(std::move(*update.mutable_payload()));
    }
    return true;
}

} // namespace Conf::rpc
