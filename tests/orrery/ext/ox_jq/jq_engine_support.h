#pragma once
// Shared pieces of the job-queue engine tests: a scripted runner in place of the HTTP runner, a
// recording IMonitor, a recording IOpenTelemetry provider, and waits that keep the event loop going.

#include "../kite_db/kite_db_application.h"
#include "jq_test_support.h"

#include <ox_jq_manager.h>
#include <ox_jq_queue_scheduler.h>
#include <ox_jq_runner.h>

#include <imonitor.h>
#include <iopentelemetry.h>
#include <monitor_jobqueue_event.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <vector>

namespace jqtest {

// Runs the event loop of the calling thread until the condition holds; false after the deadline.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// A runner whose attempts follow the job's target, a comma-separated list with one step per
// attempt (the last one repeats): "complete", "fail" (failed-worker-error), "refuse" (start fails),
// "hang" (ends only by the timeout) and "gate" (completes once ScriptedRunner::gate_open is set).
// "invalid" as a whole target fails the runner's own job check.
class ScriptedRunner : public JQ::Runner
{
public:
    using JQ::Runner::Runner;

    static inline std::atomic<int> validated{0};
    static inline std::atomic<int> prepared{0};
    static inline std::atomic<int> stopped{0};
    static inline std::atomic<bool> gate_open{false};

    // The job names in the order their attempts started.
    static QStringList started()
    {
        QMutexLocker lock(&s_mutex);
        return s_started;
    }
    static void reset()
    {
        QMutexLocker lock(&s_mutex);
        s_started.clear();
        validated = 0;
        prepared = 0;
        stopped = 0;
        gate_open = false;
    }

    // Registers the runner for HTTP jobs while it lives.
    class Install
    {
    public:
        Install()
        {
            reset();
            m_previous = JQ::Runner::set_factory(JQ::JobType::Http, [](const JQ::Args* args, QObject* parent) {
                return std::make_shared<ScriptedRunner>(args, parent);
            });
        }
        ~Install()
        {
            JQ::Runner::set_factory(JQ::JobType::Http, m_previous);
            JQ::Runner::release_all_runners();
        }

    private:
        JQ::Runner::Factory m_previous;
    };

    void validate(const JQ::JobDef& job) override
    {
        ++validated;
        if (job->target == QLatin1String("invalid"))
            throw JQ::Exception("Invalid target", JQ::Exception::InvalidArgument);
    }

    void prepare(JQ::JobDef&) override { ++prepared; }

    bool start() override
    {
        const JQ::Task current = task();
        current.lock_for_read();
        const QStringList steps = current->job_copy->target.split(QLatin1Char(','));
        const QString step = steps.value(std::min<qsizetype>(current->job_copy->retry_count, steps.size() - 1));
        const QString name = current->job_copy->name.value_or(QString());
        current.unlock();
        {
            QMutexLocker lock(&s_mutex);
            s_started << name;
        }
        // Ends the attempt later on this thread, as a real runner's process or reply would.
        const auto later = [this, current](JQ::Job::Status status) {
            QTimer::singleShot(0, this, [this, current, status] {
                if (aborted() || !task() || &*task() != &*current)
                    return;
                set_status(status);
                if (status == JQ::Job::Completed)
                    complete();
                else
                    handle_result();
            });
        };
        if (step == QLatin1String("complete")) {
            later(JQ::Job::Completed);
        } else if (step == QLatin1String("fail")) {
            later(JQ::Job::FailedWorkerError);
        } else if (step == QLatin1String("refuse")) {
            set_status(JQ::Job::FailedNoWorker);
            handle_result();
            return false;
        } else if (step == QLatin1String("gate")) {
            auto* poll = new QTimer(this);
            QObject::connect(poll, &QTimer::timeout, this, [this, current, poll] {
                if (aborted() || !task() || &*task() != &*current) {
                    poll->deleteLater();
                } else if (gate_open.load()) {
                    poll->deleteLater();
                    set_status(JQ::Job::Completed);
                    complete();
                }
            });
            poll->start(5);
        }
        return true;
    }

    void stop() override { ++stopped; }

private:
    static inline QMutex s_mutex;
    static inline QStringList s_started;
};

// Keeps every job-queue event that monitoring is handed.
class RecordingMonitor : public VornPHPX::IMonitor
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IMonitor)
public:
    struct Record {
        int type = 0;
        Monitor::JobQueueEvent event;
    };

    void triggerEvent(int type, const QVariant& data) override
    {
        QMutexLocker lock(&m_mutex);
        m_records.push_back({type, data.value<Monitor::JobQueueEvent>()});
    }

    std::vector<Record> records() const
    {
        QMutexLocker lock(&m_mutex);
        return m_records;
    }

private:
    mutable QMutex m_mutex;
    std::vector<Record> m_records;
};

// An OpenTelemetry provider that keeps the job events it is handed.
class RecordingTelemetry : public VornPHPX::IOpenTelemetry
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IOpenTelemetry)
public:
    void exportEvent(const Orrery::OTel::Event&) override {}
    void exportJobEvent(const JobEvent& event) override { events.push_back(event); }

    std::vector<JobEvent> events;
};

// A manager over a fresh job-queue database, with the scripted runner for HTTP jobs; the tasks it
// reports finished are kept.
class ManagerFixture : public StorageFixture
{
protected:
    kitetest::Application app;
    ScriptedRunner::Install install;
    std::unique_ptr<JQ::Manager> manager;
    QList<JQ::Task> finished;

    void TearDown() override
    {
        stop();
        StorageFixture::TearDown();
    }

    bool start(VornPHPX::IApplication* application = nullptr)
    {
        manager = std::make_unique<JQ::Manager>(args);
        QObject::connect(manager.get(), &JQ::Manager::task_finished, [this](const JQ::Task& t) { finished << t; });
        return manager->init(application ? application : &app, handler);
    }

    void stop(VornPHPX::IApplication* application = nullptr)
    {
        if (!manager)
            return;
        manager->pre_finalize();
        manager->finalize(application ? application : &app);
        manager.reset();
    }

    JQ::QueueScheduler* scheduler(const QVariant& selector)
    {
        QReadLocker lock(&manager->lock());
        return manager->find_scheduler(selector);
    }

    qint64 id_of(const QVariant& selector) { return scheduler(selector)->queue()->id; }

    bool finished_count(int n) { return wait_until([&] { return finished.size() >= n; }); }
};

} // namespace jqtest
