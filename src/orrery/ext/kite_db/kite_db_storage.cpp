// Storage of one collected request: the store routine of KiteDB::Queue and its writers.

#include "kite_db_cleanup.h"
#include "kite_db_queue.h"

#include "data/php_superglobal_state.h"
#include "data/php_value_text.h"

#include <QCryptographicHash>
#include <QScopeGuard>

#include <cmath>

#include <VLogger.h>
#include <fmt/format.h>

namespace KiteDB {

using namespace orrery::data;

// The statements whose rows a batch holds, parent tables first: the order write_rows writes them
// in. For insert_row's: the same statement with the id column first, for ids taken ahead, and the
// table whose sequence gives them.
struct HeldStatement {
    // The name of the prepared statement, which is also the key of its rows in Batch::rows. It
    // must match the string given to add_row or insert_row exactly, or write_rows finds rows it
    // cannot place and throws.
    const char* statement;
    // Null for the statements of add_row, whose new ids nobody asks for. write_held uses it on
    // PostgreSQL only.
    const char* with_id = nullptr;
    // Written without the prefix of the handler, which write_rows puts in front.
    const char* table = nullptr;
};

namespace {

using Kind = php::detail::VVal::Kind;

// One name serves for each row in turn, since exec_row releases the savepoint before the next row
// sets it.
const QString k_savepoint = QStringLiteral("SAVEPOINT kite_row");
const QString k_release = QStringLiteral("RELEASE SAVEPOINT kite_row");
const QString k_rollback_to = QStringLiteral("ROLLBACK TO SAVEPOINT kite_row");
// Has a name of its own, so that the row savepoints set after it do not hide it from finish_batch.
const QString k_first_savepoint = QStringLiteral("SAVEPOINT kite_first_request");
const QString k_first_rollback_to = QStringLiteral("ROLLBACK TO SAVEPOINT kite_first_request");
// What a request whose SQL query fails is stored without.
const char* const k_rest_of_queries = "the rest of its SQL queries";

// Goes through unsigned, so a negative number is stored as its 32-bit pattern: -1 becomes
// 4294967295.
QVariant u32(int32_t value)
{
    return QVariant(uint(value));
}

// The stand-in id of a held row, by its place in Batch::ids.
struct HeldId {
    // Zero-based; insert_row hands the same place out as the negative number -(index + 1).
    qsizetype index = 0;
};

// The order matters because a row can be written only when the ids it refers to are known: stack
// traces come before the errors and SQL queries that carry their ids, frames before their
// arguments, connections and transactions before queries. A new statement given to add_row or
// insert_row needs an entry here, after those of its parents.
constexpr HeldStatement k_held_statements[] = {
    {"store-whole-request"},
    {"store-request-header"},
    {"store-response-header"},
    {"store-superglobal", "store-superglobal-with-id", "_superglobals"},
    {"store-superglobal-value"},
    {"store-stacktrace", "store-stacktrace-with-id", "_stacktraces"},
    {"store-stacktrace-frame", "store-stacktrace-frame-with-id", "_stacktrace_frames"},
    {"store-stacktrace-args"},
    {"store-error"},
    {"store-function-stats"},
    {"store-user-data"},
    {"store-job-id-value"},
    {"store-sql-connection", "store-sql-connection-with-id", "_sql_connections"},
    {"store-sql-transaction", "store-sql-transaction-with-id", "_sql_transactions"},
    {"store-sql-query"},
};

// A string key as its text; keys of any other kind are stored as NULL.
bool is_string(const php::VVal& value)
{
    return value.kind() == Kind::KindString;
}

// A superglobal's double -0.0 goes into the JSON column as "-0.0", which its reader gives back as
// -0.0: SQLite's REAL column keeps no sign of zero.
void keep_negative_zero(std::array<QVariant, 5>& columns)
{
    const QVariant& number = columns[3];
    // Only -0.0 gets past this: 0.0 equals 0 but has no sign bit, and -1.5 has the sign bit but is
    // not 0. A NULL column means that the value is of another kind.
    if (number.isNull() || number.toDouble() != 0 || !std::signbit(number.toDouble()))
        return;
    // The double column is emptied so that the value still sits in just one of the five columns.
    columns[3] = QVariant();
    columns[4] = QStringLiteral("-0.0");
}

} // namespace

// Numbers from a node for a signed 32-bit column. A count beyond the column is stored as the column's
// maximum, flags as the bits that fit, so that the row and the rest of the list are kept on every
// engine; the first such value of a list is named in one warning.
class IntColumn
{
public:
    // 2^31 - 1, the largest signed 32-bit number. As all its 31 bits are set, bits() can use it as
    // a mask too.
    static constexpr quint64 Max = 2147483647;

    explicit IntColumn(const char* name) : m_name(name) {}

    // For example, 3000000000 is stored as 2147483647, while 2147483647 itself passes unchanged
    // and without a note.
    QVariant count(quint64 value) { return value <= Max ? QVariant(qint64(value)) : note(value, Max); }
    // Keeps the low 31 bits: 2147483649 (bits 31 and 0) is stored as 1, where clamping would have
    // set flags that the value never had.
    QVariant bits(quint64 value) { return value <= Max ? QVariant(qint64(value)) : note(value, value & Max); }

    // Meant for the end of a list, once its values have passed through count() or bits(). Logs
    // nothing when all of them fitted.
    void report(qint64 request_id, Orrery::RateWarning& warnings) const
    {
        if (m_first)
            VLOG_RATED(warnings,
                       QStringLiteral("Requests whose %1 value does not fit its column").arg(QLatin1String(m_name)),
                       VLogger::Warning, "Request {}: the {} value {} does not fit its column; stored as {}",
                       request_id, m_name, m_first->first, m_first->second);
    }

private:
    // Later misfits are still reduced to what the column takes, but only the first pair is
    // remembered for the warning.
    QVariant note(quint64 value, quint64 stored)
    {
        if (!m_first)
            m_first.emplace(value, stored);
        return QVariant(qint64(stored));
    }

    // Only the pointer is kept, so the text must outlive the object; the callers pass string
    // literals.
    const char* m_name;
    // The value as it came, then the value stored in its place; empty while everything has fitted.
    std::optional<std::pair<quint64, quint64>> m_first;
};

// Only logs: the caller still has to return its own failure value. `what` is a format text that
// may hold one {} for the request id; without one the id is simply not used in it. A null `part`
// says that the whole request is lost, otherwise `part` names what is missing from a request that
// is kept.
void Queue::tell_failure(const VException& e, const char* what, qint64 request_id, const char* part) const
{
    const std::string failure = fmt::format(fmt::runtime(what), request_id);
    // On the writer a retryable failure is no loss yet, so it gets a warning instead of an error
    // that claims missing data.
    if (m_on_writer && dynamic_cast<const VDb::Retryable*>(&e)) {
        VLOG(VLogger::Warning, "{}: {}; the request with ID {} will be stored again", failure, e.what(), request_id);
        return;
    }
    if (part)
        VLOG(VLogger::Error, "{}: {}; the request with ID {} is stored without {}", failure, e.what(), request_id, part);
    else
        VLOG(VLogger::Error, "{}: {}; the request with ID {} is not stored", failure, e.what(), request_id);
}

// NUL characters are kept: the database library stores them on every engine.
QVariant Queue::text(const QString& value) const
{
    return value;
}

// An empty string and a null one both become NULL, so a reader of the column cannot tell them
// apart.
QVariant Queue::text_or_null(const QString& value) const
{
    return value.isEmpty() ? QVariant() : text(value);
}

// Runs one bound statement so that a refusal costs that row only and the caller can go on in the
// same transaction. On PostgreSQL this needs an open transaction, as SAVEPOINT is an error outside
// one; store_messages opens its unit before any row is written.
void Queue::exec_row(VDb::Prepared& query)
{
    // Only PostgreSQL spoils the transaction at a failed statement.
    if (m_connection.type() != VDb::Type::Psql) {
        query.exec();
        return;
    }
    VDb::Query savepoint(m_connection);
    savepoint.exec(k_savepoint);
    try {
        query.exec();
    } catch (const VException&) {
        // Clears the failed state, without which PostgreSQL refuses every further statement of the
        // transaction. Rolling back to a savepoint leaves it in place, so it is released as well,
        // or one would stay behind for each refused row.
        savepoint.exec(k_rollback_to);
        savepoint.exec(k_release);
        throw;
    }
    savepoint.exec(k_release);
}

// Decides whether add_row and insert_row keep a row for write_rows or send it at once. SQLite,
// work outside a batch and the row-by-row repeat in finish_batch all send at once.
bool Queue::holding() const
{
    return m_connection.type() != VDb::Type::Sqlite && m_connection->in_batch() && !m_batch.row_by_row;
}

// Writes what the batch still holds and resets its state. With several items in the batch a
// failure simply passes to the caller. A batch whose only item is a request with a savepoint gets
// a second try here, in the same transaction, with rows sent singly.
void Queue::finish_batch()
{
    if (m_batch.items != 1 || !m_batch.first) {
        write_rows();
        m_batch = {};
        return;
    }
    try {
        write_rows();
    } catch (const VDb::Retryable&) {
        // No row's fault: the database thread runs the batch again.
        throw;
    } catch (const VException& e) {
        // Alone in its transaction, the request goes again row by row: a refused row then costs
        // only itself, as the writer's retry of a spoiled batch would make it.
        VLOG(VLogger::Debug, "Storing the request with ID {} again row by row: {}", m_batch.first->request_id.value(),
             e.what());
        // Takes back everything written since the savepoint and, on PostgreSQL, makes the
        // transaction usable again. It has to come before the request is stored anew.
        VDb::Query(m_connection).exec(k_first_rollback_to);
        // A copy, because resetting m_batch below destroys the original.
        const Messages first = *m_batch.first;
        // store_messages looks for job ids in m_job_ids only, so those saved at the first attempt
        // are put back for the repeat.
        if (!m_batch.first_job_ids.isEmpty())
            m_job_ids.insert(first.request_id, m_batch.first_job_ids);
        // Removes the entry on every way out, also when storing throws.
        const auto forget = qScopeGuard([&] { m_job_ids.remove(first.request_id); });
        m_batch = {};
        // Makes holding() false, so each row of the repeat runs through exec_row and a refused one
        // is caught by the store method it belongs to.
        m_batch.row_by_row = true;
        store_messages(first);
    }
    m_batch = {};
}

// Stores a row whose new id is not needed. The values must stand in the order of the statement's
// parameters, and each call for the same statement must pass the same number of them. While rows
// are held nothing reaches the database here, so a refused row shows up in write_rows and not in
// the caller's catch block.
void Queue::add_row(const char* statement, std::initializer_list<QVariant> values)
{
    if (holding()) {
        Batch::Rows& rows = m_batch.rows[statement];
        rows.columns = int(values.size());
        // The values of all rows lie end to end; with three columns the third row starts at index
        // 6. write_rows cuts them apart again by `columns`.
        rows.values.append(values);
        return;
    }
    VDb::Prepared query(m_connection, statement);
    int position = 0;
    for (const QVariant& value : values)
        query.bind(position++, value);
    exec_row(query);
}

qint64 Queue::insert_row(const char* statement, std::initializer_list<QVariant> values)
{
    if (holding()) {
        Batch::Rows& rows = m_batch.rows[statement];
        const qsizetype index = qsizetype(m_batch.ids.size());
        // Zero marks an id that is not known yet; write_rows tests for it before it uses an entry.
        m_batch.ids.push_back(0);
        rows.stand_ins.push_back(index);
        rows.columns = int(values.size());
        rows.values.append(values);
        // The extra -1 keeps place 0 apart from a real id: place 0 gives -1, place 4 gives -5.
        return -qint64(index) - 1;
    }
    VDb::Prepared query(m_connection, statement);
    int position = 0;
    for (const QVariant& value : values)
        query.bind(position++, value);
    exec_row(query);
    return query.last_insert_id();
}

QVariant Queue::id_value(qint64 id)
{
    return id < 0 ? QVariant::fromValue(HeldId{qsizetype(-(id + 1))}) : QVariant(id);
}

void Queue::write_rows()
{
    // Text per statement: well within what a server takes in one packet.
    constexpr qsizetype max_chars = 4 * 1024 * 1024;
    // Comes before the first insert, since deleting by request id afterwards would take the new
    // rows along.
    const bool replaced = delete_stored_requests();
    const QMetaType held_id = QMetaType::fromType<HeldId>();
    // Counts the statements found in the batch, for the check after the loop.
    qsizetype written = 0;
    for (const HeldStatement& statement : k_held_statements) {
        // Wraps the literal without copying it, which is enough for a lookup.
        const auto it = m_batch.rows.constFind(QByteArray::fromRawData(statement.statement, qstrlen(statement.statement)));
        if (it == m_batch.rows.cend())
            continue;
        ++written;
        const Batch::Rows& held = *it;
        const int columns = held.columns;
        const qsizetype count = columns > 0 ? held.values.size() / columns : qsizetype(held.stand_ins.size());
        if (m_connection.type() == VDb::Type::Psql && !held.stand_ins.empty()) {
            // The table's sequence gives the ids in one statement; the rows then need none handed back.
            const std::vector<qint64> ids = VDb::reserve_ids(
                m_connection, m_connection.handler()->prefix() + QLatin1String(statement.table), qsizetype(held.stand_ins.size()));
            // All ids of the table are known before its first row is built, so a nested SQL
            // transaction can name a parent from the same statement.
            for (std::size_t row = 0; row < ids.size(); ++row)
                m_batch.ids[std::size_t(held.stand_ins[row])] = ids[row];
        }
        // The rows gathered for the next statement and, in step with them, the places in
        // Batch::ids that they fill.
        std::vector<QVariantList> rows;
        std::vector<qsizetype> stand_ins;
        qsizetype chars = 0;
        for (qsizetype row = 0; row < count; ++row) {
            QVariantList values = held.values.mid(row * columns, columns);
            for (QVariant& value : values) {
                if (value.metaType() == held_id) {
                    const qsizetype index = value.value<HeldId>().index;
                    // A parent among this table's rows not yet sent (an outer SQL transaction on
                    // MariaDB, whose ids come back with the rows): those go first.
                    if (m_batch.ids[std::size_t(index)] == 0 && !rows.empty()) {
                        // Sends only the finished rows; the one being worked on is still in
                        // `values` and follows once its parent's id is there.
                        write_held(statement, rows, stand_ins);
                        rows.clear();
                        stand_ins.clear();
                        chars = 0;
                    }
                    const qint64 id = m_batch.ids[std::size_t(index)];
                    // Still zero after the flush means that the parent stands later in the order
                    // than its child. Throwing keeps a row that points to id 0 out of the
                    // database.
                    if (id == 0)
                        throw VDb::Exception(QStringLiteral("A row of %1 refers to a row not yet written")
                                                 .arg(QLatin1String(statement.statement)));
                    value = id;
                } else if (value.typeId() == QMetaType::QString) {
                    // Counts UTF-16 units of text and leaves out other values, so the limit is a
                    // rough measure and not a byte count.
                    chars += value.toString().size();
                }
            }
            rows.push_back(std::move(values));
            // Stays empty for rows from add_row, which tells write_held that no ids are wanted.
            if (!held.stand_ins.empty())
                stand_ins.push_back(held.stand_ins[std::size_t(row)]);
            // Tested after the row has been added, so a statement can exceed the limit by its last
            // row: texts of 3 and 2 million characters go out together.
            if (chars >= max_chars) {
                write_held(statement, rows, stand_ins);
                rows.clear();
                stand_ins.clear();
                chars = 0;
            }
        }
        // The remainder; write_held does nothing when the last row has just been sent.
        write_held(statement, rows, stand_ins);
    }
    // A statement name missing from k_held_statements would otherwise lose its rows without a word
    // when they are cleared below.
    if (written != m_batch.rows.size())
        throw VDb::Exception(QStringLiteral("Rows were held of a statement that is never written"));
    // Only now are the targets and nodes of the held requests in use.
    if (replaced)
        Cleanup::delete_unused_targets_and_nodes(m_connection);
    m_batch.rows.clear();
    m_batch.requests.clear();
}

// Removes the stored rows of requests whose ids the batch is about to write again. Returns whether
// there were any, which tells write_rows to clear up unused targets and nodes at the end.
bool Queue::delete_stored_requests()
{
    if (m_batch.requests.isEmpty())
        return false;
    const QList<qint64> ids = m_batch.requests.values();
    // Opens the list with its first placeholder, so the loop below adds the others from 1 on:
    // three ids give "(?, ?, ?)".
    const QString head = QStringLiteral("SELECT request_id FROM %1_requests WHERE request_id IN (?")
                             .arg(m_connection.handler()->prefix());
    // Bounds the number of placeholders in one statement; 2500 ids are asked for as 1000, 1000 and
    // 500.
    constexpr qsizetype chunk = 1000;
    // Gathered completely first, so that no delete runs while a result is still being read.
    QList<qint64> stored;
    for (qsizetype first = 0; first < ids.size(); first += chunk) {
        const qsizetype count = std::min(chunk, ids.size() - first);
        QString sql = head;
        for (qsizetype i = 1; i < count; ++i)
            sql += QLatin1String(", ?");
        sql += QLatin1Char(')');
        VDb::Query query(m_connection);
        query.setForwardOnly(true);
        query.prepare(sql);
        for (qsizetype i = 0; i < count; ++i)
            query.bind(int(i), ids[first + i]);
        query.exec();
        while (query.next())
            stored.append(query.value(0).toLongLong());
    }
    for (const qint64 id : std::as_const(stored)) {
        VLOG(VLogger::Warning, "Deleting an existing request with the ID value {}", id);
        // Going on would write the new rows next to the old ones of the same request, so a failed
        // delete ends the whole write.
        if (!Cleanup::delete_request_rows(m_connection, uint32_t(id)))
            throw VDb::Exception(QStringLiteral("The stored request with ID %1 could not be deleted").arg(id));
    }
    return !stored.isEmpty();
}

// Sends rows of one table in bulk. `stand_ins` is either empty or has one entry per row in the
// same order; in the second case the entries of m_batch.ids at those places hold real ids when
// this returns.
void Queue::write_held(const HeldStatement& statement, const std::vector<QVariantList>& rows,
                       const std::vector<qsizetype>& stand_ins)
{
    if (rows.empty())
        return;
    if (stand_ins.empty()) {
        VDb::insert_rows(m_connection, statement.statement, rows, false);
        return;
    }
    if (m_connection.type() == VDb::Type::Psql) {
        // PostgreSQL: write_rows has reserved the ids already, so each goes in front of its row as
        // the first column and nothing has to be read back.
        std::vector<QVariantList> with_ids;
        with_ids.reserve(rows.size());
        for (std::size_t row = 0; row < rows.size(); ++row) {
            QVariantList& values = with_ids.emplace_back();
            values.reserve(rows[row].size() + 1);
            values.append(m_batch.ids[std::size_t(stand_ins[row])]);
            values.append(rows[row]);
        }
        VDb::insert_rows(m_connection, statement.with_id, with_ids, false);
        return;
    }
    // Elsewhere the database assigns the ids and they are matched to the rows by position.
    const std::vector<qint64> ids = VDb::insert_rows(m_connection, statement.statement, rows, true);
    // With a different count the matching by position would hang child rows on the wrong parents.
    if (ids.size() != stand_ins.size())
        throw VDb::Exception(QStringLiteral("%1 ids came back for %2 rows of %3")
                                 .arg(ids.size())
                                 .arg(stand_ins.size())
                                 .arg(QLatin1String(statement.statement)));
    for (std::size_t row = 0; row < ids.size(); ++row)
        m_batch.ids[std::size_t(stand_ins[row])] = ids[row];
}

// Spreads a PHP value over five typed columns, of which at most one is filled. A null pointer, a
// PHP null and a kind without a case here all leave the five of them NULL.
std::array<QVariant, 5> Queue::value_columns(const php::VVal* value) const
{
    std::array<QVariant, 5> columns; // string, boolean, integer, double, JSON
    if (value && !value->isNull()) {
        const auto& v = (*value)->value;
        // Relies on the Kind enumerators having the same numbers as the positions of the variant's
        // alternatives.
        switch (v.index()) {
        case Kind::KindString: columns[0] = text(value->as_string()); break;
        case Kind::KindBool: columns[1] = std::get<bool>(v); break;
        case Kind::KindInteger: columns[2] = qlonglong(std::get<int64_t>(v)); break;
        case Kind::KindDouble: columns[3] = std::get<double>(v); break;
        case Kind::KindJson: columns[4] = text(QString::fromUtf8(std::get<QByteArray>(v))); break;
        default: break;
        }
    }
    return columns;
}

// Stores a request and everything collected with it in one unit. False means that the request as
// such was not stored. The results of the parts after store_request are deliberately not looked
// at: each part logs its own failure and the request is kept without it.
bool Queue::store_messages(const Messages& messages)
{
    const qint64 id = messages.request_id.value();
    // A savepoint when the database thread writes it among others in its batch.
    std::optional<VDb::Connection::Unit> transaction;
    try {
        transaction.emplace(m_connection);
    } catch (const VException& e) {
        tell_failure(e, "Failed to store request with ID {}", id);
        return false;
    }

    if (holding() && m_batch.items == 1) {
        // Should the transaction hold no other request, and a row of this one be refused when the
        // rows are written, it is stored again from here (finish_batch).
        try {
            // If this fails, m_batch.first stays unset, so finish_batch never rolls back to a
            // savepoint that does not exist.
            VDb::Query(m_connection).exec(k_first_savepoint);
        } catch (const VException& e) {
            tell_failure(e, "Failed to store request with ID {}", id);
            return false;
        }
        // Copies for a possible repeat in finish_batch; the job ids are taken along because
        // m_job_ids may no longer have them by then.
        m_batch.first = messages;
        m_batch.first_job_ids = m_job_ids.value(messages.request_id);
    }

    // Held, the request's row takes what its end brings at once, instead of an update each; and
    // whether its id is stored already is asked once for all the batch's held requests (write_rows).
    const bool whole = holding();
    // Finds a second request with the same id in this batch whose first one is held and thus not
    // yet visible to a query.
    bool exists = m_batch.requests.contains(id);
    try {
        if (!exists && !whole) {
            VDb::Prepared has(m_connection, "has-request");
            exists = has.bind(0, id).exec().next();
        }
    } catch (const VException& e) {
        tell_failure(e, "Failed to check if the request with ID {} exists", id);
        return false;
    }
    if (exists) {
        VLOG(VLogger::Warning, "Deleting an existing request with the ID value {}", id);
        try {
            // Rows of the batch still held may belong to the request that goes.
            write_rows();
            // write_rows has also emptied m_batch.requests, so the id can be entered there again
            // for the new request.
            if (!Cleanup::delete_request(m_connection, uint32_t(id)))
                return false;
        } catch (const VException& e) {
            tell_failure(e, "Failed to store request with ID {}", id);
            return false;
        }
    }

    // Goes first, as the other rows refer to the request; without its row nothing else is worth
    // storing.
    if (!store_request(messages, whole))
        return false;

    if (!messages.request_headers.isNull())
        store_request_headers(messages.request_headers);
    if (!whole && !messages.post_data.isNull())
        store_raw_post_data(messages.post_data);
    store_superglobals(messages);
    for (const php::ErrorData& error : messages.errors)
        store_error(error);
    if (!messages.response_headers.isNull())
        store_response_headers(messages.response_headers);
    if (!whole && !messages.response_body.isNull())
        store_response_body(messages.response_body);
    if (m_job_ids.contains(messages.request_id))
        store_job_ids(messages.request_id);
    if (!messages.functions.isNull())
        store_function_stats(messages.functions);
    for (const kite::Storage& storage : messages.storage)
        store_user_data(storage);
    if (!messages.sql_queries.isNull())
        store_sql_queries(messages.sql_queries);
    if (!whole && !messages.rshutdown.isNull())
        store_rshutdown(messages.rshutdown);

    try {
        transaction->commit();
    } catch (const VException& e) {
        tell_failure(e, "Failed to store request with ID {}", id);
        return false;
    }
    return true;
}

// Writes the row of the request itself, after finding or creating its target and node. If either
// id is missing, the failure has been logged already and the request is given up. With `whole`,
// true only means that the row is held; the database can still refuse it in write_rows.
bool Queue::store_request(const Messages& messages, bool whole)
{
    const php::RInit& rinit = messages.rinit;
    const qint64 id = rinit->request_id.value();
    const auto target_id = store_target(rinit->target, id);
    if (!target_id)
        return false;
    const auto node_id = store_node(rinit->node_name, id);
    if (!node_id)
        return false;
    if (whole) {
        const php::PostData& post = messages.post_data;
        const php::ResponseBody& body = messages.response_body;
        const php::RShutdown& end = messages.rshutdown;
        // Messages that have not come leave their columns NULL. The values follow the parameter
        // order of the statement, so a change there has to be made in this list as well.
        add_row("store-whole-request",
                {id, QVariant(qulonglong(to_usec(rinit->time))), text(rinit->method), *target_id, *node_id,
                 u32(rinit->pid), post.isNull() ? QVariant() : text(post->data),
                 body.isNull() ? QVariant() : text_or_null(body->content_type),
                 body.isNull() ? QVariant() : text(body->body), end.isNull() ? QVariant() : u32(end->http_response_code),
                 end.isNull() ? QVariant() : to_msec(end->total_time),
                 end.isNull() ? QVariant() : qint64(end->memory_usage),
                 end.isNull() ? QVariant() : qint64(end->memory_peak_usage),
                 end.isNull() ? QVariant() : qint64(end->memory_limit)});
        // Lets store_messages notice a duplicate in the batch and tells delete_stored_requests
        // which ids to look for.
        m_batch.requests.insert(id);
        return true;
    }
    try {
        VDb::Prepared query(m_connection, "store-request");
        // Runs without the row savepoint of exec_row, because a failure here gives up the whole
        // request anyway.
        query.bind(0, id)
            .bind(1, QVariant(qulonglong(to_usec(rinit->time))))
            .bind(2, text(rinit->method))
            .bind(3, *target_id)
            .bind(4, *node_id)
            .bind(5, u32(rinit->pid))
            .exec();
    } catch (const VException& e) {
        tell_failure(e, "Failed to store RINIT_DATA", id);
        return false;
    }
    return true;
}

// Goes through the batch's cache, so requests to the same URL cost one lookup per batch.
std::optional<qint64> Queue::store_target(const QString& url, qint64 id)
{
    return batch_cached(m_batch.targets, url, [this, &url, id] { return lookup_or_store_target(url, id); });
}

std::optional<qint64> Queue::lookup_or_store_target(const QString& url, qint64 id)
{
    // A short key of fixed length to search by; the URL itself is compared only for the rows it
    // finds.
    const QByteArray hash = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha1);
    const QString stored_url = text(url).toString();
    try {
        VDb::Prepared query(m_connection, "get-target-id");
        query.bind(0, QVariant(hash)).exec();
        const VDb::Query texts(m_connection); // reads the URL column as text on every engine
        // Different URLs could share a hash, so only equal text counts as a match; if no row has
        // it, a new one is stored under the same hash.
        while (query.next()) {
            if (texts.as_string<QString>(query.value(1)) == stored_url)
                return query.value(0).toLongLong();
        }
    } catch (const VException& e) {
        tell_failure(e, "Failed to get the target ID", id);
        return std::nullopt;
    }
    try {
        VDb::Prepared query(m_connection, "store-target");
        query.bind(0, QVariant(hash)).bind(1, stored_url).exec();
        return query.last_insert_id();
    } catch (const VException& e) {
        tell_failure(e, "Failed to store the target URL", id);
        return std::nullopt;
    }
}

std::optional<qint64> Queue::store_node(const QString& name, qint64 id)
{
    return batch_cached(m_batch.nodes, name, [this, &name, id] { return lookup_or_store_node(name, id); });
}

// Runs `lookup` only for a key not seen before in this batch. A failed lookup is not remembered,
// so the next request with that key tries again. The entries are good only as long as the rows
// behind them are, which is why finish_batch drops them after its rollback.
template <typename Lookup>
std::optional<qint64> Queue::batch_cached(QHash<QString, qint64>& cache, const QString& key, Lookup lookup)
{
    // Outside a batch nothing is kept: the row may be gone by the next transaction.
    if (!m_connection->in_batch())
        return lookup();
    if (const auto it = cache.constFind(key); it != cache.cend())
        return it.value();
    const std::optional<qint64> id = lookup();
    if (id)
        cache.insert(key, *id);
    return id;
}

// Finds the node by its name or adds it. Unlike for targets, the comparison is left to the
// database and its first match is taken.
std::optional<qint64> Queue::lookup_or_store_node(const QString& name, qint64 id)
{
    try {
        VDb::Prepared query(m_connection, "get-node-id");
        if (query.bind(0, text(name)).exec().next())
            return query.value(0).toLongLong();
    } catch (const VException& e) {
        tell_failure(e, "Failed to get the node ID", id);
        return std::nullopt;
    }
    try {
        VDb::Prepared query(m_connection, "store-node");
        query.bind(0, text(name)).exec();
        return query.last_insert_id();
    } catch (const VException& e) {
        tell_failure(e, "Failed to store the node name", id);
        return std::nullopt;
    }
}

// Adds the end data to a request row that exists already, so the request id is bound last, as the
// key. Only used when rows are not held; otherwise store_request has put these values into the row
// from the start.
bool Queue::store_rshutdown(const php::RShutdown& data)
{
    try {
        VDb::Prepared query(m_connection, "store-request-rshutdown");
        query.bind(0, u32(data->http_response_code))
            .bind(1, to_msec(data->total_time))
            .bind(2, qint64(data->memory_usage))
            .bind(3, qint64(data->memory_peak_usage))
            .bind(4, qint64(data->memory_limit))
            .bind(5, qint64(data->request_id.value()));
        exec_row(query);
    } catch (const VException& e) {
        tell_failure(e, "Failed to store RSHUTDOWN_DATA", data->request_id.value(), "its end data");
        return false;
    }
    return true;
}

// Fills in the posted data of an existing request row. A failure goes through exec_row, so it
// costs this column and not the request.
bool Queue::store_raw_post_data(const php::PostData& data)
{
    try {
        VDb::Prepared query(m_connection, "store-raw-post-data");
        query.bind(0, text(data->data)).bind(1, qint64(data->request_id.value()));
        exec_row(query);
    } catch (const VException& e) {
        tell_failure(e, "Failed to store KITE_RAW_POST_DATA", data->request_id.value(), "its posted data");
        return false;
    }
    return true;
}

// An empty content type becomes NULL, while an empty body stays an empty string and so differs
// from a body that never came.
bool Queue::store_response_body(const php::ResponseBody& data)
{
    try {
        VDb::Prepared query(m_connection, "store-response-body");
        query.bind(0, text(data->body))
            .bind(1, text_or_null(data->content_type))
            .bind(2, qint64(data->request_id.value()));
        exec_row(query);
    } catch (const VException& e) {
        tell_failure(e, "Failed to store KITE_RESPONSE_BODY", data->request_id.value(), "its response body");
        return false;
    }
    return true;
}

bool Queue::store_request_headers(const php::RequestHeaders& data)
{
    return store_headers("store-request-header", data->request_id, data->headers,
                         "Failed to store KITE_REQUEST_HEADERS", "the rest of its request headers");
}

bool Queue::store_response_headers(const php::ResponseHeaders& data)
{
    return store_headers("store-response-header", data->request_id, data->headers,
                         "Failed to store KITE_RESPONSE_HEADERS", "the rest of its response headers");
}

// Stores one row per header, as "Name: value". The first exception ends the list; rows before it
// are kept, which is why `part` speaks of the rest.
bool Queue::store_headers(const char* statement, php::RequestId id, const php::VornArray& headers,
                          const char* failure, const char* part)
{
    if (headers.empty())
        return true;
    try {
        for (const auto& [name, value] : headers) {
            // One pass: a "%2" inside the name stays as it is.
            const QString header = QStringLiteral("%1: %2").arg(value_to_string(name), value_to_string(value));
            add_row(statement, {qint64(id.value()), text(header)});
        }
    } catch (const VException& e) {
        tell_failure(e, failure, id.value(), part);
        return false;
    }
    return true;
}

// Stores one row per function. File and lines are filled only for user functions with a known
// location and are NULL for all others.
bool Queue::store_function_stats(const kite::Functions& data)
{
    IntColumn times_called("times_called");
    // Declared after times_called, so it runs while that still exists, on the early return as well
    // as at the end.
    const auto report = qScopeGuard([&] { times_called.report(data->request_id.value(), m_unfit_values); });
    try {
        for (const kite::FunctionStats& f : data->functions) {
            const bool located = f.is_user && f.location;
            add_row("store-function-stats",
                    {qint64(data->request_id.value()), f.is_user ? 1 : 0, text(f.function_name),
                     times_called.count(f.times_called), to_msec(f.duration_inclusive),
                     to_msec(f.duration_exclusive), located ? text(f.location->file_name) : QVariant(),
                     located ? u32(f.location->line_start) : QVariant(),
                     located ? u32(f.location->line_end) : QVariant()});
        }
    } catch (const VException& e) {
        tell_failure(e, "Failed to store KITE_FUNCTIONS", data->request_id.value(), "the rest of its function statistics");
        return false;
    }
    return true;
}

// Writes a row for each piece of data under a key: a key with three pieces gives three rows, a key
// with none leaves no trace.
bool Queue::store_user_data(const kite::Storage& data)
{
    try {
        for (const kite::StorageEntry& entry : data->entries) {
            for (const QByteArray& bytes : entry.data) {
                // The bytes are read as UTF-8; sequences that are not valid come out as
                // replacement characters.
                add_row("store-user-data", {qint64(data->request_id.value()), text(data->name_space),
                                            text(entry.key), text(QString::fromUtf8(bytes))});
            }
        }
    } catch (const VException& e) {
        tell_failure(e, "Failed to store KITE_STORAGE", data->request_id.value(), "the rest of this user data");
        return false;
    }
    return true;
}

// Stores the job ids noted for this request in m_job_ids, one row each.
bool Queue::store_job_ids(php::RequestId id)
{
    try {
        for (const qint64 job_id : m_job_ids.value(id)) {
            add_row("store-job-id-value", {qint64(id.value()), job_id});
        }
    } catch (const VException& e) {
        tell_failure(e, "Failed to store Job Queue job ID values", id.value(), "the rest of its job ids");
        return false;
    }
    return true;
}

std::optional<qint64> Queue::store_stack_trace(const php::StackTrace& trace, qint64 id, const char* part)
{
    qint64 strace_id = 0;
    try {
        // The row has no values of its own; it exists for the id that the frames refer to.
        strace_id = insert_row("store-stacktrace", {});
    } catch (const VException& e) {
        tell_failure(e, "Failed to store stack trace", id, part);
        return std::nullopt;
    }

    // Names the step in progress for the one catch block below. It is set again for each frame,
    // because the arguments of the frame before have changed it.
    const char* failure = "Failed to store stack trace frames";
    try {
        for (const php::Function& frame : trace) {
            failure = "Failed to store stack trace frames";
            const qint64 frame_row =
                insert_row("store-stacktrace-frame", {id_value(strace_id), u32(frame.frame_id),
                                                      text_or_null(frame.function_name),
                                                      frame.location ? text(frame.location->file_name) : QVariant(),
                                                      frame.location ? u32(frame.location->line_start) : QVariant()});
            if (frame.function_args.empty())
                continue;

            failure = "Failed to store stack trace arguments";
            // One row per argument, in the order of the frame's list; an argument whose key is not
            // a string has NULL as its key.
            for (const auto& [key, value] : frame.function_args) {
                const auto v = value_columns(&value);
                add_row("store-stacktrace-args",
                        {id_value(frame_row), is_string(key) ? text(key.as_string()) : QVariant(), v[0], v[1], v[2], v[3], v[4]});
            }
        }
    } catch (const VException& e) {
        tell_failure(e, failure, id, part);
        return std::nullopt;
    }
    return strace_id;
}

// Stores an error or exception. Its trace goes first because the row needs the id of the trace; if
// the trace fails, the error is left out as well.
bool Queue::store_error(const php::ErrorData& data)
{
    std::optional<qint64> strace_id;
    if (data->stack_trace) {
        strace_id = store_stack_trace(*data->stack_trace, data->request_id.value(), "this error");
        if (!strace_id)
            return false;
    }

    // These defaults are what an exception is stored with; only the branch for a PHP error
    // replaces them.
    int severity = 0;
    int error_type = 0;
    QString error_type_str = QStringLiteral("EXCEPTION");
    QVariant class_name, code;
    if (const auto* error = std::get_if<php::Error>(&data->error)) {
        // Severities run from 1 to 3 and anything else is stored as 0, so 4 becomes 0 and 3 stays
        // 3.
        severity = error->severity >= 1 && error->severity <= 3 ? error->severity : 0;
        error_type = error->error_type;
        error_type_str = error->error_type_str;
    } else if (const auto* exception = std::get_if<php::Exception>(&data->error)) {
        class_name = text(exception->class_name);
        code = text(exception->code);
    }

    try {
        add_row("store-error", {qint64(data->request_id.value()), strace_id ? id_value(*strace_id) : QVariant(),
                                QVariant(qulonglong(to_usec(data->time))), severity, error_type, text(error_type_str),
                                data->location ? text(data->location->file_name) : QVariant(),
                                data->location ? u32(data->location->line_start) : QVariant(), class_name, code,
                                text(data->message)});
    } catch (const VException& e) {
        tell_failure(e, "Failed to store KITE_ERROR", data->request_id.value(), "this error");
        return false;
    }
    return true;
}

// Stores one row per superglobal and, below it, one per variable with its value and its old value.
// superglobals_at_end joins the collected state with the changes, so each variable is written once
// and not once per message.
bool Queue::store_superglobals(const Messages& messages)
{
    if (messages.superglobals.empty())
        return true;
    const qlonglong request_id = messages.request_id.value();
    try {
        for (const php::SuperglobalState& state :
             php::superglobals_at_end(messages.superglobals, messages.superglobals_changed)) {
            const qint64 superglobal_id = insert_row("store-superglobal", {qint64(request_id), text(state.name)});
            for (const php::SuperglobalVariable& variable : state.variables) {
                auto v = value_columns(&variable.value);
                // A variable without an old value gets five NULLs, the same as one whose old value
                // was null.
                auto old = value_columns(variable.old_value ? &*variable.old_value : nullptr);
                keep_negative_zero(v);
                keep_negative_zero(old);
                // The old value's columns come boolean first.
                add_row("store-superglobal-value", {id_value(superglobal_id), text(variable.key), v[0], v[1], v[2], v[3], v[4],
                                                    old[1], old[0], old[2], old[3], old[4]});
            }
        }
    } catch (const VException& e) {
        tell_failure(e, "Failed to store KITE_SUPERGLOBALS", request_id, "the rest of its superglobals");
        return false;
    }
    return true;
}

// Stores the queries in order, each after the connection, transaction and trace it refers to. The
// first failure ends the list: the queries before it stay, the rest are reported as missing.
bool Queue::store_sql_queries(const kite::SqlQueries& data)
{
    // Both maps live for this call only, so queries of one request share a connection row while
    // another request gets rows of its own.
    ConnectionMap connections;
    TransactionMap transactions;
    // `rows` is handed to store_sql_transaction too, so its single warning covers the counts of
    // queries and transactions together.
    IntColumn rows("rows"), flags("flags");
    const auto report = qScopeGuard([&] {
        rows.report(data->request_id.value(), m_unfit_values);
        flags.report(data->request_id.value(), m_unfit_values);
    });
    try {
        for (const kite::SqlQuery& q : data->queries) {
            std::optional<qint64> connection_id, transaction_id, strace_id;
            const qint64 request_id = data->request_id.value();
            // A query without a connection skips the assignment and stores NULL; one whose
            // connection cannot be stored stops here. The next two conditions work the same way.
            if (q->connection && !(connection_id = store_sql_connection(q->connection, connections, request_id)))
                return false;
            if (q->transaction &&
                !(transaction_id = store_sql_transaction(q->transaction, transactions, rows, request_id)))
                return false;
            if (q->stack_trace && !(strace_id = store_stack_trace(*q->stack_trace, request_id, k_rest_of_queries)))
                return false;
            auto id_or_null = [](const std::optional<qint64>& id) { return id ? id_value(*id) : QVariant(); };
            // A row count is read as unsigned 32-bit before it is limited, so 3000000000 is stored
            // as 2147483647. An unknown count stays NULL here, whereas a transaction stores 0.
            add_row("store-sql-query",
                    {qint64(data->request_id.value()), id_or_null(connection_id), id_or_null(transaction_id),
                     id_or_null(strace_id), int(q->type), int(q->status), flags.bits(q->flags),
                     text_or_null(q->sql_query), q->rows ? rows.count(uint32_t(*q->rows)) : QVariant(),
                     to_msec(q->duration), q->error ? text(q->error->message) : QVariant()});
        }
    } catch (const VException& e) {
        tell_failure(e, "Failed to store KITE_SQL_QUERIES", data->request_id.value(), k_rest_of_queries);
        return false;
    }
    return true;
}

std::optional<qint64> Queue::store_sql_connection(const kite::SqlConnection& connection, ConnectionMap& map, qint64 id)
{
    if (const auto it = map.constFind(connection->id); it != map.cend())
        return it.value();
    try {
        const qint64 row = insert_row("store-sql-connection", {int(connection->type), text(connection->dsn)});
        map.insert(connection->id, row);
        return row;
    } catch (const VException& e) {
        tell_failure(e, "Failed to store DB connection", id, k_rest_of_queries);
        return std::nullopt;
    }
}

// Returns the row id of a transaction, storing it and those of its outer transactions that are not
// in the map yet.
std::optional<qint64> Queue::store_sql_transaction(const kite::SqlTransaction& transaction, TransactionMap& map,
                                                   IntColumn& rows, qint64 id)
{
    // The chain outermost first, without recursion: a parent is always stored before its child.
    QList<kite::SqlTransaction> chain;
    // Climbs from the inner transaction outwards until one is stored or has no parent. For C
    // inside B inside A with A already stored, the chain becomes B, C.
    for (kite::SqlTransaction t = transaction; t && !map.contains(t->id); t = t->parent) {
        // Ends the climb when the parents lead back to one already in the chain or go too deep; a
        // loop would otherwise never finish.
        if (chain.size() > 4096 || chain.contains(t))
            break;
        chain.prepend(t);
    }
    for (const kite::SqlTransaction& t : std::as_const(chain)) {
        // Two different objects can carry the same id; the first one stored stands for both.
        if (map.contains(t->id))
            continue;
        QVariant parent;
        if (t->parent)
            parent = id_value(map.value(t->parent->id));
        try {
            // The id enters the map at once, so the next in the chain finds it as its parent. An
            // unknown row count is stored as 0.
            map.insert(t->id, insert_row("store-sql-transaction", {parent, rows.count(t->rows ? uint32_t(*t->rows) : 0),
                                                                   to_msec(t->duration)}));
        } catch (const VException& e) {
            tell_failure(e, "Failed to store DB transaction", id, k_rest_of_queries);
            return std::nullopt;
        }
    }
    return map.value(transaction->id);
}

} // namespace KiteDB
