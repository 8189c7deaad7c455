#pragma once
// The `kiteh` JSON-RPC namespace: users list, read, test and delete the requests that the history
// stored.

#include <ox_namespace_service.h>
#include <ox_session.h>
#include <vdb.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace VornPHPX {
class IApplication;
class IUserManager;
} // namespace VornPHPX

namespace KiteDB {

class Args;

class Session : public QObject
{
    Q_OBJECT
public:
    using Reply = std::unique_ptr<QJsonObject>;

    // One stored SQL connection or transaction as a document numbers it.
    struct ConnectionEntry {
        int32_t number = 0;
        uint8_t type = 0;
        QString dsn;
        ConnectionEntry(int32_t number, const VDb::Query& row);
    };
    struct TransactionEntry {
        int32_t number = 0;
        std::optional<int32_t> parent;
        std::optional<int32_t> rows;
        std::optional<double> duration;
        // From the stored row's row count and duration columns.
        TransactionEntry(int32_t number, std::optional<int32_t> parent, const QVariant& rows, const QVariant& duration);
    };
    // By stored id, ascending.
    using ConnectionMap = QMap<qint64, ConnectionEntry>;
    using TransactionMap = QMap<qint64, TransactionEntry>;

    enum class Prepared { Ready, InvalidParams, SqlError };

    explicit Session(Args* args, QObject* parent = nullptr);
    // A reader of the namespace on the given connection, for the read thread: it answers the calls
    // and is registered nowhere.
    Session(Args* args, VDb::Connection connection);
    ~Session() override;

    bool init(VornPHPX::IApplication* app, VDb::Handler* handler);
    bool postInit(VornPHPX::IApplication* app);
    void preFinalize(VornPHPX::IApplication* app);
    void finalize(VornPHPX::IApplication* app);
    // From now on the calls are answered from a thread with a connection of its own: the handler
    // queues them there and answers nothing itself, the answers follow from the main thread.
    void start_reader();

    // Every method of the namespace with its permission bit, "version" first.
    static VornPHPX::NamespaceMethods methods();

    // The namespace handler; always answers.
    Reply handle(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);

    static Reply result_response(const QJsonObject& request, const QJsonValue& result);
    static Reply error_response(const QJsonObject& request, int code, const QString& message,
                                const QJsonValue& data = QJsonValue());

    Reply has_request(const QJsonObject& request);
    Reply delete_request(const QJsonObject& request);
    bool delete_one_request(uint32_t request_id);

    Reply get_request(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    qsizetype get_stack_trace(const QVariant& strace_id, QJsonArray& target);
    bool get_sql_queries(qint64 request_id, QJsonObject& target);
    std::optional<int32_t> get_sql_connection(const QVariant& connection_id, ConnectionMap& map);
    std::optional<int32_t> get_sql_transaction(const QVariant& transaction_id, TransactionMap& map);

    Reply get_requests(const QJsonObject& request);
    // The listing query, prepared and bound, in `query`.
    Prepared prepare_latest_requests(const QJsonObject& params, VDb::Query& query);
    // Appends the filter's conditions; every value they compare with is bound, never written.
    bool parse_filter(const QJsonObject& filter, VDb::QueryBuilder& conditions);
    std::optional<int> error_severity(qint64 request_id);

    bool registered() const { return m_service.registered; }
    // The count of requests that storage dropped since the start, for the version answer.
    void set_dropped(std::function<qint64()> dropped) { m_dropped = std::move(dropped); }

private:
    // The answer of an authorized call other than "version".
    Reply answer(int which, const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    bool authorized(const VornPHPX::Session& session, const QString& method, unsigned bit);

    Args* m_args;
    VDb::Handler* m_handler = nullptr;
    VDb::Connection m_connection;
    VornPHPX::NamespaceService m_service;
    std::function<qint64()> m_dropped;
    // Last: it goes first, with the answers that it has not delivered.
    std::unique_ptr<VDb::Reader> m_reader;
};

} // namespace KiteDB
