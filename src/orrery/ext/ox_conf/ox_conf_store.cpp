/*
 * Stores configuration values in a database by namespace and key, each as a serialized QVariant or
 * as JSON text, and counts up one id per committed batch. Single reads and writes go through
 * readLocked and writeLocked, which open a connection, hold the handler's lock while a passed-in
 * function runs its statements, and turn database exceptions into an empty or zero result. load()
 * has to run first: it fills the system UUID and the id in memory from which the next id is
 * derived. While m_starting is set, reads and repeatable writes may run more than once, so the
 * functions handed in must give the same result when started over.
 */
#include "ox_conf_store.h"

#include <vdb.h>
#include <vdbstartstep.h>

#include <QIODevice>
#include <QUuid>

#include <ox_refusal_log.h>
#include <ox_utils.h>

#include <VLogger.h>

namespace Conf {

namespace {

// Holds the handler's read or write lock for a scope; the handler decides whether it locks at all.
class HandlerLock
{
public:
    enum Mode { Reading, Writing };

    // Only a reference to the connection is kept, so the connection must outlive the lock.
    HandlerLock(const VDb::Connection& connection, Mode mode) : m_connection(connection), m_mode(mode)
    {
        if (m_mode == Writing)
            m_connection.lock_for_writing();
        else
            m_connection.lock_for_reading();
    }
    // Runs during exception unwinding too, so a failing statement does not leave the handler
    // locked. The mode is const, which pairs the unlock with the lock that was taken.
    ~HandlerLock()
    {
        if (m_mode == Writing)
            m_connection.unlock_for_writing();
        else
            m_connection.unlock_for_reading();
    }
    HandlerLock(const HandlerLock&) = delete;
    HandlerLock& operator=(const HandlerLock&) = delete;

private:
    const VDb::Connection& m_connection;
    const Mode m_mode;
};

// Typed nulls, so that every driver binds NULL to the column's own type.
QVariant value_param(const QVariant& value)
{
    // A null value becomes a NULL column instead of a serialized null variant. Its type is lost by
    // this: a null QString reads back through value_column as an invalid QVariant.
    if (value.isNull())
        return QVariant(QMetaType::fromType<QByteArray>());
    return ConfigImpl::serialize(value);
}

QVariant json_param(const QByteArray& json)
{
    // Empty and null JSON are stored alike as NULL, and json_column gives an empty array for both.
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

// Values may be secrets (URL actions with their passwords): log lines give only their size.
qsizetype stored_size(const QVariant& value, const QByteArray& json)
{
    // Measures the text form, not the serialized bytes: the integer 1500 counts as 4, and a null
    // value with the JSON {"a":1} counts as 7.
    return value.isNull() && !json.isEmpty() ? json.size() : value.toString().toUtf8().size();
}

// The first column of every row.
QStringList first_column(VDb::Query& query)
{
    QStringList names;
    while (query.next())
        names.append(query.value(0).toString());
    return names;
}

// This thread's pooled connection; false after logging `failure` with the reason.
bool open_connection(VDb::Handler* handler, VDb::Connection& connection, const char* failure)
{
    // `failure` is itself the log format and needs one {} for the exception's text.
    try {
        connection = handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, failure, e.what());
        return false;
    }
    return true;
}

const char* const k_read_open_failure = "Failed to open database connection: {}";
const char* const k_write_open_failure = "Failed to open database: {}";

} // namespace

ConfigImpl::ConfigImpl(VDb::Handler* handler) : m_handler(handler)
{
    // Registered under its full name so that a queued connection can carry the id of `changed` to
    // a receiver in another thread.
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
    // Must be set before anything is streamed and must match deserialize(), because the layout of
    // a QVariant depends on the stream version.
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
    if (!open_connection(m_handler, connection, k_read_open_failure))
        return false;

    // Looked for at each run: a run whose insert was kept before its loss was seen stored it.
    bool generated = false;
    // Declared outside the step so that the catch below can tell whether the lookup or the insert
    // failed.
    const char* step = "Failed to get system UUID";
    try {
        VDb::StartStep("Failed to get or store system UUID").run([&] {
            // Set again on every run: if the first run failed in the insert and the second fails
            // in the lookup, the log would otherwise still name the insert.
            step = "Failed to get system UUID";
            VDb::Query query(connection);
            query.exec_named_query("get-system-uuid");
            generated = !query.next();
            if (!generated) {
                m_system_uuid = query.value(0).toString();
                return;
            }
            step = "Failed to store system UUID";
            m_system_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
            VDb::Query store(connection);
            store.prepare_named_query("store-system-uuid").bind(QStringLiteral(":uuid"), m_system_uuid).exec();
        });
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}: {}", step, e.what());
        return false;
    }
    if (generated)
        VLOG(VLogger::Always, "Generated new system UUID: '{}'", m_system_uuid);
    else
        VLOG(VLogger::Always, "System UUID: '{}'", m_system_uuid);

    try {
        // Without a row m_conf_id keeps its initial 0, the id of a store that has not been written
        // yet.
        VDb::StartStep("Failed to get CONF ID").run([&] {
            VDb::Query query(connection);
            query.exec_named_query("get-conf-id");
            if (query.next())
                m_conf_id = query.value(0).toUInt();
        });
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    VLOG(VLogger::Notice, "Current CONF ID = {}", m_conf_id.load());
    return true;
}

QString ConfigImpl::systemUuid()
{
    // Read without a lock because only load() assigns it; load() must therefore be finished before
    // other threads ask.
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

bool ConfigImpl::readLocked(const std::function<void(const VDb::Connection&)>& read)
{
    VDb::Connection connection;
    if (!open_connection(m_handler, connection, k_read_open_failure))
        return false;
    // The lock is taken inside the repeated part, so each run acquires it anew and releases it
    // before another begins.
    const auto once = [&] {
        HandlerLock lock(connection, HandlerLock::Reading);
        read(connection);
    };
    try {
        // At the start a read that failed would pass for a value never written, which the plug-ins
        // then write their defaults over.
        if (m_starting)
            VDb::StartStep("Failed to read CONF values").run(once);
        else
            once();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    return true;
}

std::optional<QStringList> ConfigImpl::namespaces()
{
    QStringList names;
    const bool ok = readLocked([&names](const VDb::Connection& connection) {
        VDb::Query query(connection);
        query.exec_named_query("get-namespaces");
        // Assigned, not appended, so that a repeated run replaces the names of an earlier one.
        names = first_column(query);
    });
    // An empty list means that the query found nothing; no value means that the read failed.
    return ok ? std::optional(names) : std::nullopt;
}

std::optional<QStringList> ConfigImpl::keys(const QString& ns)
{
    QStringList names;
    const bool ok = readLocked([&](const VDb::Connection& connection) {
        VDb::Query query(connection);
        query.prepare_named_query("get-keys").bind(QStringLiteral(":ns"), ns).exec();
        names = first_column(query);
    });
    return ok ? std::optional(names) : std::nullopt;
}

std::optional<QVariant> ConfigImpl::readValue(const char* statement, const QString& ns, const QString& key)
{
    // Two levels of absence: the optional stays empty when there is no row, while a row whose
    // column is NULL gives an optional holding a null QVariant.
    std::optional<QVariant> column;
    if (!readLocked([&](const VDb::Connection& connection) {
            VDb::Query query(connection);
            query.prepare_named_query(statement)
                .bind(QStringLiteral(":ns"), ns)
                .bind(QStringLiteral(":key"), key)
                .exec();
            if (query.next())
                column = query.value(0);
        }))
        return std::nullopt;
    if (!column)
        VLOG(VLogger::Warning, "No CONF value with key '{}' in namespace '{}'", Orrery::log_text(key),
             Orrery::log_text(ns));
    return column;
}

std::optional<QVariant> ConfigImpl::getValue(const QString& ns, const QString& key)
{
    const std::optional<QVariant> column = readValue("get-value", ns, key);
    // A stored NULL still counts as found, so the caller gets a null QVariant and not an empty
    // optional. Only a missing row or a failed read gives no value.
    return column ? std::optional(value_column(*column)) : std::nullopt;
}

std::optional<QByteArray> ConfigImpl::getJsonValue(const QString& ns, const QString& key)
{
    const std::optional<QVariant> column = readValue("get-json-value", ns, key);
    return column ? std::optional(json_column(*column)) : std::nullopt;
}

VornPHPX::IConfig::ConfID_t ConfigImpl::getValues(ValueCallback callback, const std::optional<QString>& ns,
                                                  const std::optional<QString>& key)
{
    // Folds a failed or refused read into 0, which a store never written also answers; callers
    // that need the difference use readValues.
    return readValues(std::move(callback), ns, key).value_or(0);
}

std::optional<VornPHPX::IConfig::ConfID_t> ConfigImpl::readValues(ValueCallback callback, const std::optional<QString>& ns,
                                                                  const std::optional<QString>& key)
{
    if (key && !ns) {
        // A caller's mistake, told by the call's boundary.
        VLOG_REFUSED("A 'key' without a 'namespace' is not allowed");
        return std::nullopt;
    }
    ConfID_t id = 0;
    const bool ok = readLocked([&](const VDb::Connection& connection) {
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
            // The three statements must all select namespace, key, value and JSON in this order.
            // The callback runs while the read lock is held and the query is open, so a callback
            // that writes to the store would ask for the write lock from inside the read lock.
            callback(query.value(0).toString(), query.value(1).toString(), value_column(query.value(2)),
                     json_column(query.value(3)));
        }
        // Asking for one key always delivers it, without a value when it is missing.
        if (key && !any)
            callback(*ns, *key, QVariant(), QByteArray());
        // Taken before the read lock is released, so that where the handler locks, the id belongs
        // to the values just delivered and not to a later write.
        id = m_conf_id.load();
    });
    if (!ok)
        return std::nullopt;
    return id;
}

// Finds the namespace's row or inserts it. It runs inside writeLocked's transaction, so a
// namespace added for a batch that is rolled back disappears with it.
qint64 ConfigImpl::namespaceId(const VDb::Connection& connection, const QString& ns)
{
    {
        // The block ends this query before the next statement runs on the same connection.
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
        // Throwing leaves the transaction uncommitted, so no value is stored under an unknown
        // namespace id.
        if (!again.next())
            throw VDb::Exception(QStringLiteral("Namespace '%1' not found after inserting it").arg(ns));
        id = again.value(0).toLongLong();
    }
    VLOG(VLogger::Info, "Added new CONF namespace '{}' with id {}", Orrery::log_text(ns), id);
    return id;
}

void ConfigImpl::storeValue(const VDb::Connection& connection, const QString& ns, const QString& key,
                            const QVariant& value, const QByteArray& json)
{
    // Looks up first and then updates or inserts; m_write_mutex keeps another writer of this
    // object from adding the same key between the two steps.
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
    // Valid only if the lookup found a row.
    if (row_id.isValid()) {
        // Both columns are written every time, so a new value replaces the other kind: setValue on
        // a key that held JSON sets its JSON column to NULL.
        query.prepare_named_query("update-value")
            .bind(QStringLiteral(":value"), value_param(value))
            .bind(QStringLiteral(":json"), json_param(json))
            .bind(QStringLiteral(":id"), row_id)
            .exec();
        VLOG(VLogger::Debug, "Updated CONF value {}/{} ({} bytes)", Orrery::log_text(ns), Orrery::log_text(key),
             stored_size(value, json));
    } else {
        query.prepare_named_query("store-value")
            .bind(QStringLiteral(":ns_id"), ns_id)
            .bind(QStringLiteral(":key"), key)
            .bind(QStringLiteral(":value"), value_param(value))
            .bind(QStringLiteral(":json"), json_param(json))
            .exec();
        VLOG(VLogger::Debug, "Added new CONF value {}/{} ({} bytes)", Orrery::log_text(ns), Orrery::log_text(key),
             stored_size(value, json));
    }
}

VornPHPX::IConfig::ConfID_t ConfigImpl::nextConfId(const VDb::Connection& connection)
{
    // Counts on from the id in memory, not from the stored row: 7 gives 8, and 0xFFFFFFFF wraps to
    // 1. m_conf_id itself is left alone here, since the transaction may still fail.
    const ConfID_t next = following(m_conf_id.load());
    bool exists = false;
    {
        VDb::Query query(connection);
        query.exec_named_query("get-conf-id");
        exists = query.next();
    }
    VDb::Query query(connection);
    // The id is bound as text, which load() turns back with toUInt(). The first write inserts the
    // row and later ones update it.
    query.prepare_named_query(exists ? "update-conf-id" : "store-conf-id")
        .bind(QStringLiteral(":id"), QString::number(next))
        .exec();
    VLOG(VLogger::Notice, "New CONF ID = {}", next);
    return next;
}

VornPHPX::IConfig::ConfID_t ConfigImpl::writeLocked(const char* failure,
                                                    const std::function<bool(const VDb::Connection&)>& write,
                                                    bool repeatable)
{
    VDb::Connection connection;
    if (!open_connection(m_handler, connection, k_write_open_failure))
        return 0;
    const auto once = [&]() -> ConfID_t {
        // The order matters: mutex, handler lock, transaction. Destruction goes the other way, so
        // a rollback is finished before the next writer gets in.
        QMutexLocker writer(&m_write_mutex);
        HandlerLock lock(connection, HandlerLock::Writing);
        VDb::Connection::Transaction transaction(connection);
        if (!write(connection))
            return 0; // the guard rolls the batch back
        const ConfID_t next = nextConfId(connection);
        // Commits before the id in memory moves. If the commit throws, m_conf_id keeps the old id
        // and the next attempt derives the same number again.
        transaction.commit();
        // Still under both locks, so the next writer counts on from this id.
        m_conf_id = next;
        return next;
    };
    ConfID_t next = 0;
    try {
        // The defaults that the plug-ins write at the start: a start whose sessions end meanwhile
        // still starts with them. Later a caller hears of the failure at once.
        next = repeatable && m_starting ? VDb::StartStep("Failed to store CONF value").run(once) : once();
    } catch (const VDb::Exception& e) {
        // The text may quote a namespace or key.
        VLOG(VLogger::Error, failure, Orrery::log_text(QByteArrayView(e.what())));
        return 0;
    }
    // Emitted after the locks are released, so a directly connected slot can read or write the
    // store without blocking on them. following() never gives 0, so 0 here means that nothing was
    // committed.
    if (next != 0)
        emit changed(next);
    return next;
}

VornPHPX::IConfig::ConfID_t ConfigImpl::setValue(const QString& ns, const QString& key, const QVariant& value)
{
    // Repeatable because the function only reads its arguments, which stay the same for every run.
    return writeLocked(
        "Failed to store CONF value: {}",
        [&](const VDb::Connection& connection) {
            storeValue(connection, ns, key, value, QByteArray());
            return true;
        },
        true);
}

VornPHPX::IConfig::ConfID_t ConfigImpl::setJsonValue(const QString& ns, const QString& key, const QByteArray& json)
{
    return writeLocked(
        "Failed to store CONF json value: {}",
        [&](const VDb::Connection& connection) {
            // The JSON is stored as given, without being parsed. The null value sets the value
            // column to NULL, replacing what setValue stored there.
            storeValue(connection, ns, key, QVariant(), json);
            return true;
        },
        true);
}

VornPHPX::IConfig::ConfID_t ConfigImpl::setValues(FillCallback callback)
{
    // Maps true to 1 and false to 0, so a FillCallback can end a batch but not abandon it. Naming
    // EntryProducer selects the other overload; capturing by reference is enough because the batch
    // is finished before this call returns.
    return setValues(EntryProducer([&callback](QString& ns, QString& key, QVariant& value, QByteArray& json) {
        return callback(ns, key, value, json) ? 1 : 0;
    }));
}

VornPHPX::IConfig::ConfID_t ConfigImpl::setValues(const EntryProducer& producer)
{
    // The producer's entries are taken once: a batch is not run again.
    return writeLocked("Failed to store CONF value: {}", [&producer, this](const VDb::Connection& connection) {
        // Declared outside the loop, so namespace and key keep their content from one entry to the
        // next: a producer may set the namespace once and then change only the key.
        QString ns;
        QString key;
        QVariant value;
        QByteArray json;
        for (;;) {
            const int result = producer(ns, key, value, json);
            // Abandons the whole batch, including entries already stored by earlier rounds.
            if (result < 0)
                return false;
            // Also reached when the producer delivers nothing at all: such an empty batch still
            // commits, takes a new id and emits changed.
            if (result == 0)
                return true;
            if (!value.isNull() && !json.isEmpty()) {
                VLOG(VLogger::Warning, "Both CONF value and json value are given; using the CONF value");
                json.clear();
            }
            storeValue(connection, ns, key, value, json);
            // Without this reset, a value 5 from one entry would still be set when the next entry
            // fills in only JSON, and would win over it.
            value = QVariant();
            json.clear();
        }
    }, false);
}

} // namespace Conf
