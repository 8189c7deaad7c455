#pragma once
// Collection of inspected PHP requests on the main thread, from their start data to their end data,
// and their storage as one transaction each; also the owner of the request-id counter.

#include "data/kite_functions.h"
#include "data/kite_sql.h"
#include "data/kite_storage.h"
#include "data/php_error.h"
#include "data/php_headers.h"
#include "data/php_post_data.h"
#include "data/php_request_id.h"
#include "data/php_response_body.h"
#include "data/php_rinit.h"
#include "data/php_rshutdown.h"
#include "data/php_superglobals.h"

#include <ox_rate_warning.h>
#include <ox_request_feed.h>
#include <vdb.h>

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSet>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace VornPHPX {
class IApplication;
class IdBlockWriter;
}

namespace KiteDB {

class Args;
class IntColumn;
class PhpRequest;
struct HeldStatement;

class Queue : public QObject
{
    Q_OBJECT
    // Connects the slots below to the node link.
    friend class VornPHPX::RequestFeed;

public:
    // Everything collected for one request; records are kept by handle.
    struct Messages {
        orrery::data::php::RequestId request_id;
        orrery::data::php::RInit rinit;
        orrery::data::php::RShutdown rshutdown{nullptr};
        orrery::data::php::RequestHeaders request_headers{nullptr};
        orrery::data::php::PostData post_data{nullptr};
        orrery::data::php::VornArray superglobals;
        orrery::data::php::VornArray superglobals_changed;
        orrery::data::php::ResponseHeaders response_headers{nullptr};
        orrery::data::php::ResponseBody response_body{nullptr};
        QList<orrery::data::php::ErrorData> errors;
        orrery::data::kite::Functions functions{nullptr};
        QList<orrery::data::kite::Storage> storage;
        orrery::data::kite::SqlQueries sql_queries{nullptr};
        // The charges of the records whose parts are kept apart from them (the superglobals): the
        // node link's bound counts them until the request is stored.
        QList<std::shared_ptr<const void>> charges;
        // Handed to the database thread (its end data came).
        bool posted = false;
    };

    using ConnectionMap = QHash<uint32_t, qint64>;
    using TransactionMap = QHash<uint32_t, qint64>;

    explicit Queue(Args& args, QObject* parent = nullptr);
    ~Queue() override;

    bool init(VornPHPX::IApplication* app, VDb::Handler* handler);
    bool postInit(VornPHPX::IApplication* app);
    void preFinalize(VornPHPX::IApplication* app);
    void finalize(VornPHPX::IApplication* app);

    Messages* find_request(orrery::data::php::RequestId id);
    void drop_request(orrery::data::php::RequestId id);

    // Writes one collected request (replacing a stored one with the same id) in one transaction on
    // this thread's connection; true when it was committed.
    bool store_messages(const Messages& messages);
    // The same on the database thread, in order with the others; the main thread does not wait.
    void post_messages(const Messages& messages);
    // Waits until every request posted so far is stored.
    void flush();
    // Requests refused since the start because the database thread's queue was full.
    qint64 dropped() const;

    static QString value_to_string(const orrery::data::php::VVal& value);

    PhpRequest* php_request() const { return m_php_request; }
    qsizetype job_id_requests() const { return m_job_ids.size(); }

    // The request's time stamp in whole microseconds, halves rounded up.
    static quint64 to_usec(const VTime::Timestamp& time);
    // A duration in milliseconds.
    static double to_msec(const VTime::Duration& duration);

private slots:
    void rinit_data(const orrery::data::php::RInit& data);
    void rshutdown_data(const orrery::data::php::RShutdown& data);
    void superglobals(const orrery::data::php::Superglobals& data);
    void superglobals_changed(const orrery::data::php::Superglobals& data);
    void request_headers(const orrery::data::php::RequestHeaders& data);
    void post_data(const orrery::data::php::PostData& data);
    void response_headers(const orrery::data::php::ResponseHeaders& data);
    void response_body(const orrery::data::php::ResponseBody& data);
    void rshutdown(orrery::data::php::RequestId id);
    void php_error_data(const orrery::data::php::ErrorData& data);
    void kite_functions(const orrery::data::kite::Functions& data);
    void kite_storage(const orrery::data::kite::Storage& data);
    void kite_sql_queries(const orrery::data::kite::SqlQueries& data);
    void job_scheduled_by_php(orrery::data::php::RequestId request_id, qlonglong job_id);

private:
    // Storage (kite_db_storage.cpp).
    // The request's row; held whole (with what the request's end brings) when `whole`.
    bool store_request(const Messages& messages, bool whole);
    // Within a batch of the database thread, each target and node is looked up once.
    // `id` names the request in a failure.
    std::optional<qint64> store_target(const QString& url, qint64 id);
    std::optional<qint64> store_node(const QString& name, qint64 id);
    std::optional<qint64> lookup_or_store_target(const QString& url, qint64 id);
    std::optional<qint64> lookup_or_store_node(const QString& name, qint64 id);
    template <typename Lookup>
    std::optional<qint64> batch_cached(QHash<QString, qint64>& cache, const QString& key, Lookup lookup);
    bool store_rshutdown(const orrery::data::php::RShutdown& data);
    bool store_raw_post_data(const orrery::data::php::PostData& data);
    bool store_response_body(const orrery::data::php::ResponseBody& data);
    bool store_request_headers(const orrery::data::php::RequestHeaders& data);
    bool store_response_headers(const orrery::data::php::ResponseHeaders& data);
    bool store_headers(const char* statement, orrery::data::php::RequestId id,
                       const orrery::data::php::VornArray& headers, const char* failure, const char* part);
    bool store_function_stats(const orrery::data::kite::Functions& data);
    bool store_user_data(const orrery::data::kite::Storage& data);
    bool store_job_ids(orrery::data::php::RequestId id);
    // `id` and `part`: the request and what it is stored without when the trace fails.
    std::optional<qint64> store_stack_trace(const orrery::data::php::StackTrace& trace, qint64 id, const char* part);
    bool store_error(const orrery::data::php::ErrorData& data);
    bool store_superglobals(const Messages& messages);
    bool store_sql_queries(const orrery::data::kite::SqlQueries& data);
    std::optional<qint64> store_sql_connection(const orrery::data::kite::SqlConnection& connection, ConnectionMap& map,
                                               qint64 id);
    std::optional<qint64> store_sql_transaction(const orrery::data::kite::SqlTransaction& transaction,
                                                TransactionMap& map, IntColumn& rows, qint64 id);

    // Runs one row's statement of a request stored row by row. On PostgreSQL a failed statement
    // spoils the whole transaction: there each row runs under a savepoint that undoes only that
    // row, so that the rows before it stay and the next writer goes on, as on the other engines.
    void exec_row(VDb::Prepared& query);
    // Text for a bound value.
    QVariant text(const QString& value) const;
    QVariant text_or_null(const QString& value) const;
    // A value's five columns: string, boolean, integer, double, JSON.
    std::array<QVariant, 5> value_columns(const orrery::data::php::VVal* value) const;
    // On the server engines, the requests of the database thread's batch hold their rows until
    // the batch is written (write_rows): one statement per table for many rows instead of a round
    // trip each. A failure there spoils the batch, which then runs request by request; a request
    // alone in its transaction whose rows fail goes again row by row, each row on its own.
    bool holding() const;
    // Before the batch's commit: writes the rows held (or stores a request alone again row by row).
    void finish_batch();
    // A row of a statement whose id nobody reads.
    void add_row(const char* statement, std::initializer_list<QVariant> values);
    // A row whose id is read; returns the id. A held row gets a negative stand-in id, which
    // write_rows replaces with the row's own: on PostgreSQL taken from the table's sequence ahead of
    // the rows, on MariaDB handed back by the multi-row insert.
    qint64 insert_row(const char* statement, std::initializer_list<QVariant> values);
    // A value for an id column: the stand-in of a held row, or the id.
    static QVariant id_value(qint64 id);
    // Writes the rows held, many per statement, parent tables first; throws VException.
    void write_rows();
    // Deletes the stored requests whose ids the held requests have (a request stored again replaces
    // the stored one), asked in one statement; true when there were any. Throws VException.
    bool delete_stored_requests();
    // Writes held rows of a statement (of which `stand_ins` are the stand-ins, when they have them)
    // and records the ids handed back.
    void write_held(const HeldStatement& statement, const std::vector<QVariantList>& rows,
                    const std::vector<qsizetype>& stand_ins);

    void write_request_id(uint value);

    // Tells a failure to store a request (`part` null) or a part of it (`part` names what the request
    // is stored without). A lost connection or a deadlock (VDb::Retryable) met on the database
    // thread makes the thread store the request again: a warning that says so. Any other failure
    // gives it up: an error that says what is lost.
    void tell_failure(const VException& e, const char* what, qint64 request_id, const char* part = nullptr) const;

    Args& m_args;
    VDb::Connection m_connection;
    PhpRequest* m_php_request = nullptr;
    QHash<orrery::data::php::RequestId, Messages> m_requests;
    QHash<orrery::data::php::RequestId, QList<qint64>> m_job_ids;
    VornPHPX::RequestFeed m_feed;
    // The database thread, and the queue's storage as it works there on that thread's connection.
    std::unique_ptr<VDb::Writer> m_writer;
    std::unique_ptr<Queue> m_thread_queue;
    std::unique_ptr<VornPHPX::IdBlockWriter> m_id_writer;
    // SQLite: the database of the id blocks' ends (PhpRequest::blocks_handler).
    VDb::Handler* m_blocks = nullptr;
    // The targets and nodes that the database thread's batch (one transaction) looked up or wrote.
    struct Batch {
        QHash<QString, qint64> targets;
        QHash<QString, qint64> nodes;
        // Requests begun in the transaction.
        int items = 0;
        // The rows held by add_row and insert_row, by statement name; the stand-in of each row of
        // insert_row's.
        struct Rows {
            int columns = 0;
            QList<QVariant> values;
            std::vector<qsizetype> stand_ins;
        };
        QHash<QByteArray, Rows> rows;
        // The ids given to held rows, by stand-in (-1 is the first); 0 until written.
        std::vector<qint64> ids;
        // The request ids whose rows are held.
        QSet<qint64> requests;
        // The transaction's first request and its job ids, kept to store it again row by row.
        std::optional<Messages> first;
        QList<qint64> first_job_ids;
        // Rows go one by one (a request stored again after its held rows failed).
        bool row_by_row = false;
    };
    Batch m_batch;
    // The queue that stores on the database thread, whose writer runs again what met a lost
    // connection or a deadlock (also after the connection ended the transaction).
    bool m_on_writer = false;
    // Values that do not fit their column, which a node can send with every request: told once per
    // interval for each column, the others counted.
    Orrery::RateWarning m_unfit_values{std::string()};
};

} // namespace KiteDB
