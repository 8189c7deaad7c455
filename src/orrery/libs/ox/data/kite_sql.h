#pragma once
// SQL connections, transactions and queries that a request ran.

#include "data/php_function.h"
#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "ox_export.h"

#include <VTime.h>

#include <QtCore/QExplicitlySharedDataPointer>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QSharedData>
#include <QtCore/QString>

#include <optional>

namespace vorn::protobuf::Kite {
class SqlError;
class SqlConnection;
class SqlConnections;
class SqlTransaction;
class SqlTransactions;
class SqlQuery;
class SqlQueries;
} // namespace vorn::protobuf::Kite
namespace orrery::rpc::kite::v1 {
class SqlError;
class SqlConnection;
class SqlTransaction;
class SqlQuery;
class SqlQueries;
class NotifyRequest;
} // namespace orrery::rpc::kite::v1

namespace orrery::data::kite {

// Numbers above the last known value are stored as the last value.
enum : uint8_t { ConnectionTypeUndef = 6, QueryTypeOther = 13, QueryStatusUndef = 2 };

// The names under which the numbers are published; empty for a query type without name.
OX_EXPORT QString connectionTypeName(uint8_t type);
OX_EXPORT QString queryTypeName(uint8_t type);
OX_EXPORT QString queryStatusName(uint8_t status);

struct OX_EXPORT SqlError {
    QString message;

    SqlError() = default;
    explicit SqlError(const vorn::protobuf::Kite::SqlError& msg);
    explicit SqlError(const orrery::rpc::kite::v1::SqlError& msg);
};

namespace detail {

struct OX_EXPORT SqlConnection : public QSharedData {
    uint32_t id = 0;
    uint8_t type = 0;
    QString dsn;

    SqlConnection() = default;
    explicit SqlConnection(const vorn::protobuf::Kite::SqlConnection& msg);
    explicit SqlConnection(const orrery::rpc::kite::v1::SqlConnection& msg);
};

struct SqlTransaction;
using SqlTransactionPtr = QExplicitlySharedDataPointer<SqlTransaction>;
using SqlConnectionPtr = QExplicitlySharedDataPointer<SqlConnection>;

struct OX_EXPORT SqlTransaction : public QSharedData {
    uint32_t id = 0;
    // Null without a known enclosing transaction: one that came earlier and has another id.
    SqlTransactionPtr parent;
    std::optional<int32_t> rows;
    VTime::Duration duration;

    SqlTransaction() = default;
    SqlTransaction(const vorn::protobuf::Kite::SqlTransaction& msg, const QMap<unsigned, SqlTransactionPtr>& known);
    SqlTransaction(const orrery::rpc::kite::v1::SqlTransaction& msg, const QMap<unsigned, SqlTransactionPtr>& known);
    SqlTransaction(const SqlTransaction&) = default;
    SqlTransaction& operator=(const SqlTransaction&) = delete;
    // Releases the chain of parents in a loop: a node decides how deep it is.
    ~SqlTransaction();
};

struct OX_EXPORT SqlQuery : public QSharedData {
    uint8_t type = 0;
    uint8_t connection_type = 0;
    QString sql_query;
    uint8_t status = 0;
    uint64_t flags = 0; // bit 0: ran asynchronously
    std::optional<kite::SqlError> error;
    VTime::Duration duration;
    std::optional<int32_t> rows;
    SqlConnectionPtr connection;
    SqlTransactionPtr transaction;
    std::optional<php::StackTrace> stack_trace;

    SqlQuery() = default;
    SqlQuery(const vorn::protobuf::Kite::SqlQuery& msg, const QMap<unsigned, SqlConnectionPtr>& connections,
             const QMap<unsigned, SqlTransactionPtr>& transactions);
    SqlQuery(const orrery::rpc::kite::v1::SqlQuery& msg, const QMap<unsigned, SqlConnectionPtr>& connections,
             const QMap<unsigned, SqlTransactionPtr>& transactions);
};

using SqlQueryPtr = QExplicitlySharedDataPointer<SqlQuery>;

} // namespace detail

using SqlConnection = detail::SqlConnectionPtr;
using SqlTransaction = detail::SqlTransactionPtr;
using SqlQuery = detail::SqlQueryPtr;

// Connections by id; a later message with the same id replaces the earlier record.
class OX_EXPORT SqlConnections : public QMap<unsigned, SqlConnection> {
public:
    SqlConnections() = default;
    explicit SqlConnections(const vorn::protobuf::Kite::SqlConnections& msg);
    explicit SqlConnections(const orrery::rpc::kite::v1::SqlQueries& msg);
};

// Transactions by id; a parent is linked only when it came earlier.
class OX_EXPORT SqlTransactions : public QMap<unsigned, SqlTransaction> {
public:
    SqlTransactions() = default;
    explicit SqlTransactions(const vorn::protobuf::Kite::SqlTransactions& msg);
    explicit SqlTransactions(const orrery::rpc::kite::v1::SqlQueries& msg);
};

namespace detail {

struct OX_EXPORT SqlQueries : public QSharedData {
    php::RequestId request_id;
    QList<kite::SqlConnection> connections;   // ascending by id
    QList<kite::SqlTransaction> transactions; // ascending by id
    QList<kite::SqlQuery> queries;            // in message order

    SqlQueries() = default;
    SqlQueries(const vorn::protobuf::Kite::SqlQueries& msg, php::RequestId id,
               const QMap<unsigned, kite::SqlConnection>& connections,
               const QMap<unsigned, kite::SqlTransaction>& transactions);
    explicit SqlQueries(const orrery::rpc::kite::v1::NotifyRequest& msg);
};

} // namespace detail

class OX_EXPORT SqlQueries : public SharedRecord<detail::SqlQueries> {
public:
    using SharedRecord::SharedRecord;
    SqlQueries(const vorn::protobuf::Kite::SqlQueries& msg, php::RequestId id,
               const QMap<unsigned, SqlConnection>& connections, const QMap<unsigned, SqlTransaction>& transactions)
        : SharedRecord(new detail::SqlQueries(msg, id, connections, transactions)) {}
    explicit SqlQueries(const orrery::rpc::kite::v1::NotifyRequest& msg) : SharedRecord(new detail::SqlQueries(msg)) {}
};

} // namespace orrery::data::kite

Q_DECLARE_METATYPE(orrery::data::kite::SqlQueries)
