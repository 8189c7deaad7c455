#include "ox_ct_db_writer.h"

namespace CT {

// One job through its runs: a failure that is final is told once, and the job does nothing after.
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
    bool failed = false;
};

namespace {

VDb::Writer::Options options()
{
    VDb::Writer::Options options;
    options.what = QStringLiteral("Code Trace catalogue");
    options.batch_items = int(DbWriter::k_max_batch);
    options.capacity = DbWriter::k_max_queued;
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
    VDb::Writer::Hooks hooks;
    hooks.before_commit = [this](VDb::Connection&) { m_begun = 0; };
    hooks.rolled_back = [this] { m_begun = 0; };
    m_writer.start(std::move(hooks));
}

void DbWriter::end()
{
    m_writer.stop();
}

bool DbWriter::submit(Job job)
{
    auto pending = std::make_shared<Pending>(std::move(job), m_backlog);
    return m_writer.post([this, pending](VDb::Connection& connection) -> VDb::Writer::Done {
        if (pending->failed)
            return {};
        const bool first = ++m_begun == 1;
        try {
            pending->job.work(connection);
        } catch (const VDb::Retryable&) {
            // Not the job's failure (a lost connection, a deadlock): the writer runs its
            // transaction again, this job with it.
            throw;
        } catch (const std::exception& e) {
            // A later job of a batch runs again as the first of a transaction of its own.
            if (first) {
                pending->failed = true;
                pending->job.finish(false, QString::fromUtf8(e.what()));
            }
            throw;
        }
        return [pending] { pending->job.finish(true, QString()); };
    });
}

} // namespace CT
