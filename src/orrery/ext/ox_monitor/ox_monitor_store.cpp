/*
 * Turns monitoring events into rows of the monitoring database. The store that callers hold opens
 * a connection of its own and one or two further stores, each fed by its own database writer; the
 * request id picks the writer, so everything about one request passes through the same queue in
 * order. A writer's items store the request, its issue and its event, and hand back a follow-up.
 * On SQLite the rows go in at once; on a server they are held in the batch under placeholder ids
 * and written by end_batch just before the commit, with issue counts and code-trace statuses.
 */
#include "ox_monitor_store.h"

#include "ox_monitor_args.h"
#include "ox_monitor_rule.h"

#include <iapplication.h>
#include <icodetracing.h>
#include <vdb.h>
#include <vdbwriter.h>

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>
#include <QMetaMethod>

#include <VLogger.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace Monitor {

namespace {

using EventData = orrery::data::monitor::detail::Event;
using VValData = orrery::data::php::detail::VVal;

// None of the four values is 0, because run_bookkeeping reads a status of 0 as no status to write.
constexpr int CodeTraceAnnounced = 1;
constexpr int CodeTraceStored = 2;
constexpr int CodeTraceProcessed = 3;
constexpr int CodeTraceNone = -1;

// An overflowing sum stops at the limit that b was pushing towards: the largest value plus 1 stays
// the largest value, the smallest plus -1 stays the smallest. An addition can overflow only in the
// direction of b's sign, so testing b alone is enough.
qint64 saturated_add(qint64 a, qint64 b)
{
    qint64 r = 0;
    if (!__builtin_add_overflow(a, b, &r))
        return r;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

// Both steps saturate, so that an absurd time ends at a limit instead of wrapping to the other
// sign. With 2 seconds and 500 microseconds the result is 2000500.
qint64 saturated_usec(int64_t sec, qint64 sub_second_usec)
{
    qint64 r = 0;
    if (__builtin_mul_overflow(sec, qint64(1000000), &r))
        return sec > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return saturated_add(r, sub_second_usec);
}

// Keys, hashes and texts are bound as text: bytes would become bytea on PostgreSQL.
QString md5_hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// For NOT NULL text columns: an absent text is stored as an empty one.
const QString& text(const QString& s)
{
    // The function returns a reference, so the replacement has to outlive the call, which a static
    // does. Any other text comes back as the caller's own object, and that must live as long as
    // the reference is used.
    static const QString empty = QStringLiteral("");
    return s.isNull() ? empty : s;
}

// An empty but present text stays an empty text; only a missing one becomes null, unlike
// nonempty_or_null below.
QVariant or_null(const std::optional<QString>& s)
{
    return s ? QVariant(*s) : QVariant();
}

// The values of a row beside the plain ones (integers, doubles, QString, QVariant): bound on SQLite
// as they are, without a QVariant, and made the QVariant that a server's held row takes.
// Text that is UTF-8 already, never null.
struct Utf8 {
    // A view, not a copy: the bytes must live until the bind or the conversion to a QVariant has
    // read them.
    std::string_view bytes;
};
// A text that may be null (a null pointer; also a null QString).
struct OptText {
    const QString* text = nullptr;
};

// The result points at the argument, so the text must outlive the insert call it is passed to.
// Empty and null texts both end as a null column.
OptText nonempty_or_null(const QString& s)
{
    return {s.isEmpty() ? nullptr : &s};
}

// The general case for types that the query binds itself. The overloads below win over it for
// Utf8, OptText, bool and optionals, which is how one insert call can mix all of them.
template <typename T>
void bind_value(VDb::Prepared& query, int position, const T& value)
{
    query.bind(position, value);
}

void bind_value(VDb::Prepared& query, int position, const Utf8& value)
{
    query.bind_utf8(position, value.bytes);
}

void bind_value(VDb::Prepared& query, int position, const OptText& value)
{
    if (value.text)
        query.bind(position, *value.text);
    else
        query.bind_null(position);
}

// A boolean column receives 0 or 1.
void bind_value(VDb::Prepared& query, int position, bool value)
{
    query.bind(position, qint64(value));
}

// Unpacks the optional and goes through the overload set again, so an optional Utf8 is bound as
// UTF-8 and an optional bool as 0 or 1.
template <typename T>
void bind_value(VDb::Prepared& query, int position, const std::optional<T>& value)
{
    if (value)
        bind_value(query, position, *value);
    else
        query.bind_null(position);
}

// The counterparts of bind_value for rows that are held: each overload here must yield the same
// column value as the bind_value overload for its type, or SQLite and the servers would store
// different things.
template <typename T>
QVariant variant_of(const T& value)
{
    return QVariant(value);
}

QVariant variant_of(const Utf8& value)
{
    return QString::fromUtf8(value.bytes.data(), qsizetype(value.bytes.size()));
}

QVariant variant_of(const OptText& value)
{
    return value.text ? QVariant(*value.text) : QVariant();
}

// An invalid QVariant is what binds as null later, when the held row is written.
template <typename T>
QVariant variant_of(const std::optional<T>& value)
{
    return value ? variant_of(*value) : QVariant();
}

Utf8 utf8(const std::string& bytes)
{
    return {bytes};
}

Utf8 utf8(const QByteArray& bytes)
{
    return {std::string_view(bytes.constData(), std::size_t(bytes.size()))};
}

// The five value columns of a PHP value or a superglobal variable: at most one is set, the others
// null. The texts are views of the value, which outlives the row's insert.
struct ValueColumns {
    // The members have no column order of their own. Each insert lists them in the order its
    // statement wants: the superglobal values start with the boolean, the function arguments with
    // the string.
    std::optional<Utf8> string;
    std::optional<bool> boolean;
    std::optional<qint64> integer;
    std::optional<double> number;
    std::optional<Utf8> json;
};

// By the kind of a PHP value; every other kind leaves all five null.
ValueColumns columns_of(const orrery::data::php::VVal& value)
{
    ValueColumns c;
    if (value.isNull())
        return c;
    // std::get throws when the kind and the held alternative disagree, so every case has to name
    // the type that belongs to its kind.
    switch (value.kind()) {
    case VValData::KindString:
        c.string = utf8(std::get<std::string>(value->value));
        break;
    case VValData::KindBool:
        c.boolean = std::get<bool>(value->value);
        break;
    case VValData::KindInteger:
        c.integer = qint64(std::get<int64_t>(value->value));
        break;
    case VValData::KindDouble:
        c.number = std::get<double>(value->value);
        break;
    case VValData::KindJson:
        // Null bytes stay a null column, as their QString was.
        if (const QByteArray& json = std::get<QByteArray>(value->value); !json.isNull())
            c.json = utf8(json);
        break;
    default:
        break;
    }
    return c;
}

// The same for a superglobal variable. Every integer kind that fits a signed 64-bit column is kept.
ValueColumns columns_of(const VVariant& value)
{
    ValueColumns c;
    switch (value.kind()) {
    case VVariant::KindString:
        c.string = utf8(*value.get_if<std::string>());
        break;
    case VVariant::KindBool:
        c.boolean = *value.get_if<bool>();
        break;
    case VVariant::KindInt32:
        c.integer = qint64(*value.get_if<int32_t>());
        break;
    case VVariant::KindUInt32:
        c.integer = qint64(*value.get_if<uint32_t>());
        break;
    case VVariant::KindInt64:
        c.integer = qint64(*value.get_if<int64_t>());
        break;
    // 9223372036854775807 is still kept; one more would turn negative in a signed column, so such
    // a value leaves all five columns null.
    case VVariant::KindUInt64:
        if (*value.get_if<uint64_t>() <= uint64_t(std::numeric_limits<qint64>::max()))
            c.integer = qint64(*value.get_if<uint64_t>());
        break;
    case VVariant::KindDouble:
        c.number = *value.get_if<double>();
        break;
    case VVariant::KindJson:
        c.json = utf8(value.get_if<VVariant::Json>()->text);
        break;
    default:
        break;
    }
    return c;
}

// A superglobal's double -0.0 goes into the JSON column as "-0.0", which its reader gives back as
// -0.0: SQLite's REAL column keeps no sign of zero.
ValueColumns keep_negative_zero(ValueColumns c)
{
    // The comparison with 0 is true for both zeros, and the sign bit tells them apart, so a plain
    // 0.0 stays in the number column. The number is reset to keep the rule that at most one column
    // is set.
    if (c.number && *c.number == 0 && std::signbit(*c.number)) {
        c.number.reset();
        c.json = Utf8{"-0.0"};
    }
    return c;
}

// File name and line.
OptText file_of(const std::optional<orrery::data::php::SourceLocation>& location)
{
    // Points into the given location, which must therefore outlive the insert. Without a location
    // the file column becomes null, as line_of does for the line column.
    return {location ? &location->file_name : nullptr};
}

std::optional<int> line_of(const std::optional<orrery::data::php::SourceLocation>& location)
{
    return location ? std::optional<int>(location->line_start) : std::nullopt;
}

// On a database server one connection's backend cannot take what busy nodes send (its checks of
// the foreign keys alone cost more per event than the nodes do); two write side by side.
constexpr std::size_t k_server_threads = 2;

// Runs a named statement on the connection with the values by position.
void run(VDb::Prepared& query, const QVariantList& values)
{
    // Positions count from 0 in the order of the list, so a row's values must stand in the order
    // of the statement's placeholders.
    for (qsizetype i = 0; i < values.size(); ++i)
        query.bind(int(i), values[i]);
    query.exec();
}

// The ids ascending, the first twenty of them.
std::string ids_text(const QSet<qint64>& ids)
{
    // A set has no order of its own; sorting makes the line readable and the same for the same
    // ids. With 23 ids the text shows the lowest twenty and ends in "and 3 more".
    std::vector<qint64> sorted(ids.cbegin(), ids.cend());
    std::sort(sorted.begin(), sorted.end());
    constexpr std::size_t k_shown = 20;
    std::string text;
    for (std::size_t i = 0; i < std::min(sorted.size(), k_shown); ++i)
        text += (i ? ", " : "") + std::to_string(sorted[i]);
    if (sorted.size() > k_shown)
        text += fmt::format(" and {} more", sorted.size() - k_shown);
    return text;
}

// Requests named by one statement of a batch's code-trace statuses.
constexpr qsizetype k_requests_per_statement = 1000;

// Ids of rows that wait for their batch's end stand for their index among their statement's rows.
constexpr qint64 k_pending = -1000;

// Row 0 of a statement is -1000, row 3 is -1003. Starting that low keeps placeholders apart from
// real ids and from the -1 that stands for no event or no request.
bool pending(qint64 id)
{
    return id <= k_pending;
}

// The deferred statements in the order their foreign keys want, each with the statement whose row
// its first (or, for events, second) value refers to, and whether its new ids are wanted.
struct DeferredTable {
    // A parent of null means that the row refers to no other held row. Otherwise parent_at is the
    // position, counted from 0, of the value that may be a placeholder and is replaced before the
    // insert.
    const char* statement;
    const char* parent;
    int parent_at;
    bool ids;
};
// write_rows walks this table from top to bottom, so a parent must stand above its children, and
// every statement named as a parent needs ids set to true, or resolved() finds nothing for the
// children. A statement that is held but has no line here would be discarded with the batch's rows
// without having been written.
constexpr DeferredTable k_deferred[] = {
    {"store-request", nullptr, -1, false},
    {"store-superglobal", nullptr, -1, true},
    {"store-superglobal-value", "store-superglobal", 0, false},
    {"store-issue", nullptr, -1, true},
    {"store-event", "store-issue", 1, true},
    {"store-stacktrace-frame", "store-event", 0, false},
    {"store-function", "store-event", 0, true},
    {"store-function-arg", "store-function", 0, false},
    {"store-php-error", "store-event", 0, false},
    {"store-custom-event", "store-event", 0, false},
    {"store-event-int-data", "store-event", 0, false},
    {"store-event-double-data", "store-event", 0, false},
    {"store-jobqueue-event", "store-event", 0, false},
};

// A stream as the aggregation keys are written: the current Qt format, big-endian.
class KeyWriter
{
public:
    KeyWriter() : m_stream(&m_bytes, QIODevice::WriteOnly) {}
    QDataStream& stream() { return m_stream; }
    QString key() const { return md5_hex(m_bytes); }

private:
    // Declared before the stream on purpose: members are built in this order, and the stream is
    // opened on these bytes.
    QByteArray m_bytes;
    QDataStream m_stream;
};

} // namespace

// One entry for both kinds of database. On SQLite the values are bound and executed here and the
// real row id is returned; on a server the row goes to hold(), whose id may be a placeholder.
// Callers may pass an id on to other inserts but must not take it for a real row number before the
// batch has ended.
template <typename... Values>
qint64 Db::insert(const char* statement, bool id, const Values&... values)
{
    // A server's rows take the road of the batch's held rows, as they always did.
    if (m_connection.type() != VDb::Type::Sqlite)
        return hold(statement, QVariantList{variant_of(values)...}, id);
    // Prepared statements are reused only inside a writer's batch, because the hooks for commit
    // and rollback are what clears them. In every other case the optional holds a statement for
    // this one call and keeps it alive until the id has been read.
    std::optional<VDb::Prepared> alone;
    VDb::Prepared& query = m_on_thread && m_connection->in_batch() ? batch_statement(statement)
                                                                    : alone.emplace(m_connection, statement);
    // The comma fold runs from left to right, so the first value gets position 0, the next
    // position 1, and so on.
    int position = 0;
    (bind_value(query, position++, values), ...);
    query.exec();
    // A caller that did not ask for the id gets 0.
    return id ? query.last_insert_id() : 0;
}

VDb::Prepared& Db::batch_statement(const char* statement)
{
    // A dozen names, each a literal of this file: its address finds it.
    for (const auto& [name, query] : m_batch_statements) {
        // Compares addresses, not characters. Should equal literals have different addresses, the
        // statement is merely prepared once for each of them.
        if (name == statement)
            return *query;
    }
    // Held by pointer, so that the reference returned to insert() stays valid when the vector
    // grows.
    m_batch_statements.emplace_back(statement, std::make_unique<VDb::Prepared>(m_connection, statement));
    return *m_batch_statements.back().second;
}

Db::Db(const Args* args, QObject* parent) : QObject(parent), m_args(args) {}

Db::~Db()
{
    finalize();
}

// The failure text is a format string with one placeholder, which takes the database's message.
bool Db::open_connection(VDb::Handler* handler, VDb::Connection& connection, const char* failure)
{
    try {
        connection = handler->connection(QString());
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, failure, e.what());
        return false;
    }
    return true;
}

// The store's own connection comes first, because its type decides how many writers there are. It
// also serves the store's direct reads and the status updates made while no writer exists.
bool Db::init(VDb::Handler* handler)
{
    if (!open_connection(handler, m_connection, "Failed to open database connection: {}"))
        return false;
    // SQLite gets one writer; a server gets two, and only then do the thread stores share target,
    // node and issue rows. Later code tests m_shared_rows to learn whether another thread may be
    // writing the same rows.
    const std::size_t threads = m_connection.type() == VDb::Type::Sqlite ? 1 : k_server_threads;
    if (threads > 1)
        m_threads_shared_rows = std::make_shared<SharedRows>(threads);
    // Store i and writer i belong together: shard_of yields one index for both vectors, and
    // m_thread is the same number, under which the store pins shared rows.
    for (std::size_t i = 0; i < threads; ++i) {
        auto store = std::make_unique<Db>(m_args);
        store->m_on_thread = true;
        store->m_thread = i;
        if (threads > 1) {
            store->m_handler = handler;
            store->m_shared_rows = m_threads_shared_rows;
        }
        VDb::Writer::Options options{QStringLiteral("monitoring events")};
        options.ids = QStringLiteral("request ids");
        // The bound holds for all of them together.
        options.capacity /= qsizetype(threads);
        auto writer = std::make_unique<VDb::Writer>(handler, options);
        // The hooks and the posted items keep this bare pointer. Moving the unique_ptr into the
        // vector leaves the object where it is, so the pointer holds until finalize clears the
        // stores.
        Db* thread_store = store.get();
        VDb::Writer::Hooks hooks;
        hooks.setup = [thread_store](VDb::Connection& connection) { thread_store->m_connection = connection; };
        // The prepared statements go before the connection they were prepared on.
        hooks.teardown = [thread_store] {
            thread_store->m_batch_statements.clear();
            thread_store->m_connection.reset();
            if (thread_store->m_shared_connection)
                thread_store->m_handler->remove_connection(std::move(thread_store->m_shared_connection));
        };
        // All writes that were put off until the batch's end happen in this hook, still inside the
        // batch's transaction, so they are committed or rolled back together with the rest.
        hooks.before_commit = [thread_store](VDb::Connection&) { thread_store->end_batch(); };
        hooks.rolled_back = [thread_store] { thread_store->batch_rolled_back(); };
        hooks.committed = [thread_store] { thread_store->batch_committed(); };
        writer->start(std::move(hooks));
        m_thread_stores.push_back(std::move(store));
        m_writers.push_back(std::move(writer));
    }
    return true;
}

// With two writers request 42 goes to writer 0 and request 43 to writer 1. Sending a request to
// the same writer each time is what keeps its events and its bookkeeping in order. There must be
// at least one writer, or the remainder would divide by zero; the callers make sure of that.
std::size_t Db::shard_of(qint64 request_id) const
{
    return std::size_t(request_id < 0 ? 0 : request_id) % m_writers.size();
}

// Tells whether a catch block should rethrow instead of logging. On a writer's thread a retryable
// failure has to reach the writer, which runs the batch again; a store without a writer has nobody
// to repeat the work, so there the failure is logged and ends.
bool Db::passes_on(const VDb::Exception& e) const
{
    return m_on_thread && dynamic_cast<const VDb::Retryable*>(&e);
}

// A second connection beside the batch's own, opened at first use. What is written through it does
// not belong to the batch's transaction, so a target, node or issue created here is visible to the
// other thread before the batch commits, and remains if the batch rolls back.
VDb::Connection& Db::shared_connection()
{
    if (!m_shared_connection)
        m_shared_connection = m_handler->connection(QStringLiteral("shared rows"));
    return m_shared_connection;
}

template <typename Find>
qint64 Db::find_shared(Find find, std::optional<SharedRows::Kind> pin)
{
    // Opened again, when a lost connection flagged it, before the lock: the other thread does not
    // wait for the reconnect. A lost connection passes to the storage thread, which runs the batch
    // again.
    VDb::Connection& connection = shared_connection();
    connection->open();
    // The lock covers the search and the insert that follows a miss. Without it both threads could
    // miss the same row and each create one.
    QMutexLocker lock(m_shared_rows->lock());
    const qint64 id = find(connection);
    // Pinned under the same lock as the search, so there is no moment in which the row has been
    // found but is not yet marked as in use. The pin lasts until batch_committed or
    // batch_rolled_back releases this thread's pins.
    if (pin)
        m_shared_rows->pin(m_thread, *pin, id);
    return id;
}

// Called on the outer store; the lambda runs later on the writer's thread with that thread's
// store. The result is false when there is no writer or the queue refused the item.
bool Db::post_item(std::shared_ptr<PostedEvent> item)
{
    if (m_writers.empty())
        return false;
    // Read before the lambda takes the item over, since the pointer is empty after the move.
    const qint64 request_id = qint64(item->request->request_id.value());
    const std::size_t shard = shard_of(request_id);
    // One block for the event and its follow-up: the database thread makes nothing per event but
    // the follow-up that shares it.
    const bool posted = m_writers[shard]->post(
        [store = m_thread_stores[shard].get(), item = std::move(item)](VDb::Connection&) -> VDb::Writer::Done {
            // An event whose request could not be stored is given up, because its row would refer
            // to a request that is not there.
            if (!store->store_request(*item->request))
                return {};
            item->ids = store->store_event(*item->request, item->event, item->severity);
            if (item->ids.event_id == -1 || !item->follows())
                return {};
            // This pointer aims at the ids inside the item but shares ownership of the whole item.
            // The batch can thus fill in the real ids at its end, and the item stays alive until
            // then.
            if (pending(item->ids.event_id) || pending(item->ids.issue_id))
                store->resolve_later(std::shared_ptr<EventIds>(item, &item->ids));
            // The ids are checked when the follow-up runs, not here: at this point they may still
            // be placeholders.
            return [item] {
                if (item->ids.stored())
                    item->follow();
            };
        },
        VDb::Writer::Lane::Normal, request_id);
    // Once true it stays true: if the queue refuses the first event and takes the second, the
    // request counts as taken. A request with only refused events keeps false, which
    // forget_request and post_code_trace_status rely on.
    bool& taken = m_in_flight[request_id];
    taken = taken || posted;
    // Later bookkeeping must not join an item that was queued before this event, or it would run
    // too early, for instance changing a status before the event's row exists.
    if (posted)
        seal_bookkeeping(request_id);
    return posted;
}

// Events of the job queue belong to no request, so they all go to the first writer, which keeps
// them in order among themselves.
bool Db::post_jobqueue_event(const JobQueueEvent& event, std::shared_ptr<const Rule> rule, int severity,
                             std::function<void(const EventIds&)> stored)
{
    if (m_writers.empty())
        return false;
    return m_writers.front()->post([store = m_thread_stores.front().get(), event, rule = std::move(rule), severity,
                           stored = std::move(stored)](VDb::Connection&) -> VDb::Writer::Done {
        // The ids live in a shared object, so that the values filled in at the batch's end are the
        // ones the follow-up sees.
        auto ids = std::make_shared<EventIds>(store->store_jobqueue_event(event, *rule, severity));
        if (ids->event_id == -1 || !stored)
            return {};
        store->resolve_later(ids);
        return [stored, ids] {
            if (ids->stored())
                stored(*ids);
        };
    });
}

// Sealing only takes the item out of the map of open ones. It stays in its queue and runs with the
// changes it has collected so far.
void Db::seal_bookkeeping(qint64 request_id)
{
    Db& store = *m_thread_stores[shard_of(request_id)];
    QMutexLocker lock(&store.m_bookkeeping_lock);
    store.m_open_bookkeeping.remove(request_id);
}

// Collects changes to one request in a single queued item. While an item is open and the writer
// has not reached it, a change is merged into it; otherwise a new item is made and posted. Many
// changes to a waiting request thus cost one place in the queue.
void Db::post_bookkeeping(qint64 request_id, const std::function<void(Bookkeeping&)>& change)
{
    const std::size_t shard = shard_of(request_id);
    Db* store = m_thread_stores[shard].get();
    std::shared_ptr<Bookkeeping> item;
    {
        QMutexLocker lock(&store->m_bookkeeping_lock);
        item = store->m_open_bookkeeping.value(request_id);
        // The taken flag is read and set under the same lock under which run_bookkeeping copies
        // the item. A change therefore either lands before the copy or goes into a new item, and
        // none is lost in between.
        if (item && !item->taken) {
            change(*item);
            return;
        }
        item = std::make_shared<Bookkeeping>();
        change(*item);
        store->m_open_bookkeeping.insert(request_id, item);
    }
    const bool posted = m_writers[shard]->post(
        [this, store, request_id, item](VDb::Connection&) -> VDb::Writer::Done {
            const std::shared_ptr<QList<qint64>> issues = store->run_bookkeeping(request_id, item);
            // No list means that there is nobody to tell, so no follow-up is made.
            if (!issues)
                return {};
            // The list may still be empty here and be filled by write_code_traces at the batch's
            // end, hence the shared pointer. The signal comes from the outer store, the one whose
            // subscribers were asked about when the status was posted.
            return [this, issues] {
                for (const qint64 issue_id : std::as_const(*issues))
                    emit issue_code_trace_changed(issue_id);
            };
        },
        VDb::Writer::Lane::Essential);
    // The item was entered in the map before it was posted, so a refused one has to leave it
    // again, or later changes would be merged into an item that nobody runs. The comparison spares
    // a newer item that has taken its place meanwhile.
    if (!posted) {
        QMutexLocker lock(&store->m_bookkeeping_lock);
        if (store->m_open_bookkeeping.value(request_id) == item)
            store->m_open_bookkeeping.remove(request_id);
    }
}

// Runs on the writer's thread. The item itself is not changed apart from its flag, so when the
// batch is rolled back and run again, the same changes are applied a second time to the restored
// sets.
std::shared_ptr<QList<qint64>> Db::run_bookkeeping(qint64 request_id, const std::shared_ptr<Bookkeeping>& item)
{
    Bookkeeping todo;
    {
        QMutexLocker lock(&m_bookkeeping_lock);
        item->taken = true;
        if (m_open_bookkeeping.value(request_id) == item)
            m_open_bookkeeping.remove(request_id);
        todo = *item;
    }
    // The old state must be noted before either set is touched, because batch_rolled_back restores
    // from it.
    if (todo.deleted || todo.forget)
        remember(request_id);
    // Only a request that this store knows as stored becomes a deleted one. For an unknown request
    // there is nothing to correct: its first event writes the row anyway.
    if (todo.deleted && m_stored_requests.remove(request_id))
        m_deleted_requests.insert(request_id);
    // Comes after the deletion, so an item that carries both changes ends with the request in
    // neither set.
    if (todo.forget) {
        m_stored_requests.remove(request_id);
        m_deleted_requests.remove(request_id);
    }
    return todo.status != 0 ? code_trace_status(request_id, todo.status, todo.notify) : nullptr;
}

qint64 Db::dropped() const
{
    qint64 dropped = 0;
    for (const auto& writer : m_writers)
        dropped += writer->dropped();
    return dropped;
}

qsizetype Db::backlog() const
{
    qsizetype backlog = 0;
    for (const auto& writer : m_writers)
        backlog += writer->backlog();
    return backlog;
}

void Db::flush()
{
    for (const auto& writer : m_writers)
        writer->flush();
}

// Code tracing is optional: without the interface the start still succeeds, and events simply keep
// the status they were stored with.
bool Db::postInit(VornPHPX::IApplication* app)
{
    QObject* object = app->getInterface("ICodeTracing");
    auto* tracing = object ? qobject_cast<VornPHPX::ICodeTracing*>(object) : nullptr;
    if (!tracing) {
        VLOG(VLogger::Info, "No ICodeTracing interface");
        return true;
    }
    // The slots belong to the outer store, which forwards each status to the writer of the
    // request; the thread stores are not connected to these signals.
    connect(tracing, &VornPHPX::ICodeTracing::dump_file_stored, this, &Db::code_trace_stored);
    connect(tracing, &VornPHPX::ICodeTracing::dump_file_processed, this, &Db::code_trace_processed);
    connect(tracing, &VornPHPX::ICodeTracing::dump_file_deleted, this, &Db::code_trace_deleted);
    VLOG(VLogger::Notice, "Monitoring Event Queue connected to the Code Tracing events");
    return true;
}

void Db::preFinalize(VornPHPX::IApplication* app)
{
    QObject* object = app->getInterface("ICodeTracing");
    auto* tracing = object ? qobject_cast<VornPHPX::ICodeTracing*>(object) : nullptr;
    if (!tracing)
        return;
    disconnect(tracing, &VornPHPX::ICodeTracing::dump_file_stored, this, &Db::code_trace_stored);
    disconnect(tracing, &VornPHPX::ICodeTracing::dump_file_processed, this, &Db::code_trace_processed);
    disconnect(tracing, &VornPHPX::ICodeTracing::dump_file_deleted, this, &Db::code_trace_deleted);
    VLOG(VLogger::Info, "Monitoring Event Queue unsubscribed from Code Tracing events");
}

// Also run by the destructor. After an earlier call the vectors are empty and nothing more
// happens, and the same holds for a thread store, which has no writers of its own.
void Db::finalize()
{
    // Each writer is told to begin stopping before the first stop() call, so that they wind down
    // side by side and not one after the other.
    for (const auto& writer : m_writers)
        writer->begin_stop();
    for (const auto& writer : m_writers)
        writer->stop();
    // The writers go before the stores, since their hooks and queued items hold bare pointers to
    // them.
    m_writers.clear();
    m_thread_stores.clear();
    m_in_flight.clear();
    m_connection.reset();
}

// Rounds to the nearest microsecond: 1499 nanoseconds give 1, 1500 give 2. With 999999500
// nanoseconds the fraction becomes 1000000, and the addition carries it into the next second.
qint64 Db::to_usec(const VTime::Timestamp& time)
{
    const qint64 rounding = time.nsec % 1000 > 499 ? 1 : 0;
    return saturated_usec(time.sec, qint64(time.nsec / 1000) + rounding);
}

// Cuts off instead of rounding, so 1999 nanoseconds give 1.
qint64 Db::duration_usec(const VTime::Duration& duration)
{
    return saturated_usec(duration.sec, qint64(duration.nsec / 1000));
}

// Events with equal keys are counted under one issue while its window is open. Issues already in
// the database are found by this key, so changing the order, the integer widths or the set of
// fields makes running issues unfindable and opens new ones beside them.
QString Db::aggregation_key(const Request& request, const orrery::data::monitor::Event& event, int severity)
{
    // A custom event has no key, which store_issue takes to mean that every such event opens an
    // issue of its own.
    if (event->type == EventData::CustomEventType)
        return QString();
    KeyWriter writer;
    QDataStream& s = writer.stream();
    s << qint32(event->type) << event->name << qint32(severity) << request.url << request.method;
    if (event->function) {
        s << event->function->function_name;
        if (const auto& location = event->function->location)
            s << location->file_name << qint32(location->line_start);
    }
    // The place of the error goes into the key beside its type, so the same kind of error on
    // another line is another issue. The message is left out: errors that differ only in their
    // text are counted together.
    if (event->type == EventData::PhpErrorType) {
        if (const auto* error = std::get_if<EventData::PhpError>(&event->details)) {
            s << qint32(error->error_type);
            if (error->location)
                s << error->location->file_name << qint32(error->location->line_start);
        }
    }
    return writer.key();
}

// The job and its queue are not part of the key by themselves; only what the event carries as
// agg_data can tell two events of the same rule and severity apart.
QString Db::jobqueue_aggregation_key(const JobQueueEvent& event, const Rule& rule, int severity)
{
    KeyWriter writer;
    QDataStream& s = writer.stream();
    s << qint32(rule.type()) << rule.name() << qint32(severity);
    if (event->agg_data)
        s << *event->agg_data;
    return writer.key();
}

// Looks first in the batch's own map, then in the table, and adds the row if both miss. The map is
// emptied at the end of the batch and on rollback, so an id from a rolled-back insert is not
// handed out again.
qint64 Db::get_or_store_target(const QString& url)
{
    const bool batch = m_connection->in_batch();
    if (batch) {
        if (const auto it = m_batch.targets.constFind(url); it != m_batch.targets.cend())
            return it.value();
    }
    const auto find = [&url](const VDb::Connection& connection) {
        // The search goes by the digest of the URL, and the same digest is stored with a new row.
        // Both must be made the same way, or existing targets would no longer be found.
        const QString hash = md5_hex(url.toUtf8());
        {
            VDb::Prepared query(connection, "get-target-id-for-hash");
            query.bind(0, hash).exec();
            // One digest may stand for several URLs.
            while (query.next()) {
                if (query.value(1).toString() == url)
                    return query.value(0).toLongLong();
            }
        }
        VDb::Prepared store(connection, "store-target");
        store.bind(0, hash).bind(1, text(url)).exec();
        return store.last_insert_id();
    };
    // With two writers the row is found or made on the shared connection and pinned for the batch;
    // with one writer the batch's own connection does.
    const qint64 id = m_shared_rows ? find_shared(find, SharedRows::Kind::Target) : find(m_connection);
    if (batch)
        m_batch.targets.insert(url, id);
    return id;
}

// The same steps as for a target, except that the name is searched for directly, without a digest.
qint64 Db::get_or_store_node(const QString& name)
{
    const bool batch = m_connection->in_batch();
    if (batch) {
        if (const auto it = m_batch.nodes.constFind(name); it != m_batch.nodes.cend())
            return it.value();
    }
    const auto find = [&name](const VDb::Connection& connection) {
        {
            VDb::Prepared query(connection, "get-node-id-for-name");
            query.bind(0, text(name)).exec();
            if (query.next())
                return query.value(0).toLongLong();
        }
        VDb::Prepared store(connection, "store-node");
        store.bind(0, text(name)).exec();
        return store.last_insert_id();
    };
    const qint64 id = m_shared_rows ? find_shared(find, SharedRows::Kind::Node) : find(m_connection);
    if (batch)
        m_batch.nodes.insert(name, id);
    return id;
}

// Runs in the writer's hook before the commit. An exception that leaves it makes the whole batch
// fail, including items that had finished without an error.
void Db::end_batch()
{
    try {
        // The first call stops short of the events, so requests, superglobals and new issues go
        // in, then the counts, and the second call writes the events and what refers to them.
        if (m_shared_rows && m_connection.type() == VDb::Type::Mysql) {
            // On MariaDB each event's row holds a shared lock on its issue until the commit, which
            // another thread's update of the issue would wait for while holding its own: the counts
            // go first, and hold their issues until the commit. The rows that refer to no issue go
            // before them, so that the issues are held no longer than needed.
            write_rows("store-event");
            write_issue_counts();
            write_rows();
        } else {
            // Their ids are in place now: an issue shared by threads is never one of the batch's own rows.
            write_rows();
            write_issue_counts();
        }
        // Comes last because the update finds events by their request, and those stored in this
        // same batch must already be in the table.
        write_code_traces();
    } catch (const VDb::Exception& e) {
        // The writer tells the batch's failure; this line names the requests whose events go with it
        // (one, once the batch goes again item by item).
        if (!passes_on(e) && !m_batch.event_requests.isEmpty())
            VLOG(VLogger::Error, "Failed to store the monitoring events of the requests with IDs {}: {}",
                 ids_text(m_batch.event_requests), e.what());
        throw;
    }
    // Reached only on success; after a failure batch_rolled_back does the clearing. Follow-ups
    // keep their own pointers to the ids and issue lists, so emptying the batch takes nothing from
    // them.
    m_batch = {};
}

// With the commit the changed request sets are fact, so the notes for undoing them are dropped.
void Db::batch_committed()
{
    m_batch_statements.clear();
    m_before_batch.clear();
    // Its rows refer to the shared rows it found, which the cleanup now sees in use.
    if (m_shared_rows) {
        QMutexLocker lock(m_shared_rows->lock());
        m_shared_rows->release(m_thread);
    }
}

// Writes the counts gathered by store_issue, both of the issues still open in the batch and of
// those whose window closed during it. An issue created in the batch and met once is unchanged and
// needs no update, because its row was inserted with a count of 1.
void Db::write_issue_counts()
{
    std::vector<IssueCount> counts = std::move(m_batch.retired);
    for (const IssueCount& issue : std::as_const(m_batch.issues)) {
        if (issue.changed)
            counts.push_back(issue);
    }
    // Ascending order makes both threads lock their issues in the same order, so neither can hold
    // one that the other needs while waiting for the other's. It also puts entries of the same
    // issue next to each other for the merge.
    std::sort(counts.begin(), counts.end(), [](const IssueCount& a, const IssueCount& b) { return a.id < b.id; });
    // An issue whose window closed and opened again within the batch: one addition for both.
    std::vector<IssueCount> merged;
    // Entries of issue 7 with counts 3 and 2 become one addition of 5, with the later of the two
    // times. Summing fits because retired entries exist only with shared rows, where a count is
    // this batch's share and not a total.
    for (const IssueCount& issue : counts) {
        if (!merged.empty() && merged.back().id == issue.id) {
            merged.back().count += issue.count;
            merged.back().last_usec = std::max(merged.back().last_usec, issue.last_usec);
        } else {
            merged.push_back(issue);
        }
    }
    for (const IssueCount& issue : merged)
        write_issue_count(issue);
}

// Notes the newest code trace of each affected issue, updates the statuses, and looks again;
// issues whose answer differs are reported. The first look must precede every update, or there
// would be no difference to see.
void Db::write_code_traces()
{
    if (m_batch.code_traces.isEmpty())
        return;
    // The requests of each status, ascending, and those whose issues' subscribers want to know.
    QMap<int, QVariantList> by_status;
    QVariantList notified;
    for (auto it = m_batch.code_traces.cbegin(); it != m_batch.code_traces.cend(); ++it) {
        by_status[it->status].append(it.key());
        if (it->notify)
            notified.append(it.key());
    }
    // Each statement names many requests: the batch's end holds its issues no longer than needed.
    const auto for_requests = [this](const char* statement, const QVariantList& ids, const auto& bind, const auto& read) {
        // 2500 ids are sent as three statements of 1000, 1000 and 500. An empty list sends none.
        for (qsizetype first = 0; first < ids.size(); first += k_requests_per_statement) {
            const QVariantList part = ids.mid(first, k_requests_per_statement);
            VDb::Query query(m_connection);
            query.prepare_named_query(statement, {{QStringLiteral("{requests}"),
                                                   VDb::Query::list_placeholders(QStringLiteral(":request_ids"), part.size())}});
            query.bind(QStringLiteral(":request_ids..."), part);
            bind(query);
            query.exec();
            read(query);
        }
    };
    // The issues of the requests' events, each with its newest stored or processed code trace.
    QList<std::pair<qint64, qint64>> before;
    for_requests("get-issue-ids-for-requests", notified, [](VDb::Query&) {}, [&](VDb::Query& query) {
        while (query.next()) {
            const qint64 issue_id = query.value(0).toLongLong();
            // Several requests may have events in one issue, and later parts of the list may name
            // it again; it is kept once, so that it is reported once.
            if (std::none_of(before.cbegin(), before.cend(), [issue_id](const auto& seen) { return seen.first == issue_id; }))
                before.append({issue_id, 0});
        }
    });
    for (auto& [issue_id, last] : before)
        last = last_code_trace_id(m_connection, issue_id);
    for (auto it = by_status.cbegin(); it != by_status.cend(); ++it) {
        try {
            for_requests(
                "update-codetrace-status-of-requests", it.value(),
                [status = it.key()](VDb::Query& query) { query.bind(QStringLiteral(":status"), status); },
                [](VDb::Query&) {});
        } catch (const VDb::Exception& e) {
            if (!passes_on(e))
                VLOG(VLogger::Error, "Failed to update the code trace status of the requests with IDs {} to {}: {}",
                     it.value().front().toLongLong(), it.value().back().toLongLong(), e.what());
            throw;
        }
    }
    for (const auto& [issue_id, last] : std::as_const(before)) {
        // The list is the one that code_trace_status handed to a follow-up, which emits the signal
        // for each entry. It exists whenever a status in the batch asked for notification.
        if (last_code_trace_id(m_connection, issue_id) != last && m_batch.changed_issues)
            m_batch.changed_issues->append(issue_id);
    }
}

// Returns the list of issues to report, or null if this item has none to report. Outside a
// server's batch the update runs at once and the list is final; inside one the status is only
// noted, and the list is filled at the batch's end.
std::shared_ptr<QList<qint64>> Db::code_trace_status(qint64 request_id, int status, bool notify)
{
    if (!deferring()) {
        auto issues = std::make_shared<QList<qint64>>(update_code_trace_status(uint(request_id), status, notify));
        return issues->isEmpty() ? nullptr : issues;
    }
    // With the batch's other writes at its end, in the order of the request ids.
    CodeTrace& code_trace = m_batch.code_traces[request_id];
    // Of several statuses for a request in one batch the last one wins, while a wish to notify,
    // once made, stays.
    code_trace.status = status;
    code_trace.notify = code_trace.notify || notify;
    // The first notifying item of the batch gets the list, which will hold the issues of all of
    // them. Later items get null, or the same issues would be reported several times.
    if (!notify || m_batch.changed_issues)
        return nullptr;
    m_batch.changed_issues = std::make_shared<QList<qint64>>();
    return m_batch.changed_issues;
}

// True only while a server's batch is open; that is when rows, counts and statuses may wait for
// end_batch. On SQLite this is false even inside a batch.
bool Db::deferring() const
{
    return m_connection.type() != VDb::Type::Sqlite && m_connection->in_batch();
}

// Inside a server's batch the row is kept and, if an id is wanted, its index is returned as a
// placeholder: the third row of a statement gives -1002. Outside a batch there is no end to wait
// for, so the row is written now.
qint64 Db::hold(const char* statement, QVariantList values, bool id)
{
    if (deferring()) {
        std::vector<QVariantList>& rows = m_batch.rows[QByteArray(statement)].values;
        // Relies on the request id being the first value of this statement. request_row_exists
        // needs it to see rows that are not yet in the table.
        if (qstrcmp(statement, "store-request") == 0)
            m_batch.requests.insert(values.front().toLongLong());
        rows.push_back(std::move(values));
        return id ? k_pending - qint64(rows.size() - 1) : 0;
    }
    VDb::Prepared query(m_connection, statement);
    run(query, values);
    return id ? query.last_insert_id() : 0;
}

// Undoes the placeholder: -1002 becomes index 2 and yields that row's real id. Real ids, and -1,
// pass through unchanged. A placeholder whose row has not been written with ids throws, which
// fails the batch instead of storing a wrong reference.
qint64 Db::resolved(qint64 id, const char* statement) const
{
    if (!pending(id))
        return id;
    const auto rows = m_batch.rows.constFind(QByteArray(statement));
    const std::size_t index = std::size_t(k_pending - id);
    if (rows == m_batch.rows.cend() || index >= rows->ids.size())
        throw VDb::Exception(QStringLiteral("No id for row %1 of %2").arg(index).arg(QLatin1String(statement)));
    return rows->ids[index];
}

// Given a statement name, writes the tables above it and returns early, keeping rows and ids,
// because the later tables still need them. The next call passes over what is marked as written
// and finishes the rest.
void Db::write_rows(const char* before)
{
    if (m_batch.rows.isEmpty())
        return;
    for (const DeferredTable& table : k_deferred) {
        if (before && qstrcmp(table.statement, before) == 0)
            return;
        const auto it = m_batch.rows.find(QByteArray(table.statement));
        if (it == m_batch.rows.end() || it->values.empty() || it->written)
            continue;
        if (table.parent) {
            // The parents stand higher in k_deferred and so have their ids by now.
            for (QVariantList& row : it->values)
                row[table.parent_at] = resolved(row[table.parent_at].toLongLong(), table.parent);
        }
        it->ids = VDb::insert_rows(m_connection, table.statement, it->values, table.ids);
        it->written = true;
    }
    for (IssueCount& issue : m_batch.issues)
        issue.id = resolved(issue.id, "store-issue");
    // The callers' ids are replaced in place, so that follow-ups read real row numbers.
    for (const std::shared_ptr<EventIds>& ids : m_batch.waiting) {
        ids->event_id = resolved(ids->event_id, "store-event");
        ids->issue_id = resolved(ids->issue_id, "store-issue");
    }
    m_batch.waiting.clear();
    // Cleared last, since every resolved() call above reads the ids kept with the rows.
    m_batch.rows.clear();
    m_batch.requests.clear();
}

// Ids that are already real need no entry, so on SQLite nothing is ever put on this list.
void Db::resolve_later(const std::shared_ptr<EventIds>& ids)
{
    if (pending(ids->event_id) || pending(ids->issue_id))
        m_batch.waiting.push_back(ids);
}

void Db::batch_rolled_back()
{
    m_batch_statements.clear();
    m_batch = {};
    // The requests are as they were before the batch; the batch runs again and changes them again.
    for (auto it = m_before_batch.cbegin(); it != m_before_batch.cend(); ++it) {
        // Taken out of both sets first, then put back where it was; a request that was unknown
        // before the batch thus ends in neither.
        m_stored_requests.remove(it.key());
        m_deleted_requests.remove(it.key());
        if (it.value() == Known::Stored)
            m_stored_requests.insert(it.key());
        else if (it.value() == Known::Deleted)
            m_deleted_requests.insert(it.key());
    }
    m_before_batch.clear();
    // The thread's connection lost its server: the connection for shared rows, on the same server,
    // most likely did too. It is opened again at its next use, before the lock, rather than found
    // lost under the lock, which the other thread would wait for.
    if (m_shared_connection && m_connection && !m_connection->database().isOpen())
        m_shared_connection->close();
    // The shared rows it found are still there, but no row of the batch refers to them any more.
    if (m_shared_rows) {
        QMutexLocker lock(m_shared_rows->lock());
        m_shared_rows->release(m_thread);
    }
}

// The meaning of the count depends on the mode. With shared rows it is what this batch adds, and
// the database does the sum; with one writer it is the new total, which overwrites the old one.
// The two statements also take their first two values in opposite order.
void Db::write_issue_count(const IssueCount& issue)
{
    if (m_shared_rows) {
        // Other threads count the same issue: this batch adds its own.
        VDb::Prepared update(m_connection, "add-issue-time-and-count");
        update.bind(0, issue.count).bind(1, issue.last_usec).bind(2, issue.id).exec();
        return;
    }
    VDb::Prepared update(m_connection, "update-issue-time-and-count");
    update.bind(0, issue.last_usec).bind(1, issue.count).bind(2, issue.id).exec();
}

// Makes sure the request's row exists before an event refers to it. The first event of a request
// writes the row and the superglobals; later ones return at the first test. False means that the
// event must be dropped.
bool Db::store_request(const Request& request)
{
    const qint64 id = request.request_id.value();
    if (m_stored_requests.contains(id))
        return true;
    const QVariant traceparent = request.trace_context && request.trace_context->valid
                                     ? QVariant(QString::fromStdString(request.trace_context->to_traceparent()))
                                     : QVariant();
    try {
        VDb::Connection::Unit transaction(m_connection);
        // A row that may have been deleted is looked for before it is written again.
        if (!m_deleted_requests.contains(id) || !request_row_exists(id)) {
            const qint64 target_id = get_or_store_target(request.url);
            const qint64 node_id = get_or_store_node(request.node_name);
            insert("store-request", false, id, request.php_major_version, request.php_minor_version, request.php_release,
                   to_usec(request.time), request.method, target_id, node_id, request.pid, traceparent);
            store_superglobals(request);
        }
        transaction.commit();
    } catch (const VDb::Exception& e) {
        if (passes_on(e))
            throw;
        VLOG(VLogger::Error, "Failed to store request with ID {}: {}; its event is not stored", id, e.what());
        return false;
    }
    // The sets change only after the commit call has succeeded, so a failed attempt leaves the
    // request unknown and its next event tries again. The note of the old state comes first.
    remember(id);
    m_deleted_requests.remove(id);
    m_stored_requests.insert(id);
    return true;
}

// Notes the state of a request before the batch's first change to it. Later changes in the same
// batch must not overwrite the note, or a rollback would restore a state from the middle of the
// batch.
void Db::remember(qint64 request_id)
{
    // Without a writer nothing rolls back under the store.
    if (!m_on_thread || m_before_batch.contains(request_id))
        return;
    m_before_batch.insert(request_id, m_stored_requests.contains(request_id)    ? Known::Stored
                                      : m_deleted_requests.contains(request_id) ? Known::Deleted
                                                                                : Known::Nothing);
}

// Called on the outer store when no more events of the request are expected there. Its own sets
// are cleared directly; those of the thread store belong to the writer's thread and are changed
// through the queue, behind the request's events.
void Db::forget_request(orrery::data::php::RequestId id)
{
    const qint64 request_id = qint64(id.value());
    m_stored_requests.remove(request_id);
    m_deleted_requests.remove(request_id);
    const auto it = m_in_flight.constFind(request_id);
    // No event of the request was posted: its database thread never heard of it.
    if (it == m_in_flight.cend())
        return;
    const bool taken = it.value();
    m_in_flight.erase(it);
    if (taken) {
        post_bookkeeping(request_id, [](Bookkeeping& item) { item.forget = true; });
        return;
    }
    // The queue refused every event of the request: no row has it, and a later code trace of it
    // has nothing to change. The newest few such requests are kept for that.
    constexpr std::size_t k_refused_kept = 65536;
    m_refused.insert(request_id);
    m_refused_order.push_back(request_id);
    // The set answers the lookups, the queue remembers the order: with the 65537th entry the
    // oldest leaves both, so the memory used stays bounded.
    if (m_refused_order.size() > k_refused_kept) {
        m_refused.remove(m_refused_order.front());
        m_refused_order.pop_front();
    }
}

// The note makes store_request look for the row before writing it again, should another event of
// the request arrive after the deletion.
void Db::request_deleted(uint request_id)
{
    if (m_stored_requests.remove(request_id))
        m_deleted_requests.insert(request_id);
    // Only a request in flight whose events the thread took can be written by it again.
    if (m_in_flight.value(request_id))
        post_bookkeeping(request_id, [](Bookkeeping& item) { item.deleted = true; });
}

// True for a row in the table as well as for one that is still held in the batch; without the
// first test a held request would be written twice.
bool Db::request_row_exists(qint64 id)
{
    // Held for the batch's end: no row is written before it.
    if (m_batch.requests.contains(id))
        return true;
    VDb::Query query(m_connection);
    query.prepare_named_query("get-request-data").bind(QStringLiteral(":request_id"), id).exec();
    return query.next();
}

void Db::store_superglobals(const Request& request)
{
    const qint64 request_id = qint64(request.request_id.value());
    // Takes the superglobals as arrays where the request can give them that way, and otherwise as
    // the table below. Both ways write the same two statements, so a change to the columns has to
    // be made in both.
    if (request.superglobal_arrays(m_superglobal_arrays, m_names)) {
        for (const Request::SuperglobalArray& global : m_superglobal_arrays) {
            const qint64 superglobal_id = insert("store-superglobal", true, request_id, Utf8{global.name});
            for (const auto& [key, value] : *global.variables) {
                // The key is read as a string below, which would throw for another kind, so
                // entries with other keys are left out.
                if (key.isNull() || key.kind() != VValData::KindString)
                    continue;
                const ValueColumns c = keep_negative_zero(columns_of(value));
                insert("store-superglobal-value", false, superglobal_id, utf8(std::get<std::string>(key->value)),
                       c.boolean, c.string, c.integer, c.number, c.json);
            }
        }
        return;
    }
    const Request::SuperglobalTable superglobals = request.superglobal_table();
    for (auto global = superglobals.cbegin(); global != superglobals.cend(); ++global) {
        const qint64 superglobal_id =
            insert("store-superglobal", true, request_id, text(global.key()));
        for (auto variable = global->cbegin(); variable != global->cend(); ++variable) {
            const ValueColumns c = keep_negative_zero(columns_of(variable.value()));
            insert("store-superglobal-value", false, superglobal_id, text(variable.key()), c.boolean, c.string,
                   c.integer, c.number, c.json);
        }
    }
}

// Finds the issue an event counts under, or opens one, and returns its id. It looks in the batch,
// then in the database, and inserts a row if neither has an issue with this key whose last event
// lies within the window. An empty key skips the search.
qint64 Db::store_issue(const QString& key, const QString& rule_name, int event_type, int severity, qint64 time_usec)
{
    const bool batch = m_connection->in_batch();
    if (!key.isEmpty()) {
        // The lifetime is in seconds, the times in microseconds. With a lifetime of 3600 an event
        // at second 10000 gives a window from 6400000000, so an issue last seen at second 6400
        // still takes it and an older one does not.
        const qint64 window = saturated_add(time_usec, -qint64(m_args->aggregate_ttl) * 1000000);
        // Within a batch the issue's count and last time are kept here and written once, before the
        // commit; the database would answer from the same values.
        if (batch) {
            if (const auto it = m_batch.issues.find(key); it != m_batch.issues.end()) {
                if (it->last_usec >= window) {
                    ++it->count;
                    it->last_usec = time_usec;
                    it->changed = true;
                    return it->id;
                }
                // Its window closed: what the batch counted goes with the batch's other counts, or,
                // with one thread, at once.
                if (it->changed && m_shared_rows)
                    m_batch.retired.push_back(*it);
                else if (it->changed)
                    write_issue_count(*it);
                // After this the search goes on in the database. With shared rows it may find the
                // issue open after all, because the other thread has counted a newer event.
                m_batch.issues.erase(it);
            }
        }
        if (m_shared_rows) {
            // No pin is asked for here. The lock still covers search and insert, so both threads
            // agree on one issue per key and window.
            const qint64 id = find_shared([&](const VDb::Connection& connection) {
                VDb::Prepared query(connection, "get-issue-id-and-cnt-for-agg-key");
                query.bind(0, key).bind(1, window).exec();
                if (query.next())
                    return query.value(0).toLongLong();
                // Opened empty: the batch that stores the event counts it, like every later one.
                VDb::Prepared store(connection, "store-issue");
                run(store, {key, text(rule_name), event_type, severity, time_usec, 0});
                return store.last_insert_id();
            });
            // The count of 1 is this batch's share alone, whether the row was found or just opened
            // with 0. It is marked as changed, since without the addition this event would not be
            // counted.
            const IssueCount issue{id, 1, time_usec, true};
            if (batch)
                m_batch.issues.insert(key, issue);
            else
                write_issue_count(issue);
            return id;
        }
        VDb::Prepared query(m_connection, "get-issue-id-and-cnt-for-agg-key");
        query.bind(0, key).bind(1, window).exec();
        if (query.next()) {
            // Here the count is the new total. A row with 4 events is taken in as 5, the batch's
            // next event makes it 6, and 6 is written once at the end.
            const IssueCount issue{query.value(0).toLongLong(), query.value(1).toLongLong() + 1, time_usec, true};
            if (batch)
                m_batch.issues.insert(key, issue);
            else
                write_issue_count(issue);
            return issue.id;
        }
    }
    // The new row already counts its first event, so the batch's entry starts with 1 and
    // unchanged. Without a key the column is null, and the issue is not remembered for later
    // events.
    const qint64 id =
        insert("store-issue", true, nonempty_or_null(key), text(rule_name), event_type, severity, time_usec, 1);
    if (batch && !key.isEmpty())
        m_batch.issues.insert(key, IssueCount{id, 1, time_usec, false});
    return id;
}

qint64 Db::store_event_row(std::optional<qint64> request_id, qint64 issue_id, qint64 time_usec, int codetrace_status)
{
    return insert("store-event", true, request_id, issue_id, time_usec, codetrace_status);
}

// Stores the issue, the event and its details as one unit and returns their ids, which may be
// placeholders. Expects that store_request has succeeded for the same request.
EventIds Db::store_event(const Request& request, const orrery::data::monitor::Event& event, int severity)
{
    const qint64 time_usec = to_usec(request.time);
    try {
        VDb::Connection::Unit transaction(m_connection);
        // Kept so that end_batch can name the requests whose events are lost if the held rows
        // fail.
        if (deferring())
            m_batch.event_requests.insert(qint64(request.request_id.value()));
        const QString key = m_args->aggregate_events ? aggregation_key(request, event, severity) : QString();
        EventIds ids;
        ids.issue_id = store_issue(key, event->name, event->type, severity, time_usec);
        // A trace that comes with the event starts as announced; code_trace_stored,
        // code_trace_processed and code_trace_deleted later change the status by the request's id.
        ids.event_id = store_event_row(qint64(request.request_id.value()), ids.issue_id, time_usec,
                                       event->codetrace ? CodeTraceAnnounced : CodeTraceNone);
        if (event->stack_trace && !event->stack_trace->isEmpty())
            store_stacktrace(ids.event_id, *event->stack_trace);
        if (event->function)
            store_functions(ids.event_id, *event->function);

        // At most one branch applies, as the details hold one alternative. A duration that is not
        // normalized and a memory usage of 0 leave the event without a data row.
        if (const auto* slow = std::get_if<EventData::SlowFunctionExec>(&event->details)) {
            if (slow->duration.isNormalized())
                store_event_int_data(ids.event_id, duration_usec(slow->duration));
        } else if (const auto* request_slow = std::get_if<EventData::SlowRequest>(&event->details)) {
            if (request_slow->duration.isNormalized())
                store_event_int_data(ids.event_id, duration_usec(request_slow->duration));
        } else if (const auto* memory = std::get_if<EventData::HighMemoryUsage>(&event->details)) {
            if (memory->memory_usage != 0)
                store_event_int_data(ids.event_id, memory->memory_usage);
        } else if (const auto* error = std::get_if<EventData::PhpError>(&event->details)) {
            store_php_error(ids.event_id, *error);
        } else if (const auto* custom = std::get_if<EventData::CustomEvent>(&event->details)) {
            store_custom_event(ids.event_id, *custom);
        }
        transaction.commit();
        return ids;
    } catch (const VDb::Exception& e) {
        if (passes_on(e))
            throw;
        VLOG(VLogger::Error, "Failed to store monitoring event: {}", e.what());
        return {};
    }
}

void Db::store_stacktrace(qint64 event_id, const orrery::data::php::StackTrace& frames)
{
    for (const orrery::data::php::Function& frame : frames)
        insert("store-stacktrace-frame", false, event_id, frame.frame_id, frame.function_name, file_of(frame.location),
               line_of(frame.location));
}

// The arguments refer to the function's row, so it is inserted first even if there are none.
void Db::store_functions(qint64 event_id, const orrery::data::php::Function& function)
{
    const qint64 function_id = insert("store-function", true, event_id, text(function.function_name),
                                      file_of(function.location), line_of(function.location));

    if (function.function_args.isNull())
        return;
    // Argument names are not kept.
    for (const auto& [key, value] : function.function_args) {
        // Such an argument gets no row at all, so the stored rows may be fewer than the call's
        // arguments.
        if (value.isNull() || value.kind() == VValData::KindUndefined)
            continue;
        const ValueColumns c = columns_of(value);
        insert("store-function-arg", false, function_id, c.string, c.boolean, c.integer, c.number, c.json);
    }
}

void Db::store_php_error(qint64 event_id, const EventData::PhpError& error)
{
    insert("store-php-error", false, event_id, error.error_type, text(error.error_type_str), file_of(error.location),
           line_of(error.location), error.message);
}

void Db::store_custom_event(qint64 event_id, const EventData::CustomEvent& custom)
{
    const ValueColumns c = columns_of(custom.user_data);
    insert("store-custom-event", false, event_id, nonempty_or_null(custom.type), nonempty_or_null(custom.text), c.string,
           c.boolean, c.integer, c.number, c.json);
}

void Db::store_event_int_data(qint64 event_id, qint64 value)
{
    insert("store-event-int-data", false, event_id, value);
}

void Db::store_event_double_data(qint64 event_id, double value)
{
    insert("store-event-double-data", false, event_id, value);
}

// The counterpart of store_event for the job queue: no request row is needed, and the issue's key
// comes from the rule.
EventIds Db::store_jobqueue_event(const JobQueueEvent& event, const Rule& rule, int severity)
{
    const qint64 time_usec = to_usec(event->time);
    try {
        VDb::Connection::Unit transaction(m_connection);
        const QString key = m_args->aggregate_events ? jobqueue_aggregation_key(event, rule, severity) : QString();
        EventIds ids;
        ids.issue_id = store_issue(key, rule.name(), rule.type(), severity, time_usec);
        // No request: SQLite's column takes -1, the servers' foreign key wants null.
        const std::optional<qint64> no_request =
            m_connection.type() == VDb::Type::Sqlite ? std::optional<qint64>(-1) : std::nullopt;
        ids.event_id = store_event_row(no_request, ids.issue_id, time_usec, CodeTraceNone);
        store_jobqueue_event_data(ids.event_id, event);
        // The delay is kept in seconds as a double: 2 seconds and 500000000 nanoseconds become
        // 2.5. Without a delay there is no such row.
        if (const auto& delay = event->exec_delay)
            store_event_double_data(ids.event_id, double(delay->sec) + double(delay->nsec) / 1e9);
        transaction.commit();
        return ids;
    } catch (const VDb::Exception& e) {
        if (passes_on(e))
            throw;
        VLOG(VLogger::Error, "Failed to store monitoring event: {}", e.what());
        return {};
    }
}

void Db::store_jobqueue_event_data(qint64 event_id, const JobQueueEvent& event)
{
    const qint64 target_id = get_or_store_target(event->target);
    // An undefined status is stored as null, not as its number.
    insert("store-jobqueue-event", false, event_id, qint64(event->task_id), qint64(event->job_id),
           qint64(event->queue_id), text(event->queue_name), int(event->job_type), target_id, or_null(event->job_name),
           event->status != JQ::Job::Undefined ? QVariant(int(event->status)) : QVariant(), or_null(event->reason));
}

void Db::code_trace_stored(uint rqst_id)
{
    post_code_trace_status(rqst_id, CodeTraceStored);
}

void Db::code_trace_processed(uint rqst_id)
{
    post_code_trace_status(rqst_id, CodeTraceProcessed);
}

void Db::code_trace_deleted(uint rqst_id)
{
    post_code_trace_status(rqst_id, CodeTraceNone);
}

// Passes a status on to the writer of the request, or updates the database at once when there are
// no writers.
void Db::post_code_trace_status(uint request_id, int status)
{
    // Finding the changed issues takes extra queries per status, so it is done only if somebody is
    // connected to the signal.
    const bool notify = isSignalConnected(QMetaMethod::fromSignal(&Db::issue_code_trace_changed));
    if (m_writers.empty()) {
        for (const qint64 issue_id : update_code_trace_status(request_id, status, notify))
            emit issue_code_trace_changed(issue_id);
        return;
    }
    // A request whose every event the queue refused has no row to change (an outage must not fill
    // the queue with such statuses).
    const auto in_flight = m_in_flight.constFind(request_id);
    // A request that is in neither collection is not held back: its events may have been stored
    // long ago, and the update finds them by the request's id.
    if ((in_flight != m_in_flight.cend() && !in_flight.value()) || m_refused.contains(request_id))
        return;
    // In order with the events of the request that are still on their way to the database.
    post_bookkeeping(request_id, [status, notify](Bookkeeping& item) {
        // If the trace is stored and processed before the writer gets to the item, the two calls
        // merge and only the processed status is written.
        item.status = status;
        item.notify = item.notify || notify;
    });
}

// The update for databases and moments where nothing is deferred. It returns the issues whose
// newest code trace changed, and an empty list if nobody wants to know or the update failed.
QList<qint64> Db::update_code_trace_status(uint request_id, int status, bool notify)
{
    QList<qint64> changed;
    try {
        VDb::Connection::Unit unit(m_connection);
        // The issues of the request's events, each with its newest stored or processed code trace.
        QList<std::pair<qint64, qint64>> before;
        if (notify) {
            for (const qint64 issue_id : issues_of_request(request_id))
                before.append({issue_id, last_code_trace_id(m_connection, issue_id)});
        }
        VDb::Prepared update(m_connection, "update-event-codetrace-status");
        update.bind(0, status).bind(1, qint64(request_id)).exec();
        // Read on the same connection within the unit, so the second look already sees the update
        // above.
        for (const auto& [issue_id, last] : std::as_const(before)) {
            if (last_code_trace_id(m_connection, issue_id) != last)
                changed.append(issue_id);
        }
        unit.commit();
    } catch (const VDb::Exception& e) {
        if (passes_on(e))
            throw;
        VLOG(VLogger::Error, "Failed to update the code trace status of the request with ID {}: {}", request_id,
             e.what());
        return {};
    }
    return changed;
}

QList<qint64> Db::issues_of_request(qint64 request_id)
{
    VDb::Query query(m_connection);
    query.prepare_named_query("get-issue-ids-for-request").bind(QStringLiteral(":request_id"), request_id).exec();
    QList<qint64> issues;
    while (query.next()) {
        const qint64 issue_id = query.value(0).toLongLong();
        // Several events of the request may belong to one issue, which is listed once.
        if (!issues.contains(issue_id))
            issues.append(issue_id);
    }
    return issues;
}

// Only the stored and processed statuses count, so an announced trace does not show here. The
// result is -1 if the issue has none, and update_code_trace_status relies on that value to notice
// a first trace appearing or the last one going.
qint64 Db::last_code_trace_id(const VDb::Connection& connection, qint64 issue_id)
{
    VDb::Query query(connection);
    query.prepare_named_query("get-last-code-trace-id-for-issue")
        .bind(QStringLiteral(":issue_id"), issue_id)
        .bind(QStringLiteral(":stored"), CodeTraceStored)
        .bind(QStringLiteral(":processed"), CodeTraceProcessed)
        .exec();
    return query.next() ? query.value(0).toLongLong() : -1;
}

// The result is 0 if the range holds no request. A database failure is not caught here and reaches
// the caller.
unsigned int Db::highest_request_id(unsigned int from, unsigned int to)
{
    VDb::Query query(m_connection);
    query.prepare_named_query("get-highest-request-id")
        .bind(QStringLiteral(":from"), qint64(from))
        .bind(QStringLiteral(":to"), qint64(to))
        .exec();
    return query.next() ? query.value(0).toUInt() : 0;
}

// Empty while the store has no open connection, that is before init and after finalize.
QString Db::location() const
{
    return m_connection.handler() ? m_connection.handler()->location() : QString();
}

// The variant for callers that bring their own connection and expect no exception. It gives -1
// both when there is no trace and when the query failed; only the log tells the two apart.
qint64 Db::get_last_code_trace_id(const VDb::Connection& connection, qint64 issue_id)
{
    try {
        return last_code_trace_id(connection, issue_id);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to get last code trace ID for issue {}: {}", issue_id, e.what());
        return -1;
    }
}

// Fills in just the three ids of the event and leaves its other fields at their defaults. No row
// and a failed query both give an empty result. The failure text is a format string for the id and
// the message, in that order.
std::optional<JobQueueEvent> Db::read_jobqueue_event(const VDb::Connection& connection, const char* statement,
                                                     const char* parameter, qint64 id, const char* failure)
{
    try {
        VDb::Query query(connection);
        query.prepare_named_query(statement).bind(QString::fromLatin1(parameter), id).exec();
        if (!query.next())
            return std::nullopt;
        JobQueueEvent event;
        event->task_id = query.value(QStringLiteral("task_id")).toLongLong();
        event->job_id = query.value(QStringLiteral("job_id")).toLongLong();
        event->queue_id = query.value(QStringLiteral("queue_id")).toLongLong();
        return event;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, failure, id, e.what());
        return std::nullopt;
    }
}

std::optional<JobQueueEvent> Db::get_last_jobqueue_event(const VDb::Connection& connection, qint64 issue_id)
{
    return read_jobqueue_event(connection, "get-last-jobqueue-event-for-issue", ":issue_id", issue_id,
                               "Failed to get last Job Queue event for issue {}: {}");
}

std::optional<JobQueueEvent> Db::get_jobqueue_event(const VDb::Connection& connection, qint64 event_id)
{
    return read_jobqueue_event(connection, "get-jobqueue-event", ":event_id", event_id,
                               "Failed to get Job Queue event for event {}: {}");
}

} // namespace Monitor
