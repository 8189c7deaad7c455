#pragma once
// The writer of the monitoring database: requests (once per request, with target, node and
// superglobals), issues found again by their aggregation key or opened, events with all their
// parts, job-queue events, and the code-trace status of stored events.

#include "ox_monitor_request.h"
#include "ox_monitor_shared_rows.h"

#include <data/monitor_event.h>
#include <monitor_jobqueue_event.h>
#include <vdbconnection.h>
#include <vdbprepared.h>

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace VDb {
class Handler;
class Writer;
}
namespace VornPHPX {
class IApplication;
}

namespace Monitor {

class Args;
class Rule;

// The rows a stored event got; both -1 when it could not be stored.
struct EventIds {
    qint64 event_id = -1;
    qint64 issue_id = -1;

    bool stored() const { return event_id >= 0 && issue_id >= 0; }
};

class Db : public QObject
{
    Q_OBJECT
public:
    explicit Db(const Args* args, QObject* parent = nullptr);
    ~Db() override;

    // Takes the handler's default connection and starts the database thread; the schema and
    // statements are in place already.
    bool init(VDb::Handler* handler);
    // The handler's default connection into `connection`, as every component of monitoring takes
    // it; false after logging the failure with the format (one {} for the reason).
    static bool open_connection(VDb::Handler* handler, VDb::Connection& connection, const char* failure);
    // Follows the code-tracing plug-in's signals when it is there; always true.
    bool postInit(VornPHPX::IApplication* app);
    void preFinalize(VornPHPX::IApplication* app);
    // Stops the database thread after it stored what was queued, and releases the connection.
    void finalize();

    // The road of ingested events: the database thread stores them in batches, in the order they
    // were posted, and `stored` runs on this object's thread once the event's batch is committed.
    // The request must not change any more (a snapshot). False when the queue refused the event.
    // `stored` is any call taking the ids; it is kept in the event's own block, not allocated apart.
    template <class Follow = std::function<void(const EventIds&)>>
    bool post_event(std::shared_ptr<const Request> request, const orrery::data::monitor::Event& event, int severity,
                    Follow&& stored)
    {
        return post_item(std::make_shared<PostedEventWith<std::decay_t<Follow>>>(std::move(request), event, severity,
                                                                                 std::forward<Follow>(stored)));
    }
    bool post_jobqueue_event(const JobQueueEvent& event, std::shared_ptr<const Rule> rule, int severity,
                             std::function<void(const EventIds&)> stored);
    // Waits until everything posted so far is stored and its follow-ups have run.
    void flush();
    // Events refused since the start because the database thread's queue was full.
    qint64 dropped() const;
    // Items waiting for the database threads.
    qsizetype backlog() const;
    // The rows that several database threads share, which the cleanup leaves alone while a batch
    // refers to them; null with one thread.
    SharedRows* shared_rows() const { return m_threads_shared_rows.get(); }

    // Writes the request row, its target, node and superglobals unless this store wrote them
    // already; true when the row exists.
    bool store_request(const Request& request);
    // The request ended: a later request with the same id is written anew (also by the database
    // thread, once it stored what was posted before; not at all when the thread never took an
    // event of the request).
    void forget_request(orrery::data::php::RequestId id);

    // One transaction each: the issue, the event and every part of it.
    EventIds store_event(const Request& request, const orrery::data::monitor::Event& event, int severity);
    EventIds store_jobqueue_event(const JobQueueEvent& event, const Rule& rule, int severity);

    // The highest request id in from..to that the requests table holds; 0 for none. Throws
    // VException.
    unsigned int highest_request_id(unsigned int from, unsigned int to);
    // Where the database is, for a message that names it.
    QString location() const;

    // The request id of the issue's newest event whose code trace is stored or processed; -1 for none.
    qint64 get_last_code_trace_id(qint64 issue_id) { return get_last_code_trace_id(m_connection, issue_id); }
    // Task, job and queue ids of the issue's newest job-queue event, or of one event.
    std::optional<JobQueueEvent> get_last_jobqueue_event(qint64 issue_id)
    {
        return get_last_jobqueue_event(m_connection, issue_id);
    }
    std::optional<JobQueueEvent> get_jobqueue_event(qint64 event_id) { return get_jobqueue_event(m_connection, event_id); }
    // The same reads on another connection of the database (a read thread's).
    static qint64 get_last_code_trace_id(const VDb::Connection& connection, qint64 issue_id);
    static std::optional<JobQueueEvent> get_last_jobqueue_event(const VDb::Connection& connection, qint64 issue_id);
    static std::optional<JobQueueEvent> get_jobqueue_event(const VDb::Connection& connection, qint64 event_id);

    // The aggregation keys: MD5 of the event's identity written with QDataStream, 32 lower-case hex
    // digits. Custom events have none (empty).
    static QString aggregation_key(const Request& request, const orrery::data::monitor::Event& event, int severity);
    static QString jobqueue_aggregation_key(const JobQueueEvent& event, const Rule& rule, int severity);
    // A time point in microseconds, a remainder above 499 ns rounding up; saturates at the int64 range.
    static qint64 to_usec(const VTime::Timestamp& time);
    // A duration in signed microseconds (the remainder cut off); saturates at the int64 range.
    static qint64 duration_usec(const VTime::Duration& duration);

public slots:
    // In order with the request's events; nothing for a request whose every event the queue
    // refused, which no row has.
    void code_trace_stored(uint rqst_id);
    void code_trace_processed(uint rqst_id);
    void code_trace_deleted(uint rqst_id);
    // The request's row was deleted (the cleanup or a `mon` delete): a later event of the request,
    // still in flight, writes it again. The deletion may yet roll back, so the row is looked for first.
    void request_deleted(uint request_id);

signals:
    // The newest stored or processed code trace of the issue changed. Emitted only while something
    // is connected, since finding out costs two reads per issue.
    void issue_code_trace_changed(qint64 issue_id);

private:
    // What a request leaves for the database thread that writes it once its events are posted: its
    // end, the deletion of its row, its code trace's status. Folded into one item per request while
    // that waits in the queue (the newest status wins), as long as no event of the request was
    // posted after it.
    struct Bookkeeping {
        bool forget = false;
        bool deleted = false;
        int status = 0; // the code-trace status to write; 0 for none
        bool notify = false;
        bool taken = false; // the thread runs it: nothing more joins it
    };

    // An event on its way to its database thread, with its follow-up and the ids it gets there.
    struct PostedEvent {
        PostedEvent(std::shared_ptr<const Request> of, const orrery::data::monitor::Event& posted, int level)
            : request(std::move(of)), event(posted), severity(level)
        {
        }
        virtual ~PostedEvent() = default;
        // Whether there is a follow-up to run once the event is stored.
        virtual bool follows() const = 0;
        virtual void follow() = 0;

        std::shared_ptr<const Request> request;
        orrery::data::monitor::Event event;
        int severity = 0;
        EventIds ids;
    };
    template <class Follow>
    struct PostedEventWith final : PostedEvent {
        template <class F>
        PostedEventWith(std::shared_ptr<const Request> of, const orrery::data::monitor::Event& posted, int level,
                        F&& follow_up)
            : PostedEvent(std::move(of), posted, level), stored(std::forward<F>(follow_up))
        {
        }
        bool follows() const override
        {
            if constexpr (std::is_constructible_v<bool, const Follow&>)
                return bool(stored);
            else
                return true;
        }
        void follow() override { stored(ids); }

        Follow stored;
    };
    bool post_item(std::shared_ptr<PostedEvent> item);

    // Whether the row is there: written by this batch, or found.
    bool request_row_exists(qint64 id);
    qint64 get_or_store_target(const QString& url);
    qint64 get_or_store_node(const QString& name);
    void store_superglobals(const Request& request);
    qint64 store_issue(const QString& key, const QString& rule_name, int event_type, int severity, qint64 time_usec);
    qint64 store_event_row(std::optional<qint64> request_id, qint64 issue_id, qint64 time_usec, int codetrace_status);
    void store_stacktrace(qint64 event_id, const orrery::data::php::StackTrace& frames);
    void store_functions(qint64 event_id, const orrery::data::php::Function& function);
    void store_php_error(qint64 event_id, const orrery::data::monitor::detail::Event::PhpError& error);
    void store_custom_event(qint64 event_id, const orrery::data::monitor::detail::Event::CustomEvent& custom);
    void store_event_int_data(qint64 event_id, qint64 value);
    void store_event_double_data(qint64 event_id, double value);
    void store_jobqueue_event_data(qint64 event_id, const JobQueueEvent& event);
    // Writes the status on every event of the request; the issues whose newest stored or
    // processed code trace changed, when `changes` is set.
    QList<qint64> update_code_trace_status(uint request_id, int status, bool changes);
    // The issues of the request's events, each once.
    QList<qint64> issues_of_request(qint64 request_id);
    // The code-trace slots' road: through the database thread when it runs.
    void post_code_trace_status(uint request_id, int status);
    // Folds the change into the request's bookkeeping waiting in the queue of the thread that
    // writes the request, or queues it there, in order with the request's events.
    void post_bookkeeping(qint64 request_id, const std::function<void(Bookkeeping&)>& change);
    // On the database thread: what the item brings, as it was when the thread took it. The issues
    // to tell about once the batch is committed (filled in at its end), or null.
    std::shared_ptr<QList<qint64>> run_bookkeeping(qint64 request_id, const std::shared_ptr<Bookkeeping>& item);
    // On the database thread: the status of the request's events, now or at the batch's end; the
    // issues to tell about, as above.
    std::shared_ptr<QList<qint64>> code_trace_status(qint64 request_id, int status, bool notify);
    // An event of the request was posted: its bookkeeping so far stays before it.
    void seal_bookkeeping(qint64 request_id);
    // The database thread that writes the request's rows, and its store.
    std::size_t shard_of(qint64 request_id) const;
    // A database thread's store passes a failure that may go away (a lost connection, a deadlock)
    // on to its writer, which runs the batch again as a whole; anywhere else, and for every other
    // failure, the store logs it and the item fails alone.
    bool passes_on(const VDb::Exception& e) const;
    // With several database threads, the rows that their requests share (targets, nodes, issues
    // with an aggregation key) are found or made on a connection of each thread's own, committed at
    // once and one thread at a time, so that another thread neither duplicates nor waits for them.
    // A single thread's batch makes them itself. Targets and nodes stay pinned for the batch.
    VDb::Connection& shared_connection();
    template <typename Find>
    qint64 find_shared(Find find, std::optional<SharedRows::Kind> pin = std::nullopt);
    // What the database thread's store keeps for one batch (one transaction): the rows it looked up
    // or wrote, and the issues whose counts it folded.
    struct IssueCount {
        qint64 id = -1;
        qint64 count = 0; // with shared rows: what this batch adds to it
        qint64 last_usec = 0;
        bool changed = false;
    };
    // On a database server a batch's rows wait for its end and go a table at a time, many per
    // statement; the id of such a row is a reference to it (below k_pending) until then.
    struct Rows {
        std::vector<QVariantList> values;
        std::vector<qint64> ids; // once written, when wanted
        bool written = false;
    };
    struct CodeTrace {
        int status = 0;
        bool notify = false;
    };
    struct Batch {
        QHash<QString, qint64> targets;
        QHash<QString, qint64> nodes;
        QHash<QString, IssueCount> issues; // by aggregation key
        // Counts of issues whose window closed within the batch (with shared rows).
        std::vector<IssueCount> retired;
        QHash<QByteArray, Rows> rows;      // by statement
        QSet<qint64> requests;             // request rows among them
        QSet<qint64> event_requests;       // the requests of the batch's events
        std::vector<std::shared_ptr<EventIds>> waiting; // ids that are references still
        // Code-trace statuses for the batch's end, by request id; the issues whose newest code
        // trace they changed, for the follow-up of the batch's first item that asked.
        QMap<qint64, CodeTrace> code_traces;
        std::shared_ptr<QList<qint64>> changed_issues;
    };
    // Runs the named insert now, or keeps its row for the batch's end; the new row's id (or its
    // reference) when `id`. The values go by position: on SQLite each is bound as it is, with no
    // list per row; on a server they make the row that hold() takes.
    template <typename... Values>
    qint64 insert(const char* statement, bool id, const Values&... values);
    // A server's row: run now, or kept for the batch's end.
    qint64 hold(const char* statement, QVariantList values, bool id);
    // On a database thread's SQLite connection, within a batch: the insert's statement, made once
    // per batch (a lost connection takes the batch, and with it these, away).
    VDb::Prepared& batch_statement(const char* statement);
    bool deferring() const;
    // Writes the rows kept so far, a table at a time in the order of their references, and puts the
    // ids in place of the references; with `before`, only the tables ahead of that statement's.
    void write_rows(const char* before = nullptr);
    qint64 resolved(qint64 id, const char* statement) const;
    // The ids of an event posted in a batch, filled in when its rows are written.
    void resolve_later(const std::shared_ptr<EventIds>& ids);
    void write_issue_count(const IssueCount& issue);
    // The issue counts, in the order of their ids: threads that count the same issues wait for
    // each other rather than deadlock.
    void write_issue_counts();
    // At the batch's end: the statuses, in the order of the request ids, and the issues they moved.
    void write_code_traces();
    // Before the batch's commit: the folded issue counts, the held rows and the code-trace statuses
    // are written, and the batch forgotten. Nothing of them is written earlier in the batch, so
    // that each batch takes its locks in one order.
    void end_batch();
    // After its roll-back: nothing the batch learnt is true any more.
    void batch_rolled_back();
    // After its commit, on the database thread: what the store knew before it is past, and the
    // shared rows it pinned are let go at once, not when the thread's next item comes.
    void batch_committed();
    // On a database thread, before the batch changes what the store knows of the request.
    void remember(qint64 request_id);
    // The newest stored or processed code trace of the issue; throws.
    static qint64 last_code_trace_id(const VDb::Connection& connection, qint64 issue_id);
    static std::optional<JobQueueEvent> read_jobqueue_event(const VDb::Connection& connection, const char* statement,
                                                            const char* parameter, qint64 id, const char* failure);

    const Args* m_args;
    VDb::Connection m_connection;
    QSet<qint64> m_stored_requests;
    QSet<qint64> m_deleted_requests;
    Batch m_batch;
    // The database threads (one on SQLite, whose writes take turns anyway; more on a server, whose
    // connection alone cannot take what the nodes send) and the stores that work there, each on
    // its thread's connections. A request's rows are all written by one of them.
    std::vector<std::unique_ptr<VDb::Writer>> m_writers;
    std::vector<std::unique_ptr<Db>> m_thread_stores;
    // The requests in flight that events were posted for: whether the queue took one of them.
    QHash<qint64, bool> m_in_flight;
    // Ended requests whose every event the queue refused, the newest 65,536: their code traces
    // concern no row.
    QSet<qint64> m_refused;
    std::deque<qint64> m_refused_order;
    // The rows that the database threads share, with several of them.
    std::shared_ptr<SharedRows> m_threads_shared_rows;

    // A database thread's store.
    bool m_on_thread = false;
    std::size_t m_thread = 0;
    // The bookkeeping of each request that waits in the thread's queue and can still take more.
    QMutex m_bookkeeping_lock;
    QHash<qint64, std::shared_ptr<Bookkeeping>> m_open_bookkeeping;
    // With several threads: the rows they share, and this thread's connection for them.
    VDb::Handler* m_handler = nullptr;
    std::shared_ptr<SharedRows> m_shared_rows;
    VDb::Connection m_shared_connection;
    // What the store knew of each request that the open batch changed, as it was before: a
    // roll-back puts it back, so that the requests stored by committed batches are not looked for
    // again.
    enum class Known : quint8 { Nothing, Stored, Deleted };
    QHash<qint64, Known> m_before_batch;
    // The statements of the open batch's inserts, by the address of their name.
    std::vector<std::pair<const char*, std::unique_ptr<VDb::Prepared>>> m_batch_statements;
    // Scratch space of the superglobals' writing, kept from request to request.
    std::vector<Request::SuperglobalArray> m_superglobal_arrays;
    std::vector<std::string_view> m_names;
};

} // namespace Monitor
