// Storage of one collected request: the store routine of KiteDB::Queue and its writers.

#include "kite_db_cleanup.h"
#include "kite_db_queue.h"

#include "data/php_superglobal_state.h"
#include "data/php_value_text.h"

#include <QCryptographicHash>
#include <QScopeGuard>

#include <VLogger.h>

namespace KiteDB {

using namespace orrery::data;

namespace {

using Kind = php::detail::VVal::Kind;

const QString k_savepoint = QStringLiteral("SAVEPOINT kite_row");
const QString k_release = QStringLiteral("RELEASE SAVEPOINT kite_row");
const QString k_rollback_to = QStringLiteral("ROLLBACK TO SAVEPOINT kite_row");

QVariant u32(int32_t value)
{
    return QVariant(uint(value));
}

// A string key as its text; keys of any other kind are stored as NULL.
bool is_string(const php::VVal& value)
{
    return value.kind() == Kind::KindString;
}

} // namespace

// Numbers from a node for a signed 32-bit column. A count beyond the column is stored as the column's
// maximum, flags as the bits that fit, so that the row and the rest of the list are kept on every
// engine; the first such value of a list is named in one warning.
class IntColumn
{
public:
    static constexpr quint64 Max = 2147483647;

    explicit IntColumn(const char* name) : m_name(name) {}

    QVariant count(quint64 value) { return value <= Max ? QVariant(qint64(value)) : note(value, Max); }
    QVariant bits(quint64 value) { return value <= Max ? QVariant(qint64(value)) : note(value, value & Max); }

    void report(qint64 request_id) const
    {
        if (m_first)
            VLOG(VLogger::Warning, "Request {}: the {} value {} does not fit its column; stored as {}", request_id,
                 m_name, m_first->first, m_first->second);
    }

private:
    QVariant note(quint64 value, quint64 stored)
    {
        if (!m_first)
            m_first.emplace(value, stored);
        return QVariant(qint64(stored));
    }

    const char* m_name;
    std::optional<std::pair<quint64, quint64>> m_first;
};

// NUL characters are kept: the database library stores them on every engine.
QVariant Queue::text(const QString& value) const
{
    return value;
}

QVariant Queue::text_or_null(const QString& value) const
{
    return value.isEmpty() ? QVariant() : text(value);
}

void Queue::exec_row(VDb::Query& query)
{
    if (m_connection.type() != VDb::Type::Psql) {
        query.exec();
        return;
    }
    VDb::Query savepoint(m_connection);
    savepoint.exec(k_savepoint);
    try {
        query.exec();
    } catch (const VException&) {
        savepoint.exec(k_rollback_to);
        savepoint.exec(k_release);
        throw;
    }
    savepoint.exec(k_release);
}

void Queue::bind_value(VDb::Query& query, const char* prefix, const php::VVal* value) const
{
    QVariant string_value, bool_value, int_value, double_value, json_value;
    if (value && !value->isNull()) {
        const auto& v = (*value)->value;
        switch (v.index()) {
        case Kind::KindString: string_value = text(value->as_string()); break;
        case Kind::KindBool: bool_value = std::get<bool>(v); break;
        case Kind::KindInteger: int_value = qlonglong(std::get<int64_t>(v)); break;
        case Kind::KindDouble: double_value = std::get<double>(v); break;
        case Kind::KindJson: json_value = text(QString::fromUtf8(std::get<QByteArray>(v))); break;
        default: break;
        }
    }
    const QString p = QLatin1Char(':') + QLatin1String(prefix);
    query.bind(p + QLatin1String("string_value"), string_value);
    query.bind(p + QLatin1String("bool_value"), bool_value);
    query.bind(p + QLatin1String("int_value"), int_value);
    query.bind(p + QLatin1String("double_value"), double_value);
    query.bind(p + QLatin1String("json_value"), json_value);
}

bool Queue::store_messages(const Messages& messages)
{
    const qint64 id = messages.request_id.value();
    // A savepoint when the database thread writes it among others in its batch.
    std::optional<VDb::Connection::Unit> transaction;
    try {
        transaction.emplace(m_connection);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store request with ID {}: {}", id, e.what());
        return false;
    }

    bool exists = false;
    try {
        VDb::Query has(m_connection);
        has.prepare_named_query("has-request").bind(QStringLiteral(":request_id"), id).exec();
        exists = has.next();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to check if the request with ID {} exists: {}", id, e.what());
        return false;
    }
    if (exists) {
        VLOG(VLogger::Warning, "Deleting an existing request with the ID value {}", id);
        try {
            if (!Cleanup::delete_request(m_connection, uint32_t(id)))
                return false;
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to store request with ID {}: {}", id, e.what());
            return false;
        }
    }

    if (!store_request(messages.rinit))
        return false;

    if (!messages.request_headers.isNull())
        store_request_headers(messages.request_headers);
    if (!messages.post_data.isNull())
        store_raw_post_data(messages.post_data);
    store_superglobals(messages);
    for (const php::ErrorData& error : messages.errors)
        store_error(error);
    if (!messages.response_headers.isNull())
        store_response_headers(messages.response_headers);
    if (!messages.response_body.isNull())
        store_response_body(messages.response_body);
    if (m_job_ids.contains(messages.request_id))
        store_job_ids(messages.request_id);
    if (!messages.functions.isNull())
        store_function_stats(messages.functions);
    for (const kite::Storage& storage : messages.storage)
        store_user_data(storage);
    if (!messages.sql_queries.isNull())
        store_sql_queries(messages.sql_queries);
    if (!messages.rshutdown.isNull())
        store_rshutdown(messages.rshutdown);

    try {
        transaction->commit();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store request with ID {}: {}", id, e.what());
        return false;
    }
    return true;
}

bool Queue::store_request(const php::RInit& rinit)
{
    const auto target_id = store_target(rinit->target);
    if (!target_id)
        return false;
    const auto node_id = store_node(rinit->node_name);
    if (!node_id)
        return false;
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-request")
            .bind(QStringLiteral(":request_id"), qlonglong(rinit->request_id.value()))
            .bind(QStringLiteral(":time_usec"), qulonglong(to_usec(rinit->time)))
            .bind(QStringLiteral(":method"), text(rinit->method))
            .bind(QStringLiteral(":target_id"), *target_id)
            .bind(QStringLiteral(":node_id"), *node_id)
            .bind(QStringLiteral(":pid"), u32(rinit->pid))
            .exec();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store RINIT_DATA: {}", e.what());
        return false;
    }
    return true;
}

std::optional<qint64> Queue::store_target(const QString& url)
{
    const QByteArray hash = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha1);
    const QString stored_url = text(url).toString();
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("get-target-id").bind(QStringLiteral(":hash"), hash).exec();
        while (query.next()) {
            if (query.as_string<QString>(query.value(1)) == stored_url)
                return query.value(0).toLongLong();
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to get the target ID: {}", e.what());
        return std::nullopt;
    }
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-target")
            .bind(QStringLiteral(":hash"), hash)
            .bind(QStringLiteral(":url"), stored_url)
            .exec();
        return query.last_insert_id();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store the target URL: {}", e.what());
        return std::nullopt;
    }
}

std::optional<qint64> Queue::store_node(const QString& name)
{
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("get-node-id").bind(QStringLiteral(":name"), text(name)).exec();
        if (query.next())
            return query.value(0).toLongLong();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to get the node ID: {}", e.what());
        return std::nullopt;
    }
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-node").bind(QStringLiteral(":name"), text(name)).exec();
        return query.last_insert_id();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store the node name: {}", e.what());
        return std::nullopt;
    }
}

bool Queue::store_rshutdown(const php::RShutdown& data)
{
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-request-rshutdown")
            .bind(QStringLiteral(":http_response_code"), u32(data->http_response_code))
            .bind(QStringLiteral(":total_time"), to_msec(data->total_time))
            .bind(QStringLiteral(":memory_usage"), qlonglong(data->memory_usage))
            .bind(QStringLiteral(":memory_peak_usage"), qlonglong(data->memory_peak_usage))
            .bind(QStringLiteral(":memory_limit"), qlonglong(data->memory_limit))
            .bind(QStringLiteral(":request_id"), qlonglong(data->request_id.value()));
        exec_row(query);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store RSHUTDOWN_DATA: {}", e.what());
        return false;
    }
    return true;
}

bool Queue::store_raw_post_data(const php::PostData& data)
{
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-raw-post-data")
            .bind(QStringLiteral(":raw_post_data"), text(data->data))
            .bind(QStringLiteral(":request_id"), qlonglong(data->request_id.value()));
        exec_row(query);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store KITE_RAW_POST_DATA: {}", e.what());
        return false;
    }
    return true;
}

bool Queue::store_response_body(const php::ResponseBody& data)
{
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-response-body")
            .bind(QStringLiteral(":response_body"), text(data->body))
            .bind(QStringLiteral(":content_type"), text_or_null(data->content_type))
            .bind(QStringLiteral(":request_id"), qlonglong(data->request_id.value()));
        exec_row(query);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store KITE_RESPONSE_BODY: {}", e.what());
        return false;
    }
    return true;
}

bool Queue::store_request_headers(const php::RequestHeaders& data)
{
    return store_headers("store-request-header", data->request_id, data->headers,
                         "Failed to store KITE_REQUEST_HEADERS: {}");
}

bool Queue::store_response_headers(const php::ResponseHeaders& data)
{
    return store_headers("store-response-header", data->request_id, data->headers,
                         "Failed to store KITE_RESPONSE_HEADERS: {}");
}

bool Queue::store_headers(const char* statement, php::RequestId id, const php::VornArray& headers,
                          const char* failure)
{
    if (headers.empty())
        return true;
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query(statement);
        for (const auto& [name, value] : headers) {
            // One pass: a "%2" inside the name stays as it is.
            const QString header = QStringLiteral("%1: %2").arg(value_to_string(name), value_to_string(value));
            query.bind(QStringLiteral(":request_id"), qlonglong(id.value())).bind(QStringLiteral(":header"), text(header));
            exec_row(query);
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, failure, e.what());
        return false;
    }
    return true;
}

bool Queue::store_function_stats(const kite::Functions& data)
{
    IntColumn times_called("times_called");
    const auto report = qScopeGuard([&] { times_called.report(data->request_id.value()); });
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-function-stats");
        for (const kite::FunctionStats& f : data->functions) {
            const bool located = f.is_user && f.location;
            query.bind(QStringLiteral(":request_id"), qlonglong(data->request_id.value()))
                .bind(QStringLiteral(":function_type"), f.is_user ? 1 : 0)
                .bind(QStringLiteral(":function_name"), text(f.function_name))
                .bind(QStringLiteral(":times_called"), times_called.count(f.times_called))
                .bind(QStringLiteral(":duration_inclusive"), to_msec(f.duration_inclusive))
                .bind(QStringLiteral(":duration_exclusive"), to_msec(f.duration_exclusive))
                .bind(QStringLiteral(":file_name"), located ? text(f.location->file_name) : QVariant())
                .bind(QStringLiteral(":line_start"), located ? u32(f.location->line_start) : QVariant())
                .bind(QStringLiteral(":line_end"), located ? u32(f.location->line_end) : QVariant());
            exec_row(query);
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store KITE_FUNCTIONS: {}", e.what());
        return false;
    }
    return true;
}

bool Queue::store_user_data(const kite::Storage& data)
{
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-user-data");
        for (const kite::StorageEntry& entry : data->entries) {
            for (const QByteArray& bytes : entry.data) {
                query.bind(QStringLiteral(":request_id"), qlonglong(data->request_id.value()))
                    .bind(QStringLiteral(":name_space"), text(data->name_space))
                    .bind(QStringLiteral(":key"), text(entry.key))
                    .bind(QStringLiteral(":data"), text(QString::fromUtf8(bytes)));
                exec_row(query);
            }
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store KITE_STORAGE: {}", e.what());
        return false;
    }
    return true;
}

bool Queue::store_job_ids(php::RequestId id)
{
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-job-id-value");
        for (const qint64 job_id : m_job_ids.value(id)) {
            query.bind(QStringLiteral(":request_id"), qlonglong(id.value())).bind(QStringLiteral(":job_id"), job_id);
            exec_row(query);
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store Job Queue job ID values: {}", e.what());
        return false;
    }
    return true;
}

std::optional<qint64> Queue::store_stack_trace(const php::StackTrace& trace)
{
    qint64 strace_id = 0;
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-stacktrace");
        exec_row(query);
        strace_id = query.last_insert_id();
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store stack trace: {}", e.what());
        return std::nullopt;
    }

    const char* failure = "Failed to store stack trace frames: {}";
    try {
        VDb::Query frames(m_connection);
        frames.prepare_named_query("store-stacktrace-frame");
        for (const php::Function& frame : trace) {
            failure = "Failed to store stack trace frames: {}";
            frames.bind(QStringLiteral(":strace_id"), strace_id)
                .bind(QStringLiteral(":frame_id"), u32(frame.frame_id))
                .bind(QStringLiteral(":function_name"), text_or_null(frame.function_name))
                .bind(QStringLiteral(":file_name"), frame.location ? text(frame.location->file_name) : QVariant())
                .bind(QStringLiteral(":line_no"), frame.location ? u32(frame.location->line_start) : QVariant());
            exec_row(frames);
            const qint64 frame_row = frames.last_insert_id();
            if (frame.function_args.empty())
                continue;

            failure = "Failed to store stack trace arguments: {}";
            VDb::Query args(m_connection);
            args.prepare_named_query("store-stacktrace-args");
            for (const auto& [key, value] : frame.function_args) {
                args.bind(QStringLiteral(":frame_id"), frame_row)
                    .bind(QStringLiteral(":key"), is_string(key) ? text(key.as_string()) : QVariant());
                bind_value(args, "", &value);
                exec_row(args);
            }
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, failure, e.what());
        return std::nullopt;
    }
    return strace_id;
}

bool Queue::store_error(const php::ErrorData& data)
{
    std::optional<qint64> strace_id;
    if (data->stack_trace) {
        strace_id = store_stack_trace(*data->stack_trace);
        if (!strace_id)
            return false;
    }

    int severity = 0;
    int error_type = 0;
    QString error_type_str = QStringLiteral("EXCEPTION");
    QVariant class_name, code;
    if (const auto* error = std::get_if<php::Error>(&data->error)) {
        severity = error->severity >= 1 && error->severity <= 3 ? error->severity : 0;
        error_type = error->error_type;
        error_type_str = error->error_type_str;
    } else if (const auto* exception = std::get_if<php::Exception>(&data->error)) {
        class_name = text(exception->class_name);
        code = text(exception->code);
    }

    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-error")
            .bind(QStringLiteral(":request_id"), qlonglong(data->request_id.value()))
            .bind(QStringLiteral(":strace_id"), strace_id ? QVariant(*strace_id) : QVariant())
            .bind(QStringLiteral(":time_usec"), qulonglong(to_usec(data->time)))
            .bind(QStringLiteral(":severity"), severity)
            .bind(QStringLiteral(":error_type"), error_type)
            .bind(QStringLiteral(":error_type_str"), text(error_type_str))
            .bind(QStringLiteral(":file_name"), data->location ? text(data->location->file_name) : QVariant())
            .bind(QStringLiteral(":line_no"), data->location ? u32(data->location->line_start) : QVariant())
            .bind(QStringLiteral(":class_name"), class_name)
            .bind(QStringLiteral(":code"), code)
            .bind(QStringLiteral(":message"), text(data->message));
        exec_row(query);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store KITE_ERROR: {}", e.what());
        return false;
    }
    return true;
}

bool Queue::store_superglobals(const Messages& messages)
{
    if (messages.superglobals.empty())
        return true;
    const qlonglong request_id = messages.request_id.value();
    try {
        VDb::Query superglobal(m_connection);
        superglobal.prepare_named_query("store-superglobal");
        VDb::Query values(m_connection);
        values.prepare_named_query("store-superglobal-value");

        for (const php::SuperglobalState& state :
             php::superglobals_at_end(messages.superglobals, messages.superglobals_changed)) {
            superglobal.bind(QStringLiteral(":request_id"), request_id).bind(QStringLiteral(":name"), text(state.name));
            exec_row(superglobal);
            const qint64 superglobal_id = superglobal.last_insert_id();
            for (const php::SuperglobalVariable& variable : state.variables) {
                values.bind(QStringLiteral(":superglobal_id"), superglobal_id).bind(QStringLiteral(":key"), text(variable.key));
                bind_value(values, "", &variable.value);
                bind_value(values, "old_", variable.old_value ? &*variable.old_value : nullptr);
                exec_row(values);
            }
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store KITE_SUPERGLOBALS: {}", e.what());
        return false;
    }
    return true;
}

bool Queue::store_sql_queries(const kite::SqlQueries& data)
{
    ConnectionMap connections;
    TransactionMap transactions;
    IntColumn rows("rows"), flags("flags");
    const auto report = qScopeGuard([&] {
        rows.report(data->request_id.value());
        flags.report(data->request_id.value());
    });
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-sql-query");
        for (const kite::SqlQuery& q : data->queries) {
            std::optional<qint64> connection_id, transaction_id, strace_id;
            if (q->connection && !(connection_id = store_sql_connection(q->connection, connections)))
                return false;
            if (q->transaction && !(transaction_id = store_sql_transaction(q->transaction, transactions, rows)))
                return false;
            if (q->stack_trace && !(strace_id = store_stack_trace(*q->stack_trace)))
                return false;
            auto id_or_null = [](const std::optional<qint64>& id) { return id ? QVariant(*id) : QVariant(); };
            query.bind(QStringLiteral(":request_id"), qlonglong(data->request_id.value()))
                .bind(QStringLiteral(":connection_id"), id_or_null(connection_id))
                .bind(QStringLiteral(":transaction_id"), id_or_null(transaction_id))
                .bind(QStringLiteral(":strace_id"), id_or_null(strace_id))
                .bind(QStringLiteral(":type"), int(q->type))
                .bind(QStringLiteral(":sql_query"), text_or_null(q->sql_query))
                .bind(QStringLiteral(":rows"), q->rows ? rows.count(uint32_t(*q->rows)) : QVariant())
                .bind(QStringLiteral(":duration"), to_msec(q->duration))
                .bind(QStringLiteral(":error"), q->error ? text(q->error->message) : QVariant())
                .bind(QStringLiteral(":status"), int(q->status))
                .bind(QStringLiteral(":flags"), flags.bits(q->flags));
            exec_row(query);
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store KITE_SQL_QUERIES: {}", e.what());
        return false;
    }
    return true;
}

std::optional<qint64> Queue::store_sql_connection(const kite::SqlConnection& connection, ConnectionMap& map)
{
    if (const auto it = map.constFind(connection->id); it != map.cend())
        return it.value();
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-sql-connection")
            .bind(QStringLiteral(":type"), int(connection->type))
            .bind(QStringLiteral(":dsn"), text(connection->dsn));
        exec_row(query);
        const qint64 row = query.last_insert_id();
        map.insert(connection->id, row);
        return row;
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store DB connection: {}", e.what());
        return std::nullopt;
    }
}

std::optional<qint64> Queue::store_sql_transaction(const kite::SqlTransaction& transaction, TransactionMap& map,
                                                   IntColumn& rows)
{
    // The chain outermost first, without recursion: a parent is always stored before its child.
    QList<kite::SqlTransaction> chain;
    for (kite::SqlTransaction t = transaction; t && !map.contains(t->id); t = t->parent) {
        if (chain.size() > 4096 || chain.contains(t))
            break;
        chain.prepend(t);
    }
    for (const kite::SqlTransaction& t : std::as_const(chain)) {
        if (map.contains(t->id))
            continue;
        QVariant parent;
        if (t->parent)
            parent = map.value(t->parent->id);
        try {
            VDb::Query query(m_connection);
            query.prepare_named_query("store-sql-transaction")
                .bind(QStringLiteral(":parent_id"), parent)
                .bind(QStringLiteral(":rows"), rows.count(t->rows ? uint32_t(*t->rows) : 0))
                .bind(QStringLiteral(":duration"), to_msec(t->duration));
            exec_row(query);
            map.insert(t->id, query.last_insert_id());
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to store DB transaction: {}", e.what());
            return std::nullopt;
        }
    }
    return map.value(transaction->id);
}

} // namespace KiteDB
