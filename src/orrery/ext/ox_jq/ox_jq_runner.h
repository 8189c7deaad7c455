#pragma once
// The base of the task runners: one task at a time on the thread that made the runner (a queue's
// worker thread), attempts with a timeout, the blocking and the rescheduling retry, the retry-delay
// algorithms, and the outcome signals the queue worker listens to. A subclass only starts and stops
// one attempt and reports how it ended.
//
// The process-wide registry hands out one runner per job type per thread. The makers of the runner
// types are registered per job type; a thread that only checks jobs (the main or the node link's
// thread) holds idle runners, which must not own process or network objects until they run a task.

#include "ox_jq_attributes.h"
#include "ox_jq_job_data.h"
#include "ox_jq_task_data.h"

#include <QDeadlineTimer>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <random>

class QTimer;

namespace JQ {

class Args;

class Runner : public QObject
{
    Q_OBJECT

public:
    using Handle = std::shared_ptr<Runner>;
    using Factory = std::function<Handle(const Args* args, QObject* parent)>;

    // The least pause before a retry, also when the job asks for none.
    static constexpr qint64 MinRetryPauseMs = 100;

    explicit Runner(const Args* args, QObject* parent = nullptr);
    ~Runner() override;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Checks the attributes only this kind of runner understands; throws JQ::Exception kind 1.
    virtual void validate(const JobDef& job) = 0;
    // Derives from the job what each attempt uses and stores it in the job; may throw as validate.
    virtual void prepare(JobDef& job) = 0;
    // Starts the attempt of task() and returns at once: true when it is under way; false when it
    // could not start (the subclass has then ended it through handle_result, or logged why).
    virtual bool start() = 0;
    // Ends the attempt in flight, if any, before it returns.
    virtual void stop() = 0;

    // The registry: the calling thread's runner for the job type, made on first use. Throws
    // JQ::Exception kind 4 for a type without a runner and for CLI jobs refused as root.
    static Handle runner_for(const Args* args, JobType type, QObject* parent = nullptr);
    // The checks the scheduler runs when a job is added or changed; JQ::Exception kind 1, and
    // kind 4 only from runner_for: no runner for the job's type (the reload tells them apart).
    static void validate_job(const Args* args, const JobDef& job);
    static void prepare_job(const Args* args, JobDef& job);
    // Drops the calling thread's runners (a worker going away), or every thread's (the plug-in's finalize).
    static void release_thread_runners();
    static void release_all_runners();
    // Installs the maker of one job type's runners; returns the maker it replaced.
    static Factory set_factory(JobType type, Factory factory);

    // The delay before retry number job.retry_count (already counted) by the job's algorithm and
    // cap, before the 2147483-second limit. Random draws come from `rng`.
    static qint64 retry_delay(const JobDefData& job, std::mt19937& rng);
    // A uniform integer of [lo, hi], every value equally likely.
    static qint64 draw(std::mt19937& rng, qint64 lo, qint64 hi);

    // Milliseconds left of the attempt's timeout; none when no attempt is timed.
    std::optional<qint64> timeout_remaining_ms() const;
    bool holds_task() const { return bool(m_task); }

signals:
    void task_updated(const JQ::Task& task);
    void task_failed(const JQ::Task& task);
    void task_retry(const JQ::Task& task);
    void task_completed(const JQ::Task& task);

public slots:
    // Takes the task and runs its first attempt; what start() returned.
    bool exec(const JQ::Task& task);
    // Drops the task without a signal, stopping what runs.
    void abort();

protected:
    void set_status(Job::Status status) { m_status = status; }
    Job::Status status() const { return m_status; }
    // Ends a successful attempt; the subclass has set the status to completed.
    void complete();
    // Ends a failed attempt with the failure kind in the status: retried, or failed for good.
    void handle_result();
    const Task& task() const { return m_task; }
    bool aborted() const { return m_aborted; }

    const Args* const args;
    const long tid;

private:
    bool run_attempt();
    void on_timeout();
    void arm_timeout();

    bool m_aborted = false;
    Task m_task;
    Job::Status m_status = Job::Created;
    QTimer* m_timeout_timer;
    QTimer* m_retry_timer;
    // The timeout of one attempt may ask for more than one timer interval can hold.
    QDeadlineTimer m_deadline;
    std::unique_ptr<std::mt19937> m_rng;
};

} // namespace JQ
