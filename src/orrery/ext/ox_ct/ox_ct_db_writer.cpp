#include "ox_ct_db_writer.h"

namespace CT {

// One job through its runs, counted in the backlog until its outcome is told.
struct DbWriter::Pending {
    Pending(Job queued, std::shared_ptr<std::atomic<qsizetype>> count) : job(std::move(queued)), backlog(std::move(count))
    {
        ++*backlog;
    }
    ~Pending() { --*backlog; }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    Job job;
    std::shared_ptr<std::atomic<qsizetype>> backlog;
    // Why the job's last run failed on its own, told by its finish (one line, with the trace's id).
    QString failure;
};

namespace {

VDb::Writer::Options options()
{
    VDb::Writer::Options options;
    options.what = QStringLiteral("Code Trace catalogue");
    options.batch_items = int(DbWriter::k_max_batch);
    options.capacity = DbWriter::k_max_queued;
    // The finish tells a loss, with the trace's id.
    options.answers_tell = true;
    return options;
}

} // namespace

DbWriter::DbWriter(VDb::Handler* handler) : m_writer(handler, options()) {}

DbWriter::~DbWriter()
{
    end();
}

void DbWriter::begin()
{
    m_writer.start();
}

void DbWriter::end()
{
    m_writer.stop();
}

bool DbWriter::submit(Job job)
{
    auto pending = std::make_shared<Pending>(std::move(job), m_backlog);
    // A failure that may pass when run again (VDb::Retryable) leaves the job to the writer, which
    // runs it again; any other is the job's, and the writer answers it once it is final (a job of a
    // batch that failed runs again alone first). The job's own failure spoils the transaction
    // without passing through the writer, whose line would not name the trace: the finish tells it.
    return m_writer.post(
        [pending](VDb::Connection& connection) -> VDb::Writer::Done {
            try {
                pending->job.work(connection);
            } catch (const VDb::Retryable&) {
                throw;
            } catch (const std::exception& e) {
                pending->failure = QString::fromUtf8(e.what());
                connection->spoil_batch();
                return {};
            }
            pending->failure.clear();
            return [pending] { pending->job.finish(true, QString()); };
        },
        [pending](const QString& reason) {
            pending->job.finish(false, pending->failure.isEmpty() ? reason : pending->failure);
        });
}

} // namespace CT
