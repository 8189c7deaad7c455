#include "ox_conf_store.h"

#include <vdb.h>

#include <QIODevice>
#include <QUuid>

#include <VLogger.h>

namespace Conf {

namespace {

// Holds the handler's read or write lock for a scope; the handler decides whether it locks at all.
class ReadLocker
{
public:
    explicit ReadLocker(const VDb::Connection& connection) : m_connection(connection)
    {
        m_connection.lock_for_reading();
    }
    ~ReadLocker() { m_connection.unlock_for_reading(); }
    ReadLocker(const ReadLocker&) = delete;
    ReadLocker& operator=(const ReadLocker&) = delete;

private:
    const VDb::Connection& m_connection;
};

class WriteLocker
{
public:
    explicit WriteLocker(const VDb::Connection& connection) : m_connection(connection)
    {
        m_connection.lock_for_writing();
    }
    ~WriteLocker() { m_connection.unlock_for_writing(); }
    WriteLocker(const WriteLocker&) = delete;
    WriteLocker& operator=(const WriteLocker&) = delete;

private:
    const VDb::Connection& m_connection;
};

// Typed nulls, so that every driver binds NULL to the column's own type.
QVariant value_param(const QVariant& value)
{
    if (value.isNull())
        return QVariant(QMetaType::fromType<QByteArray>());
    return ConfigImpl::serialize(value);
}

QVariant json_param(const QByteArray& json)
{
    if (json.isEmpty())
        return QVariant(QMetaType::fromType<QString>());
    return QString::fromUtf8(json);
}

QByteArray json_column(const QVariant& column)
{
    return column.isNull() ? QByteArray() : column.toString().toUtf8();
}

QVariant value_column(const QVariant& column)
{
    return column.isNull() ? QVariant() : ConfigImpl::deserialize(column.toByteArray());
}

QString printable(const QVariant& value, const QByteArray& json)
{
    return value.isNull() && !json.isEmpty() ? QString::fromUtf8(json) : value.toString();
}

} // namespace

ConfigImpl::ConfigImpl(VDb::Handler* handler) : m_handler(handler)
{
    qRegisterMetaType<VornPHPX::IConfig::ConfID_t>("VornPHPX::IConfig::ConfID_t");
    VLOG(VLogger::Info, "Orrery IConfig implementation created");
}

ConfigImpl::~ConfigImpl()
{
    VLOG(VLogger::Info, "Orrery IConfig implementation destroyed");
}

QByteArray ConfigImpl::serialize(const QVariant& value)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(k_stream_version);
    out << value;
    return bytes;
}

QVariant ConfigImpl::deserialize(const QByteArray& bytes)
{
    QDataStream in(bytes);
    in.setVersion(k_stream_version);
    QVariant value;
    in >> value;
    return value;
}

bool ConfigImpl::load()
{
    VDb::Connection connection;
    try {
        connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open database connection: {}", e.what());
        return false;
    }

    bool found = false;
    try {
        VDb::Query query(connection);
        query.exec_named_query("get-system-uuid");
        if (query.next()) {
            m_system_uuid = query.value(0).toString();
            found = true;
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to get system UUID: {}", e.what());
        return false;
    }
    if (found) {
        VLOG(VLogger::Always, "System UUID: '{}'", m_system_uuid);
    } else {
        m_system_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        try {
            VDb::Query query(connection);
            query.prepare_named_query("store-system-uuid").bind(QStringLiteral(":uuid"), m_system_uuid).exec();
        } catch (const VDb::Exception& e) {
            VLOG(VLogger::Error, "Failed to store system UUID: {}", e.what());
            return false;
        }
        VLOG(VLogger::Always, "Generated new system UUID: '{}'", m_system_uuid);
    }

    try {
        VDb::Query query(connection);
        query.exec_named_query("get-conf-id");
        if (query.next())
            m_conf_id = query.value(0).toUInt();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    VLOG(VLogger::Notice, "Current CONF ID = {}", m_conf_id.load());
    return true;
}

QString ConfigImpl::systemUuid()
{
    return m_system_uuid;
}

VornPHPX::IConfig::ConfID_t ConfigImpl::confId()
{
    // The lock orders this read after a writer's commit where the handler locks at all.
    m_handler->lock_for_reading();
    const ConfID_t id = m_conf_id.load();
    m_handler->unlock_for_reading();
    return id;
}

std::optional<QStringList> ConfigImpl::namespaces()
{
    VDb::Connection connection;
    try {
        connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open database connection: {}", e.what());
        return std::nullopt;
    }
    try {
        ReadLocker lock(connection);
        VDb::Query query(connection);
        query.exec_named_query("get-namespaces");
        QStringList names;
        while (query.next())
            names.append(query.value(0).toString());
        return names;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return std::nullopt;
    }
}

std::optional<QStringList> ConfigImpl::keys(const QString& ns)
{
    VDb::Connection connection;
    try {
        connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open database connection: {}", e.what());
        return std::nullopt;
    }
    try {
        ReadLocker lock(connection);
        VDb::Query query(connection);
        query.prepare_named_query("get-keys").bind(QStringLiteral(":ns"), ns).exec();
        QStringList names;
        while (query.next())
            names.append(query.value(0).toString());
        return names;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return std::nullopt;
    }
}

std::optional<QVariant> ConfigImpl::getValue(const QString& ns, const QString& key)
{
    VDb::Connection connection;
    try {
        connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open database connection: {}", e.what());
        return std::nullopt;
    }
    try {
        ReadLocker lock(connection);
        VDb::Query query(connection);
        query.prepare_named_query("get-value").bind(QStringLiteral(":ns"), ns).bind(QStringLiteral(":key"), key).exec();
        if (query.next())
            return value_column(query.value(0));
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return std::nullopt;
    }
    VLOG(VLogger::Warning, "No CONF value with key '{}' in namespace '{}'", key, ns);
    return std::nullopt;
}

std::optional<QByteArray> ConfigImpl::getJsonValue(const QString& ns, const QString& key)
{
    VDb::Connection connection;
    try {
        connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open database connection: {}", e.what());
        return std::nullopt;
    }
    try {
        ReadLocker lock(connection);
        VDb::Query query(connection);
        query.prepare_named_query("get-json-value")
            .bind(QStringLiteral(":ns"), ns)
            .bind(QStringLiteral(":key"), key)
            .exec();
        if (query.next())
            return json_column(query.value(0));
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return std::nullopt;
    }
    VLOG(VLogger::Warning, "No CONF value with key '{}' in namespace '{}'", key, ns);
    return std::nullopt;
}

VornPHPX::IConfig::ConfID_t ConfigImpl::getValues(ValueCallback callback, const std::optional<QString>& ns,
                                                  const std::optional<QString>& key)
{
    if (key && !ns) {
        VLOG(VLogger::Error, "A 'key' without a 'namespace' is not allowed");
        return 0;
    }
    VDb::Connection connection;
    try {
        connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open database connection: {}", e.what());
        return 0;
    }
    try {
        ReadLocker lock(connection);
        VDb::Query query(connection);
        if (ns && key) {
            query.prepare_named_query("get-values-ns-key")
                .bind(QStringLiteral(":ns"), *ns)
                .bind(QStringLiteral(":key"), *key)
                .exec();
        } else if (ns) {
            query.prepare_named_query("get-values-ns").bind(QStringLiteral(":ns"), *ns).exec();
        } else {
            query.exec_named_query("get-values");
        }
        bool any = false;
        while (query.next()) {
            any = true;
            callback(query.value(0).toString(), query.value(1).toString(), value_column(query.value(2)),
                     json_column(query.value(3)));
        }
        // Asking for one key always delivers it, without a value when it is missing.
        if (key && !any)
            callback(*ns, *key, QVariant(), QByteArray());
        return m_conf_id.load();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return 0;
    }
}

qint64 ConfigImpl::namespaceId(const VDb::Connection& connection, const QString& ns)
{
    {
        VDb::Query query(connection);
        query.prepare_named_query("get-namespace-id").bind(QStringLiteral(":ns"), ns).exec();
        if (query.next())
            return query.value(0).toLongLong();
    }
    VDb::Query query(connection);
    query.prepare_named_query("store-namespace").bind(QStringLiteral(":ns"), ns).exec();
    bool ok = false;
    qint64 id = query.lastInsertId().toLongLong(&ok);
    if (!ok) {
        // A driver without an insert id: read the row back.
        VDb::Query again(connection);
        again.prepare_named_query("get-namespace-id").bind(QStringLiteral(":ns"), ns).exec();
        if (!again.next())
            throw VDb::Exception(QStringLiteral("Namespace '%1' not found after inserting it").arg(ns));
        id = again.value(0).toLongLong();
    }
    VLOG(VLogger::Info, "Added new CONF namespace '{}' with id {}", ns, id);
    return id;
}

void ConfigImpl::storeValue(const VDb::Connection& connection, const QString& ns, const QString& key,
                            const QVariant& value, const QByteArray& json)
{
    const qint64 ns_id = namespaceId(connection, ns);
    QVariant row_id;
    {
        VDb::Query query(connection);
        query.prepare_named_query("get-value-id")
            .bind(QStringLiteral(":ns_id"), ns_id)
            .bind(QStringLiteral(":key"), key)
            .exec();
        if (query.next())
            row_id = query.value(0);
    }
    VDb::Query query(connection);
    if (row_id.isValid()) {
        query.prepare_named_query("update-value")
            .bind(QStringLiteral(":value"), value_param(value))
            .bind(QStringLiteral(":json"), json_param(json))
            .bind(QStringLiteral(":id"), row_id)
            .exec();
        VLOG(VLogger::Debug, "Updated CONF value {}/{} = {}", ns, key, printable(value, json));
    } else {
        query.prepare_named_query("store-value")
            .bind(QStringLiteral(":ns_id"), ns_id)
            .bind(QStringLiteral(":key"), key)
            .bind(QStringLiteral(":value"), value_param(value))
            .bind(QStringLiteral(":json"), json_param(json))
            .exec();
        VLOG(VLogger::Debug, "Added new CONF value {}/{} = {}", ns, key, printable(value, json));
    }
}

VornPHPX::IConfig::ConfID_t ConfigImpl::nextConfId(const VDb::Connection& connection)
{
    const ConfID_t next = following(m_conf_id.load());
    bool exists = false;
    {
        VDb::Query query(connection);
        query.exec_named_query("get-conf-id");
        exists = query.next();
    }
    VDb::Query query(connection);
    query.prepare_named_query(exists ? "update-conf-id" : "store-conf-id")
        .bind(QStringLiteral(":id"), QString::number(next))
        .exec();
    VLOG(VLogger::Notice, "New CONF ID = {}", next);
    return next;
}

VornPHPX::IConfig::ConfID_t ConfigImpl::storeOne(const QString& ns, const QString& key, const QVariant& value,
                                                 const QByteArray& json, const char* failure)
{
    VDb::Connection connection;
    try {
        connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open database: {}", e.what());
        return 0;
    }
    ConfID_t next = 0;
    try {
        QMutexLocker writer(&m_write_mutex);
        WriteLocker lock(connection);
        VDb::Connection::Transaction transaction(connection);
        storeValue(connection, ns, key, value, json);
        next = nextConfId(connection);
        transaction.commit();
        m_conf_id = next;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, failure, e.what());
        return 0;
    }
    emit changed(next);
    return next;
}

VornPHPX::IConfig::ConfID_t ConfigImpl::setValue(const QString& ns, const QString& key, const QVariant& value)
{
    return storeOne(ns, key, value, QByteArray(), "Failed to store CONF value: {}");
}

VornPHPX::IConfig::ConfID_t ConfigImpl::setJsonValue(const QString& ns, const QString& key, const QByteArray& json)
{
    return storeOne(ns, key, QVariant(), json, "Failed to store CONF json value: {}");
}

VornPHPX::IConfig::ConfID_t ConfigImpl::setValues(FillCallback callback)
{
    return setValues(EntryProducer([&callback](QString& ns, QString& key, QVariant& value, QByteArray& json) {
        return callback(ns, key, value, json) ? 1 : 0;
    }));
}

VornPHPX::IConfig::ConfID_t ConfigImpl::setValues(const EntryProducer& producer)
{
    VDb::Connection connection;
    try {
        connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to open database: {}", e.what());
        return 0;
    }
    ConfID_t next = 0;
    try {
        QMutexLocker writer(&m_write_mutex);
        WriteLocker lock(connection);
        VDb::Connection::Transaction transaction(connection);
        QString ns;
        QString key;
        QVariant value;
        QByteArray json;
        for (;;) {
            const int result = producer(ns, key, value, json);
            if (result < 0)
                return 0; // the guard rolls the batch back
            if (result == 0)
                break;
            if (!value.isNull() && !json.isEmpty()) {
                VLOG(VLogger::Warning, "Both CONF value and json value are given; using the CONF value");
                json.clear();
            }
            storeValue(connection, ns, key, value, json);
            value = QVariant();
            json.clear();
        }
        next = nextConfId(connection);
        transaction.commit();
        m_conf_id = next;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to store CONF value: {}", e.what());
        return 0;
    }
    emit changed(next);
    return next;
}

} // namespace Conf
