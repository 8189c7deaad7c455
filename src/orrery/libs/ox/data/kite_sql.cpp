/*
 * Decodes SQL connections, transactions and queries from two protobuf families into shared records
 * that point at each other. Connections and transactions are first put into maps by id, and the
 * queries then resolve their ids against those maps. This order matters, since an id that is not
 * in the map at that moment leaves a null pointer and is not looked up again. Numbers outside the
 * known ranges are clamped while decoding, and the name functions turn them into text.
 */
#include "data/kite_sql.h"

#include "data/proto_util.h"
#include "orrery/kite.pb.h"
#include "vorn/kite.pb.h"

namespace orrery::data::kite {

using namespace orrery::data::internal;

namespace {

// The value comes in as 64 bits so that it is compared before it is narrowed: with last = 6, 3
// stays 3, while -1, 7 and 256 all give 6. A cast done first would turn 256 into 0, a valid type.
uint8_t clampTo(int64_t value, uint8_t last)
{
    return (value < 0 || value > last) ? last : uint8_t(value);
}

// An unknown id gives a default-constructed value, which is a null pointer for the maps used here.
// constFind is used because operator[] on a non-const map would insert the missing id.
template <class Map>
auto lookup(const Map& map, unsigned id) -> typename Map::mapped_type
{
    const auto it = map.constFind(id);
    return it == map.constEnd() ? typename Map::mapped_type() : it.value();
}

} // namespace

QString connectionTypeName(uint8_t type)
{
    // The position is the stored number, so the order must not change; ConnectionTypeUndef (6) is
    // the last index, and 200 also reads "undef".
    static const char* const names[] = {"pdo", "mysqli", "pgsql", "sqlite3", "sqlsrv", "oci8", "undef"};
    return QString::fromLatin1(names[type > ConnectionTypeUndef ? uint8_t(ConnectionTypeUndef) : type]);
}

QString queryTypeName(uint8_t type)
{
    // Thirteen names cover 0 to 12. QueryTypeOther (13) has no entry, so the test must be "less
    // than" to stay inside the array.
    static const char* const names[] = {"select", "insert", "update", "replace", "delete", "create", "alter",
                                        "drop", "begin-transaction", "commit", "rollback", "grant", "call"};
    return type < QueryTypeOther ? QString::fromLatin1(names[type]) : QString();
}

QString queryStatusName(uint8_t status)
{
    static const char* const names[] = {"ok", "error", "undef"};
    return QString::fromLatin1(names[status > QueryStatusUndef ? uint8_t(QueryStatusUndef) : status]);
}

SqlError::SqlError(const vorn::protobuf::Kite::SqlError& msg) : message(utf8(msg.message())) {}

SqlError::SqlError(const orrery::rpc::kite::v1::SqlError& msg) : message(utf8(msg.message())) {}

namespace detail {

SqlConnection::SqlConnection(const vorn::protobuf::Kite::SqlConnection& msg)
    : id(msg.id()), type(clampTo(msg.type(), ConnectionTypeUndef)), dsn(utf8(msg.dsn()))
{
}

SqlConnection::SqlConnection(const orrery::rpc::kite::v1::SqlConnection& msg)
    : id(msg.id()), type(clampTo(msg.type(), ConnectionTypeUndef)), dsn(utf8(msg.dsn()))
{
}

namespace {

// An entry names as parent only an earlier, different transaction, never itself.
SqlTransactionPtr parentOf(uint32_t id, uint32_t parentId, const QMap<unsigned, SqlTransactionPtr>& known)
{
    // When an id is repeated, the map still holds the earlier record under it, so without this
    // comparison an entry naming itself would be linked to that record.
    return parentId == id ? SqlTransactionPtr() : lookup(known, parentId);
}

} // namespace

SqlTransaction::SqlTransaction(const vorn::protobuf::Kite::SqlTransaction& msg,
                               const QMap<unsigned, SqlTransactionPtr>& known)
    : id(msg.id()), duration(internal::duration(msg.duration()))
{
    // The oneof case is asked, not the value, so a parent id of 0 that was set is still looked up.
    if (msg.parent_case() == vorn::protobuf::Kite::SqlTransaction::kParentId)
        parent = parentOf(id, msg.parent_id(), known);
    // A negative count means that there is none and leaves rows empty; 0 is kept as a real count.
    if (msg.rows() >= 0)
        rows = msg.rows();
}

SqlTransaction::SqlTransaction(const orrery::rpc::kite::v1::SqlTransaction& msg,
                               const QMap<unsigned, SqlTransactionPtr>& known)
    : id(msg.id()), duration(internal::duration(msg.duration()))
{
    if (msg.has_parent_id())
        parent = parentOf(id, msg.parent_id(), known);
    if (msg.has_rows())
        rows = msg.rows();
}

SqlTransaction::~SqlTransaction()
{
    // A parent that only this transaction holds is taken apart here, one level per turn, instead
    // of by its own destructor, which would recurse once per level. One that others still hold
    // just loses a reference; whoever drops the last one runs this loop for the rest.
    SqlTransactionPtr next = std::move(parent);
    // A count of 1 means that next is the only holder, so no one else can see the node being
    // changed.
    while (next && next->ref.loadAcquire() == 1) {
        // The parent is moved out before the node is released, so the node's own destructor finds
        // nothing to follow. For C with parent B and grandparent A, destroying C takes A out of B,
        // frees B, then frees A.
        SqlTransactionPtr up = std::move(next->parent);
        next = std::move(up);
    }
}

// Both maps must be filled before this runs. An id that they do not hold leaves the pointer null,
// the same as a query that names none.
SqlQuery::SqlQuery(const vorn::protobuf::Kite::SqlQuery& msg, const QMap<unsigned, SqlConnectionPtr>& connections,
                   const QMap<unsigned, SqlTransactionPtr>& transactions)
    : type(clampTo(msg.query_type(), QueryTypeOther))
    , connection_type(msg.connection_kind_case() == vorn::protobuf::Kite::SqlQuery::kConnectionType
                          ? clampTo(msg.connection_type(), ConnectionTypeUndef)
                          : uint8_t(0))
    , sql_query(utf8(msg.sql_query()))
    , status(clampTo(msg.status(), QueryStatusUndef))
    , flags(msg.flags())
    , duration(internal::duration(msg.duration()))
{
    if (msg.has_error())
        error = kite::SqlError(msg.error());
    if (msg.rows() >= 0)
        rows = msg.rows();
    if (msg.connection_case() == vorn::protobuf::Kite::SqlQuery::kConnectionId)
        connection = lookup(connections, msg.connection_id());
    if (msg.transaction_case() == vorn::protobuf::Kite::SqlQuery::kTransactionId)
        transaction = lookup(transactions, msg.transaction_id());
    if (msg.has_stack_trace())
        stack_trace = php::StackTrace(msg.stack_trace());
}

// Unlike the constructor above, presence alone decides about rows here, so a negative count that
// is set is kept.
SqlQuery::SqlQuery(const orrery::rpc::kite::v1::SqlQuery& msg, const QMap<unsigned, SqlConnectionPtr>& connections,
                   const QMap<unsigned, SqlTransactionPtr>& transactions)
    : type(clampTo(msg.query_type(), QueryTypeOther))
    , connection_type(clampTo(msg.connection_type(), ConnectionTypeUndef))
    , sql_query(utf8(msg.sql_query()))
    , status(clampTo(msg.status(), QueryStatusUndef))
    , flags(msg.flags())
    , duration(internal::duration(msg.duration()))
{
    if (msg.has_error())
        error = kite::SqlError(msg.error());
    if (msg.has_rows())
        rows = msg.rows();
    if (msg.has_connection_id())
        connection = lookup(connections, msg.connection_id());
    if (msg.has_transaction_id())
        transaction = lookup(transactions, msg.transaction_id());
    if (msg.has_stack_trace())
        stack_trace = php::StackTrace(msg.stack_trace());
}

} // namespace detail

namespace {

template <class Msgs>
void fillConnections(SqlConnections& map, const Msgs& msgs)
{
    for (const auto& c : msgs)
        map.insert(c.id(), SqlConnection(new detail::SqlConnection(c)));
}

template <class Msgs>
void fillTransactions(SqlTransactions& map, const Msgs& msgs)
{
    // The map being filled also serves as the list of known transactions, and each record is built
    // before it is inserted. If 2 with parent 1 comes before 1, it gets no parent. A record
    // replaced by a later one with the same id lives on while a child points at it.
    for (const auto& t : msgs)
        map.insert(t.id(), SqlTransaction(new detail::SqlTransaction(t, map)));
}

} // namespace

SqlConnections::SqlConnections(const vorn::protobuf::Kite::SqlConnections& msg)
{
    fillConnections(*this, msg.connection());
}

// This family sends the connections inside the message with the queries, so the whole message is
// taken and only its connections are read.
SqlConnections::SqlConnections(const orrery::rpc::kite::v1::SqlQueries& msg)
{
    fillConnections(*this, msg.connection());
}

SqlTransactions::SqlTransactions(const vorn::protobuf::Kite::SqlTransactions& msg)
{
    fillTransactions(*this, msg.transaction());
}

SqlTransactions::SqlTransactions(const orrery::rpc::kite::v1::SqlQueries& msg)
{
    fillTransactions(*this, msg.transaction());
}

namespace detail {

// The connections and transactions are not in this message, so the caller passes maps collected
// beforehand. All of their records are listed, whether or not a query uses them.
SqlQueries::SqlQueries(const vorn::protobuf::Kite::SqlQueries& msg, php::RequestId id,
                       const QMap<unsigned, kite::SqlConnection>& conns,
                       const QMap<unsigned, kite::SqlTransaction>& trans)
    : request_id(id), connections(conns.values()), transactions(trans.values())
{
    queries.reserve(msg.query_size());
    for (const auto& q : msg.query())
        queries.append(kite::SqlQuery(new SqlQuery(q, conns, trans)));
}

SqlQueries::SqlQueries(const orrery::rpc::kite::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? php::RequestId(msg.request_id()) : php::RequestId())
{
    if (!msg.has_sql_queries())
        return;
    const auto& payload = msg.sql_queries();
    // Both maps must exist before the loop below resolves ids in them. They end with this
    // constructor, but their records live on through the lists and queries that share them.
    const SqlConnections conns(payload);
    const SqlTransactions trans(payload);
    connections = conns.values();
    transactions = trans.values();
    queries.reserve(payload.query_size());
    for (const auto& q : payload.query())
        queries.append(kite::SqlQuery(new SqlQuery(q, conns, trans)));
}

} // namespace detail

} // namespace orrery::data::kite
