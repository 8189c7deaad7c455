/*
 * Routes operations on queues and jobs to the scheduler of the queue concerned, and keeps the
 * registry that finds it: schedulers in a list and by name and id, live jobs by id. The public
 * operations that change the registry take m_lock for writing; the _unlocked ones expect the
 * caller to hold it, so an import can combine several under one lock. Listings, exports and
 * import_jobs do their database work outside it. The schedulers' signals are re-emitted here for
 * the session, the IJobQueue object and the OpenTelemetry export. init comes before post_init,
 * pre_finalize before finalize.
 */
#include "ox_jq_manager.h"

#include "ox_jq_args.h"
#include "ox_jq_cleanup.h"
#include "ox_jq_db.h"
#include "ox_jq_exception.h"
#include "ox_jq_job_queue.h"
#include "ox_jq_queue_scheduler.h"
#include "ox_jq_rpc_jobqueue.h"
#include "ox_jq_runner.h"
#include "ox_jq_session.h"
#include "ox_jq_utils.h"
#include "ox_jq_zeromq.h"

#include <iapplication.h>
#include <vdbstartstep.h>

#include <VLogger.h>
#include <fmt/format.h>

#include <algorithm>

namespace JQ {

namespace {

// Casts through qt_metacast, which compares the iid as a string and so needs no C++ type
// information shared between plug-ins. Gives null without an application, without an object of
// that name, or when the object does not implement the iid.
template <class Interface> Interface* look_up(VornPHPX::IApplication* app, const char* name, const char* iid)
{
    QObject* object = app ? app->getInterface(name) : nullptr;
    return object ? static_cast<Interface*>(object->qt_metacast(iid)) : nullptr;
}

// Returns a copy of the name, which stays usable after the unlock even if modify_queue renames the
// record.
QString queue_name(const QueueAttr& queue)
{
    queue->lock_for_read();
    const QString name = queue->name;
    queue->unlock();
    return name;
}

qint64 queue_id_of(const QueueAttr& queue)
{
    queue->lock_for_read();
    const qint64 id = queue->id;
    queue->unlock();
    return id;
}

} // namespace

// Words for error messages: the string "mail" gives name 'mail', the number 7 gives ID 7.
// find_scheduler tells names from ids by the same type test, so the message matches the lookup
// that failed.
QString describe_queue_id(const QVariant& selector)
{
    if (selector.typeId() == QMetaType::QString)
        return QStringLiteral("name '%1'").arg(selector.toString());
    return QStringLiteral("ID %1").arg(selector.toString());
}

Manager::Manager(const Args& args, QObject* parent) : QObject(parent), m_args(args) {}

Manager::~Manager()
{
    // After finalize these pointers are null and the lists empty, so this has work only when
    // finalize did not run, for instance after an init that stopped half-way. The schedulers go
    // before m_db, which they were given a pointer to.
    delete m_session;
    delete m_job_queue;
    delete_schedulers();
    delete m_cleanup;
    delete m_db;
}

void Manager::delete_schedulers()
{
    // The indexes are emptied before the schedulers are destroyed, so a lookup made meanwhile
    // finds nothing rather than a dangling pointer.
    m_default_scheduler = nullptr;
    m_schedulers_by_name.clear();
    m_schedulers_by_id.clear();
    // Each joins its queue's thread.
    for (QueueScheduler* scheduler : m_schedulers)
        delete scheduler;
    m_schedulers.clear();
    // Schedulers of deleted queues that have not yet gone by themselves. A QPointer whose object
    // is already destroyed yields null, and deleting null does nothing.
    for (const QPointer<QueueScheduler>& scheduler : std::as_const(m_retiring))
        delete scheduler.data();
    m_retiring.clear();
}

// Builds the parts in the order they depend on each other: database and cleanup, the stored
// queues, the default queue, then the front ends. "IJobQueue" is registered last, so other
// plug-ins can find it only once the manager is complete. A false return leaves the parts built so
// far to finalize or the destructor.
bool Manager::init(VornPHPX::IApplication* app, VDb::Handler* handler)
{
    m_app = app;
    m_monitor = look_up<VornPHPX::IMonitor>(app, "IMonitor", VornPHPX_IMonitor_iid);
    if (!m_monitor)
        VLOG(VLogger::Warning, "No IMonitor interface; Job Queue monitoring events disabled");

    // A repeated init replaces the earlier object instead of leaking it; on the first one the
    // pointer is null and the delete does nothing.
    delete m_db;
    m_db = new Db(m_args, handler);
    if (!m_db->init())
        return false;
    delete m_cleanup;
    m_cleanup = new Cleanup(m_args, handler);
    if (!m_cleanup->init())
        return false;
    if (!reload_queues())
        return false;

    // The default queue is the one with the configured name. It is normally among the reloaded
    // queues and is created only when it is not. Jobs scheduled without a queue and lookups of id
    // 0 both end at this pointer.
    m_default_scheduler = find_scheduler_by_name(m_args.default_queue_name);
    if (!m_default_scheduler) {
        try {
            m_default_scheduler =
                VDb::StartStep("Failed to create default queue").run([this] { return make_default_queue(); });
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to create default queue: {}", log_name(QString::fromUtf8(e.what())));
            return false;
        }
        if (!m_default_scheduler) {
            VLOG(VLogger::Error, "No default queue");
            return false;
        }
    }
    // The mark follows the name configured for this start. It is set on the live record under its
    // write lock; nothing is stored here.
    const QueueAttr& default_queue = m_default_scheduler->queue();
    default_queue->lock_for_write();
    default_queue->is_default = true;
    default_queue->unlock();

    delete m_session;
    m_session = new Session(m_args, this);
    // Queued like the IJobQueue relays: notifications go out after the operation that caused them.
    connect(this, &Manager::queue_status_changed, m_session, &Session::queue_status_changed, Qt::QueuedConnection);
    connect(this, &Manager::job_status_changed, m_session, &Session::job_status_changed, Qt::QueuedConnection);
    connect(this, &Manager::task_finished, m_session, &Session::task_finished, Qt::QueuedConnection);
    connect(this, &Manager::job_finished, m_session, &Session::job_finished, Qt::QueuedConnection);
    if (!m_session->init(app))
        return false;

    m_zeromq = std::make_unique<ZeroMQ>(this);
    if (!m_zeromq->init(app))
        return false;
    m_rpc_service = std::make_unique<rpc::JobQueue>(this);
    if (!m_rpc_service->init(app))
        return false;

    delete m_job_queue;
    m_job_queue = new JobQueue(this);
    // Signal to signal with the default connection type: emitted on the thread of m_job_queue it
    // is relayed at once, unlike the queued ones below.
    connect(this, &Manager::job_scheduled_by_php, m_job_queue, &VornPHPX::IJobQueue::job_scheduled_by_php);
    // Queued: the other plug-ins' listeners then never run inside an operation that holds the
    // manager's lock, and may call back into it (statistics) without a deadlock.
    connect(this, &Manager::queue_status_changed, m_job_queue, &JobQueue::queue_status_has_changed,
            Qt::QueuedConnection);
    connect(this, &Manager::task_finished, m_job_queue, &JobQueue::task_has_finished, Qt::QueuedConnection);
    connect(this, &Manager::job_status_changed, m_job_queue, &JobQueue::job_status_has_changed,
            Qt::QueuedConnection);
    connect(this, &Manager::job_finished, m_job_queue, &JobQueue::job_has_finished, Qt::QueuedConnection);
    app->registerInterface("IJobQueue", m_job_queue);

    return true;
}

// The start step may run this more than once, hence the look into the database before creating: a
// later run adopts the queue an earlier one stored instead of storing a second of the same name.
QueueScheduler* Manager::make_default_queue()
{
    const QString& name = m_args.default_queue_name;
    // A run whose commit was kept before its loss was seen made it.
    for (const QueueAttr& queue : m_db->get_running_or_suspended_queues()) {
        if (queue_name(queue) == name)
            return add_scheduler(queue);
    }
    // create_queue takes m_lock itself, which init does not hold here. It returns the record
    // rather than the scheduler, so the scheduler is found again by its id.
    Attributes attrs;
    attrs.values.insert(Queue::name, name);
    return find_scheduler(queue_id_of(create_queue(attrs)));
}

// Only the database read is inside the start step. The schedulers are made afterwards from the
// finished list, so a repeated read cannot register a queue twice.
bool Manager::reload_queues()
{
    VLOG(VLogger::Info, "Reloading Job Queue queues from the database");
    QList<QueueAttr> queues;
    try {
        queues = VDb::StartStep("Failed to reload queues").run([this] {
            return m_db->get_running_or_suspended_queues();
        });
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to reload queues: {}", e.what());
        return false;
    }
    // Each queue is registered first and then loads its jobs, for which it is handed the shared
    // job index; the message below counts that index.
    for (const QueueAttr& queue : std::as_const(queues))
        add_scheduler(queue)->reload_jobs(m_jobs);
    VLOG(VLogger::Info, "Reloaded {} Job Queue jobs in {} queues", m_jobs.size(), m_schedulers_by_id.size());
    return true;
}

// Enters a queue into the list and both indexes, which have to agree: whatever is added here,
// delete_queue_unlocked must take out again. After init the callers hold the write lock.
QueueScheduler* Manager::add_scheduler(const QueueAttr& queue)
{
    // Qt lets an object be moved only by the thread it lives in, so the creating thread has to
    // hand it over here. Queued calls to the scheduler, such as retire, then run in the event loop
    // of the manager's thread.
    auto* scheduler = new QueueScheduler(queue, this, m_db);
    // Made on the node link's thread too; it lives on the manager's.
    if (scheduler->thread() != thread())
        scheduler->moveToThread(thread());
    m_schedulers.push_back(scheduler);
    m_schedulers_by_name.insert(queue_name(queue), scheduler);
    m_schedulers_by_id.insert(queue_id_of(queue), scheduler);
    // These connections are of the automatic type: a signal emitted on the manager's thread is
    // passed on at once, one from another thread is queued to it. For one signal, slots are called
    // in the order of connecting, which the two job_finished lines depend on.
    connect(scheduler, &QueueScheduler::queue_status_changed, this, &Manager::queue_status_changed);
    connect(scheduler, &QueueScheduler::job_status_changed, this, &Manager::job_status_changed);
    // The registry lets a finished job go before anyone hears of it.
    connect(scheduler, &QueueScheduler::job_finished, this, &Manager::do_finish_job);
    connect(scheduler, &QueueScheduler::job_finished, this, &Manager::job_finished);
    connect(scheduler, &QueueScheduler::task_finished, this, &Manager::task_finished);
    return scheduler;
}

// The manager's lock is taken first and the record's inside it, the order the other operations
// follow too. An id that has already left the index, as after delete_job, is removed without
// effect.
void Manager::do_finish_job(const JobDef& job)
{
    QWriteLocker lock(&m_lock);
    job->lock_for_read();
    m_jobs.remove(job->id);
    job->unlock();
}

// A session that cannot start makes the start fail, while a missing IOpenTelemetry just leaves the
// export off.
bool Manager::post_init(VornPHPX::IApplication* app)
{
    if (m_zeromq)
        m_zeromq->post_init(app);
    if (m_rpc_service)
        m_rpc_service->post_init(app);
    if (m_session && !m_session->post_init(app))
        return false;
    m_otel = look_up<VornPHPX::IOpenTelemetry>(app, "IOpenTelemetry", VornPHPX_IOpenTelemetry_iid);
    if (!m_otel)
        return true;
    // The unique connection keeps a repeated post_init from exporting each finished task twice.
    connect(this, &Manager::task_finished, this, &Manager::export_job_event, Qt::UniqueConnection);
    VLOG(VLogger::Notice, "OpenTelemetry exporter for Job Queue events enabled");
    return true;
}

void Manager::export_job_event(const Task& task)
{
    // The connection outlives pre_finalize, which clears m_otel, so a task reported during the
    // stop ends here.
    if (!m_otel)
        return;
    VornPHPX::IOpenTelemetry::JobEvent event;
    // The event is filled under the record locks and exported after their release, so a slow
    // exporter does not hold up whoever wants to write to the task or job.
    task.lock_for_read();
    event.task_id = task->id;
    event.status = quint8(task->status);
    task.lock_job_for_read();
    event.queue_id = task->job->queue_id;
    event.queue_name = task->job->queue_name.toStdString();
    event.job_id = task->job->id;
    task.unlock_job();
    task.unlock();
    m_otel->exportJobEvent(event);
}

// Without a monitor the event is dropped, so callers need not test for one. finalize clears
// m_monitor after the schedulers are gone.
void Manager::trigger_monitor_event(unsigned int type, const Monitor::JobQueueEvent& event)
{
    if (m_monitor)
        m_monitor->triggerEvent(int(type), QVariant::fromValue(event));
}

// First half of the stop: tasks that finish from here on are not exported, and the front ends are
// told of the stop but stay allocated for finalize. The null tests cover an init that failed
// before making them.
void Manager::pre_finalize()
{
    m_otel = nullptr;
    if (m_session)
        m_session->pre_finalize();
    if (m_rpc_service)
        m_rpc_service->pre_finalize();
    if (m_zeromq)
        m_zeromq->pre_finalize();
}

void Manager::finalize(VornPHPX::IApplication* app)
{
    // The front ends go first: nothing reaches the manager through them any more.
    if (m_session) {
        m_session->finalize();
        delete m_session;
        m_session = nullptr;
    }
    if (m_zeromq) {
        m_zeromq->finalize();
        m_zeromq.reset();
    }
    if (m_rpc_service) {
        m_rpc_service->finalize();
        m_rpc_service.reset();
    }
    // Unregistered before it is deleted, so that no plug-in can look up a destroyed object.
    if (m_job_queue) {
        if (app)
            app->unregisterInterface("IJobQueue", m_job_queue);
        delete m_job_queue;
        m_job_queue = nullptr;
    }
    // The schedulers were given m_db and their threads are joined here, so the database object has
    // to outlive them.
    delete_schedulers();
    if (m_cleanup) {
        m_cleanup->finalize();
        delete m_cleanup;
        m_cleanup = nullptr;
    }
    if (m_db) {
        m_db->finalize();
        delete m_db;
        m_db = nullptr;
    }
    m_monitor = nullptr;
    // Comes after the queues' threads have been joined, so none of them can still be using a
    // runner.
    Runner::release_all_runners();
    // The refusals' counts of the last interval, told at the stop.
    m_refusals.flush();
}

VornPHPX::IJobQueue::Statistics Manager::statistics()
{
    VornPHPX::IJobQueue::Statistics stats;
    QReadLocker lock(&m_lock);
    // Tasks of suspended queues count as well: with a suspended queue of 4 tasks and two active
    // ones of 2 and 0, the result is 1 suspended, 2 active and 6 queued tasks. Deleted queues
    // waiting to be destroyed have left this list and are not counted.
    for (const QueueScheduler* scheduler : m_schedulers) {
        if (scheduler->is_suspended())
            ++stats.suspended_queues;
        else
            ++stats.active_queues;
        stats.queued_tasks += scheduler->task_count();
    }
    return stats;
}

// Id 0 stands for the default queue, whatever its real id is, and gives null until init has set
// one. Takes no lock itself.
QueueScheduler* Manager::find_scheduler(qint64 id) const
{
    if (id == 0)
        return m_default_scheduler;
    return m_schedulers_by_id.value(id, nullptr);
}

QueueScheduler* Manager::find_scheduler_by_name(const QString& name) const
{
    return m_schedulers_by_name.value(name, nullptr);
}

// A string is taken as a name even if it consists of digits: "12" looks for a queue called 12, the
// number 12 for the queue with that id. A value of another type counts as an id if it converts to
// a number and finds nothing otherwise.
QueueScheduler* Manager::find_scheduler(const QVariant& selector) const
{
    // Without this test a typed null number would convert to 0 and select the default queue.
    if (!selector.isValid() || selector.isNull())
        return nullptr;
    if (selector.typeId() == QMetaType::QString)
        return find_scheduler_by_name(selector.toString());
    bool ok = false;
    const qint64 id = selector.toLongLong(&ok);
    return ok ? find_scheduler(id) : nullptr;
}

// Gives the real id of a live queue, so 0 becomes the default queue's own id, or -1 when there is
// none.
qint64 Manager::queue_id(qint64 id) const
{
    const QueueScheduler* scheduler = find_scheduler(id);
    return scheduler ? queue_id_of(scheduler->queue()) : -1;
}

qint64 Manager::queue_id(const QString& name) const
{
    const QueueScheduler* scheduler = find_scheduler_by_name(name);
    return scheduler ? queue_id_of(scheduler->queue()) : -1;
}

// Turns a failed lookup into an exception that names the selector, so callers use the result
// without a null test.
QueueScheduler* Manager::require_scheduler(const QVariant& selector) const
{
    QueueScheduler* scheduler = find_scheduler(selector);
    if (!scheduler)
        throw_invalid("No queue with the {}", describe_queue_id(selector));
    return scheduler;
}

bool Manager::has_queue(const QVariant& selector)
{
    QReadLocker lock(&m_lock);
    return find_scheduler(selector) != nullptr;
}

bool Manager::is_queue_suspended(const QVariant& selector)
{
    QReadLocker lock(&m_lock);
    return require_scheduler(selector)->is_suspended();
}

// True for an empty list too, as std::all_of defines it.
bool Manager::are_queues_suspended()
{
    QReadLocker lock(&m_lock);
    return std::all_of(m_schedulers.cbegin(), m_schedulers.cend(),
                       [](const QueueScheduler* scheduler) { return scheduler->is_suspended(); });
}

QueueAttr Manager::get_queue(const QVariant& selector)
{
    {
        // The handle returned here refers to the live record, so the caller has to lock it for
        // reading. The block ends the manager's lock before the database is asked below.
        QReadLocker lock(&m_lock);
        if (const QueueScheduler* scheduler = find_scheduler(selector))
            return scheduler->queue();
    }
    // Names are resolved among the live queues alone; the database lookup below goes by id.
    if (selector.typeId() == QMetaType::QString)
        throw_invalid("No queue with the {}", describe_queue_id(selector));
    if (!m_db)
        refuse(Exception::OperationFailed, "Not initialized");
    // A queue that is no longer live (a deleted one) is read from the database.
    return m_db->get_queue(selector.toLongLong());
}

QList<QueueAttr> Manager::get_queues()
{
    QReadLocker lock(&m_lock);
    QList<QueueAttr> queues;
    queues.reserve(qsizetype(m_schedulers.size()));
    for (const QueueScheduler* scheduler : m_schedulers)
        queues.append(scheduler->queue());
    return queues;
}

void Manager::suspend_queue(const QVariant& selector)
{
    // This passes false, as the other plain suspend and resume operations do. modify_queue and
    // import_queue_unlocked pass true, after they have applied the attributes to the record.
    QWriteLocker lock(&m_lock);
    require_scheduler(selector)->suspend(false);
}

void Manager::resume_queue(const QVariant& selector)
{
    QWriteLocker lock(&m_lock);
    require_scheduler(selector)->resume(false);
}

void Manager::suspend_queues()
{
    // One write lock spans the whole pass, so no queue is added or removed between the first and
    // the last suspend.
    QWriteLocker lock(&m_lock);
    for (QueueScheduler* scheduler : m_schedulers)
        scheduler->suspend(false);
}

void Manager::resume_queues()
{
    QWriteLocker lock(&m_lock);
    for (QueueScheduler* scheduler : m_schedulers)
        scheduler->resume(false);
}

QueueAttr Manager::create_queue(const Attributes& attrs)
{
    // The name is checked before the lock is taken, as this needs nothing from the registry.
    if (!attrs.contains(Queue::name))
        throw_invalid("Missing queue name attribute");
    const QString name = attrs.value(Queue::name).toString();
    if (name.isEmpty())
        throw_invalid("Empty queue name attribute");
    QWriteLocker lock(&m_lock);
    return create_queue_unlocked(name, attrs)->queue();
}

// The refusals written out here come before the store, so a queue refused by them leaves nothing
// in the database or the registry. Callers hold the write lock, which keeps the name free between
// the check and add_scheduler.
QueueScheduler* Manager::create_queue_unlocked(const QString& name, const Attributes& attrs)
{
    if (m_schedulers_by_name.contains(name))
        throw_invalid("A Job Queue queue with the name '{}' already exists", name);
    // With max_queues at 3 and three live queues, a fourth is refused. The default queue counts;
    // deleted queues do not, since they leave m_schedulers at once.
    if (qsizetype(m_schedulers.size()) >= m_args.max_queues)
        refuse(Exception::OperationFailed, "Maximum number of Job Queue queues reached");
    if (!fits_name_column(name))
        throw_invalid("Invalid 'name' attribute value '{}'", name);
    if (!m_db)
        refuse(Exception::OperationFailed, "Not initialized");
    QueueAttr queue = QueueAttr::create(&m_args, name);
    queue->from_attributes(attrs);
    // Stored before the scheduler is made: if the store throws, there is no worker and no index
    // entry to take back.
    m_db->store_queue(queue);
    emit queue_status_changed(queue);
    QueueScheduler* scheduler = add_scheduler(queue);
    VLOG(VLogger::Notice, "Created Job Queue queue '{}' with ID value {}", log_name(name), queue_id_of(queue));
    return scheduler;
}

QueueAttr Manager::modify_queue(const Attributes& attrs)
{
    if (!attrs.contains(Queue::id) && !attrs.contains(Queue::name))
        throw_invalid("Missing queue name or ID attribute");
    // The id wins when both are given: id 5 with the name "b" selects queue 5 and renames it to
    // "b". A name alone just selects the queue, so a rename needs the id.
    const QVariant selector = attrs.contains(Queue::id) ? attrs.value(Queue::id) : attrs.value(Queue::name);
    QWriteLocker lock(&m_lock);
    QueueScheduler* scheduler = modify_queue_attributes(require_scheduler(selector), attrs);
    // The record alone does not stop or start the worker: a changed suspended flag is a request to
    // it, as suspend_queue and resume_queue make one.
    if (const QVariant flag = attrs.value(Queue::suspended); is_given(flag) && flag.toBool() != scheduler->is_suspended()) {
        if (flag.toBool())
            scheduler->suspend(true);
        else
            scheduler->resume(true);
    }
    return scheduler->queue();
}

// Applies the attributes and keeps the name index in step with the record. A name that is absent,
// null, not a string or equal to the current one is no rename and leaves the index alone.
QueueScheduler* Manager::modify_queue_attributes(QueueScheduler* scheduler, const Attributes& attrs)
{
    const QueueAttr& queue = scheduler->queue();
    const QString current = queue_name(queue);
    const QVariant value = attrs.value(Queue::name);
    if (value.isValid() && !value.isNull() && value.typeId() == QMetaType::QString && value.toString() != current) {
        const QString name = value.toString();
        if (scheduler == m_default_scheduler)
            throw_invalid("Default queue name cannot be changed");
        if (m_schedulers_by_name.contains(name))
            throw_invalid("A queue with the name '{}' already exists", name);
        // The index changes only after modify has returned, so if modify throws, the queue can
        // still be found under its old name. For a rename from "a" to "b", the entry "a" goes and
        // "b" points to the same scheduler.
        scheduler->modify(attrs);
        m_schedulers_by_name.remove(current);
        m_schedulers_by_name.insert(name, scheduler);
    } else {
        scheduler->modify(attrs);
    }
    // Emitted for each accepted call, even if no value differs from before.
    emit queue_status_changed(queue);
    return scheduler;
}

void Manager::delete_queue(const QVariant& selector)
{
    QWriteLocker lock(&m_lock);
    delete_queue_unlocked(selector);
}

void Manager::delete_queue_unlocked(const QVariant& selector)
{
    // The default queue is refused here, so m_default_scheduler stays valid until
    // delete_schedulers clears it.
    QueueScheduler* scheduler = require_scheduler(selector);
    if (scheduler == m_default_scheduler)
        throw_invalid("Default queue cannot be deleted");
    if (!scheduler->is_suspended())
        refuse(Exception::OperationFailed, "Queue with the {} is not suspended", describe_queue_id(selector));
    // Done before the registry is touched: if it throws, the queue stays registered and can be
    // deleted again later.
    scheduler->delete_queue();

    const QueueAttr queue = scheduler->queue();
    const qint64 id = queue_id_of(queue);
    const QString name = queue_name(queue);
    m_schedulers_by_id.remove(id);
    // The name index may hold the name the queue had when it was indexed.
    for (auto it = m_schedulers_by_name.begin(); it != m_schedulers_by_name.end();) {
        if (it.value() == scheduler)
            it = m_schedulers_by_name.erase(it);
        else
            ++it;
    }
    const auto it = std::find(m_schedulers.begin(), m_schedulers.end(), scheduler);
    if (it == m_schedulers.end())
        VLOG(VLogger::Error, "No queue scheduler with the ID {}", id);
    else
        m_schedulers.erase(it);
    // Destroyed on this thread once the worker's reports of the deleted tasks are stored.
    m_retiring.removeIf([](const QPointer<QueueScheduler>& s) { return s.isNull(); });
    // From here on this list is what still knows the scheduler, so that delete_schedulers can
    // destroy it if the stop comes before retire has done its work.
    m_retiring.append(scheduler);
    // Queued, so that retire runs from the event loop of the scheduler's thread and not inside
    // this call, which holds the manager's lock.
    QMetaObject::invokeMethod(scheduler, &QueueScheduler::retire, Qt::QueuedConnection);
    VLOG(VLogger::Notice, "Deleted Job Queue queue '{}' with the ID value {}", log_name(name), id);
}


// Knows live jobs only: finished and deleted ones have left m_jobs. get_job asks the database
// instead.
JobDef Manager::require_job(qint64 job_id) const
{
    const auto found = m_jobs.constFind(job_id);
    if (found == m_jobs.constEnd())
        throw_invalid("No job with ID {}", QString::number(job_id));
    return *found;
}

// A live job whose queue is not registered is a broken state rather than wrong input, hence
// OperationFailed instead of throw_invalid.
QueueScheduler* Manager::job_scheduler(const JobDef& job) const
{
    job->lock_for_read();
    const qint64 queue_id = job->queue_id;
    job->unlock();
    QueueScheduler* scheduler = find_scheduler(queue_id);
    if (!scheduler)
        refuse(Exception::OperationFailed, "No queue with the ID {}", QString::number(queue_id));
    return scheduler;
}

JobDef Manager::schedule_job(const Attributes& attrs, bool may_create_queue)
{
    QWriteLocker lock(&m_lock);
    return schedule_job_unlocked(attrs, may_create_queue);
}

// Chooses the queue, then adds the job. Without a queue attribute it is the default queue; a
// string is a name, which may create the queue if the caller allows it; a number is the id of an
// existing queue, with 0 again meaning the default. An id is not created even when
// may_create_queue is set.
JobDef Manager::schedule_job_unlocked(const Attributes& attrs, bool may_create_queue)
{
    QueueScheduler* scheduler = m_default_scheduler;
    if (attrs.contains(Job::queue)) {
        const QVariant queue = attrs.value(Job::queue);
        if (!is_given(queue))
            throw_invalid("Invalid 'queue' attribute");
        if (queue.typeId() == QMetaType::QString) {
            scheduler = find_scheduler_by_name(queue.toString());
            if (!scheduler && !may_create_queue)
                throw_invalid("No queue with the {}", describe_queue_id(queue));
            // The new queue gets its name and no other attributes. It is stored and registered
            // before the job is added, so it remains if add_job throws.
            if (!scheduler)
                scheduler = create_queue_unlocked(queue.toString(), Attributes());
        } else {
            bool ok = false;
            const qint64 id = queue.toLongLong(&ok);
            if (!ok)
                throw_invalid("Invalid 'queue' attribute");
            scheduler = find_scheduler(id);
            if (!scheduler)
                throw_invalid("No queue with the ID {}", QString::number(id));
        }
    }
    if (!scheduler)
        refuse(Exception::OperationFailed, "Not initialized");
    JobDef job = scheduler->add_job(attrs);
    // Indexed once add_job has accepted the job. The write lock is still held, so if a worker
    // finishes the job at once, do_finish_job has to wait and removes it after this insert.
    m_jobs.insert(job->id, job);
    return job;
}

JobDef Manager::modify_job(const Attributes& attrs)
{
    QWriteLocker lock(&m_lock);
    return modify_job_unlocked(attrs);
}

// A job stays in its queue: a queue attribute is accepted only if it names the one the job is in.
// For a job in queue 7, called "mail", the values "mail" and 7 pass, while 8 and "news" are
// refused, and so is 0 even if queue 7 is the default.
JobDef Manager::modify_job_unlocked(const Attributes& attrs)
{
    JobDef job = require_job(attrs.id);
    if (attrs.contains(Job::queue)) {
        job->lock_for_read();
        const qint64 own_id = job->queue_id;
        const QString own_name = job->queue_name;
        job->unlock();
        const QVariant queue = attrs.value(Job::queue);
        bool same = false;
        if (queue.typeId() == QMetaType::QString) {
            same = queue.toString() == own_name;
        } else {
            bool ok = false;
            const qint64 id = queue.toLongLong(&ok);
            same = ok && id == own_id;
        }
        if (!same)
            throw_invalid("Queue identifier cannot be modified");
    }
    return job_scheduler(job)->modify_job(job, attrs);
}

void Manager::delete_job(qint64 job_id, std::optional<qint64> queue_id)
{
    QWriteLocker lock(&m_lock);
    delete_job_unlocked(job_id, queue_id);
}

void Manager::delete_job_unlocked(qint64 job_id, std::optional<qint64> queue_id)
{
    const JobDef job = require_job(job_id);
    job->lock_for_read();
    const qint64 own_id = job->queue_id;
    job->unlock();
    // The optional queue id is a cross-check, not a selector: job 12 of queue 3 asked for with
    // queue 4 is reported as not found there.
    if (queue_id && *queue_id != own_id)
        throw_invalid("No job with ID {} in the queue with ID {}", QString::number(job_id), QString::number(*queue_id));
    // The scheduler goes first: if it refuses by throwing, the job stays in the index and can
    // still be addressed.
    job_scheduler(job)->delete_job(job);
    m_jobs.remove(job_id);
}

void Manager::suspend_job(qint64 job_id)
{
    QWriteLocker lock(&m_lock);
    suspend_job_unlocked(job_id);
}

void Manager::suspend_job_unlocked(qint64 job_id)
{
    const JobDef job = require_job(job_id);
    // The job stays in m_jobs, since a suspended job is still live and must be found again by
    // resume_job.
    job_scheduler(job)->suspend_job(job);
}

void Manager::resume_job(qint64 job_id)
{
    QWriteLocker lock(&m_lock);
    resume_job_unlocked(job_id);
}

void Manager::resume_job_unlocked(qint64 job_id)
{
    const JobDef job = require_job(job_id);
    job_scheduler(job)->resume_job(job);
}

void Manager::run_job_now(qint64 job_id)
{
    QWriteLocker lock(&m_lock);
    run_job_now_unlocked(job_id);
}

void Manager::run_job_now_unlocked(qint64 job_id)
{
    const JobDef job = require_job(job_id);
    QueueScheduler* scheduler = job_scheduler(job);
    // Status and text are copied in one locked read, so the message describes the record as it was
    // when tested.
    job->lock_for_read();
    const bool running = job->status == Job::Running;
    const QString text = job->to_string();
    job->unlock();
    if (running)
        throw_invalid("Job with the ID {} is already running", text);
    scheduler->run_now(job);
}

bool Manager::is_job_suspended(qint64 job_id)
{
    QReadLocker lock(&m_lock);
    // An id that is not live throws here instead of counting as not suspended.
    const JobDef job = require_job(job_id);
    job->lock_for_read();
    const bool suspended = job->status == Job::Suspended;
    job->unlock();
    return suspended;
}

JobDef Manager::get_job(qint64 job_id, std::optional<qint64> queue_id)
{
    // Read from the database before the manager's lock is taken, so a job that has left m_jobs can
    // be found as well. The -1 is a filler for a missing queue id; the last argument tells whether
    // one was given.
    JobDef job = m_db->get_job(job_id, queue_id.value_or(-1), queue_id.has_value());
    QReadLocker lock(&m_lock);
    if (const QueueScheduler* scheduler = find_scheduler(job->queue_id)) {
        const QueueAttr& queue = scheduler->queue();
        queue->lock_for_read();
        // The retry mode comes from the live queue, so a change made to the queue shows at once.
        // If the queue is no longer live, the job keeps what the database gave.
        job->retry_mode = queue->retry_mode;
        queue->unlock();
    }
    return job;
}

// Works in two steps: the job ids are collected under the read lock, the records read from the
// database after it. A job may change in between, so its record shows the state at the time of the
// read.
QList<JobDef> Manager::get_jobs(const QVariant& selector, const std::optional<QString>& name)
{
    const JobFilter filter{name, true};
    QList<std::pair<qint64, QList<qint64>>> listed; // queue id, job ids
    {
        QReadLocker lock(&m_lock);
        // An invalid selector means all live queues. One that is valid but null is a failed lookup
        // and throws.
        if (selector.isValid()) {
            QueueScheduler* scheduler = require_scheduler(selector);
            listed.append({queue_id_of(scheduler->queue()), scheduler->job_ids(filter)});
        } else {
            for (QueueScheduler* scheduler : m_schedulers)
                listed.append({queue_id_of(scheduler->queue()), scheduler->job_ids(filter)});
        }
    }
    // Read without the manager's lock: the node link and every other caller go on meanwhile.
    QList<JobDef> jobs;
    for (const auto& [queue_id, ids] : std::as_const(listed))
        jobs += m_db->get_listed_jobs(queue_id, ids);
    return jobs;
}

Task Manager::get_task(qint64 task_id)
{
    return m_db->get_task(task_id);
}

QList<Task> Manager::get_job_history(HistoryFilter filter)
{
    const QVariant queue = filter.queue;
    if (is_given(queue)) {
        qint64 id = -1;
        {
            QReadLocker lock(&m_lock);
            // Only strings and 64-bit integers are accepted; a QVariant holding a plain int is
            // refused. Both forms become the queue's real id, so the database filters by one kind
            // of value and 0 finds the default queue's history.
            if (queue.typeId() == QMetaType::QString)
                id = queue_id(queue.toString());
            else if (queue.typeId() == QMetaType::LongLong)
                id = queue_id(queue.toLongLong());
            else
                throw_invalid("Invalid queue value");
        }
        if (id == -1)
            throw_invalid("No queue with the {}", describe_queue_id(queue));
        filter.queue = QVariant(id);
    }
    // If no queue is given, the filter is passed on as it came.
    return m_db->get_job_history(filter);
}

Manager::Exported Manager::export_unlocked(QueueScheduler* scheduler)
{
    // A copy: the live record's job list is nobody's business.
    QueueAttr queue = scheduler->queue();
    // The detach is what copies the record, so the read lock has to span it. Afterwards the copy
    // belongs to the export, and read_exported can fill in its jobs without touching the live
    // queue.
    queue->lock_for_read();
    QueueAttr copy = queue;
    copy.detach();
    queue->unlock();
    return {copy, scheduler->job_ids(JobFilter{})};
}

void Manager::read_exported(QList<Exported>& exported)
{
    // Without the manager's lock, as a listing.
    for (auto& [queue, ids] : exported)
        queue->jobs = m_db->get_listed_jobs(queue->id, ids);
}

QueueAttr Manager::export_queue(const QVariant& selector)
{
    QList<Exported> exported;
    {
        QReadLocker lock(&m_lock);
        exported.append(export_unlocked(require_scheduler(selector)));
    }
    read_exported(exported);
    return exported.first().first;
}

QList<QueueAttr> Manager::export_queues()
{
    QList<Exported> exported;
    {
        // One read lock covers all queues, so the set of queues and job ids belongs to a single
        // moment; the job records are read later.
        QReadLocker lock(&m_lock);
        for (QueueScheduler* scheduler : m_schedulers)
            exported.append(export_unlocked(scheduler));
    }
    read_exported(exported);
    QList<QueueAttr> queues;
    for (const auto& [queue, ids] : std::as_const(exported))
        queues.append(queue);
    return queues;
}

void Manager::import_jobs(const QVariant& selector, const QList<Attributes>& jobs)
{
    QueueScheduler* scheduler = nullptr;
    qint64 queue_id = -1;
    {
        QReadLocker lock(&m_lock);
        scheduler = require_scheduler(selector);
        // The id is kept because a name may stand for another queue after a rename in the
        // meantime; the second lookup then still asks for the same queue.
        queue_id = queue_id_of(scheduler->queue());
    }
    // Built, checked and stored in one transaction without the manager's lock, so that the node
    // link's requests and the other callers go on meanwhile. A scheduler is destroyed only on the
    // manager's thread, through its event loop, which does not run inside this call.
    const QList<Task> tasks = scheduler->store_jobs(jobs);
    QWriteLocker lock(&m_lock);
    if (find_scheduler(queue_id) != scheduler) {
        // The queue was deleted meanwhile: its new jobs go with it.
        for (const Task& task : tasks) {
            // The jobs are already stored but not yet indexed or handed to the worker, so marking
            // their rows as deleted is enough to withdraw them.
            task->job->status = Job::Deleted;
            m_db->update_job_status(task->job);
        }
        throw_invalid("No queue with the {}", describe_queue_id(selector));
    }
    for (const Task& task : tasks) {
        // Indexed before it is handed over, so that do_finish_job finds the entry when the job
        // ends.
        m_jobs.insert(task->job->id, task->job);
        scheduler->hand_over(task, false);
    }
}

// The counterpart of import_jobs for callers that hold the write lock throughout: the queue cannot
// be deleted between storing and handing over, so no second lookup is needed.
void Manager::import_jobs_unlocked(QueueScheduler* scheduler, const QList<Attributes>& jobs)
{
    // The jobs of one entry in one transaction.
    for (const Task& task : scheduler->store_jobs(jobs)) {
        m_jobs.insert(task->job->id, task->job);
        scheduler->hand_over(task, false);
    }
}

void Manager::import_queue(const QueueImport& entry)
{
    QWriteLocker lock(&m_lock);
    import_queue_unlocked(entry);
}

// Replaces the jobs and attributes of an existing queue, or creates the queue if no live one has
// the name. A default entry goes to the default queue whatever it is called, and needs no name.
QueueScheduler* Manager::import_queue_unlocked(const QueueImport& entry)
{
    QueueScheduler* target = nullptr;
    QString name;
    if (entry.is_default) {
        target = m_default_scheduler;
        if (!target)
            refuse(Exception::OperationFailed, "Not initialized");
    } else {
        if (!entry.attrs.contains(Queue::name))
            throw_invalid("Missing queue name attribute");
        name = entry.attrs.value(Queue::name).toString();
        if (name.isEmpty())
            throw_invalid("Empty queue name attribute");
        target = find_scheduler_by_name(name);
    }
    // A missing flag gives an invalid QVariant, which converts to false, so an existing queue is
    // resumed unless the entry asks for it to stay suspended.
    const bool stay_suspended = entry.attrs.value(Queue::suspended).toBool();
    if (target) {
        const QString current = queue_name(target->queue());
        if (!target->is_suspended())
            refuse(Exception::OperationFailed, "The existing queue with the name {} must be suspended", current);
        // Refused before the queue's jobs go, not after.
        if (entry.is_default) {
            const QVariant value = entry.attrs.value(Queue::name);
            if (is_given(value) && value.typeId() == QMetaType::QString && value.toString() != current)
                throw_invalid("Default queue name cannot be changed");
        }
        // The old jobs go before the new ones are stored below, since this call empties the whole
        // queue and would take the imported jobs along.
        target->delete_all_tasks();
        modify_queue_attributes(target, entry.attrs);
        // The queue had to be suspended for the replacement, and the attributes alone do not start
        // its worker.
        if (!stay_suspended)
            target->resume(true);
    } else {
        target = create_queue_unlocked(name, entry.attrs);
    }
    import_jobs_unlocked(target, entry.jobs);
    VLOG(VLogger::Notice, "Imported Job Queue queue '{}' with the ID value {}", log_name(queue_name(target->queue())),
         queue_id_of(target->queue()));
    return target;
}

void Manager::import_queues(const QList<QueueImport>& entries)
{
    QWriteLocker lock(&m_lock);
    import_queues_unlocked(entries);
}

// Replaces the whole set of queues. The list and the suspended state are checked before the first
// change, because the entries are then applied one by one. With the default, a and b live and an
// import of the default, b and c, b is replaced, c created and a deleted.
void Manager::import_queues_unlocked(const QList<QueueImport>& entries)
{
    bool have_default = false;
    QSet<QString> names;
    for (const QueueImport& entry : entries) {
        if (entry.is_default) {
            if (have_default)
                throw_invalid("Only one queue can be marked as default");
            have_default = true;
            continue;
        }
        if (!entry.attrs.contains(Queue::name))
            throw_invalid("All the non-default queues must have names");
        const QString name = entry.attrs.value(Queue::name).toString();
        if (name.isEmpty())
            throw_invalid("Empty queue name attribute");
        // A second entry of the same name would meet the queue of the first, and either be refused
        // or throw away the jobs just imported.
        if (names.contains(name))
            throw_invalid("Duplicate queue name '{}'", name);
        names.insert(name);
    }
    if (!have_default)
        throw_invalid("At least one queue must be marked as default");
    // Covers the queues about to be deleted as well, since delete_queue_unlocked requires them to
    // be suspended.
    for (const QueueScheduler* scheduler : m_schedulers)
        if (!scheduler->is_suspended())
            refuse(Exception::OperationFailed, "All the existing queues must be suspended");
    // Ids are collected first, because deleting erases from the list walked here. The default
    // queue is left out, as it cannot be deleted.
    QList<qint64> doomed;
    for (const QueueScheduler* scheduler : m_schedulers)
        if (scheduler != m_default_scheduler && !names.contains(queue_name(scheduler->queue())))
            doomed.append(queue_id_of(scheduler->queue()));
    for (const QueueImport& entry : entries)
        import_queue_unlocked(entry);
    // The deletions come last, so if an entry's import throws, none of the queues missing from the
    // list has been deleted.
    for (const qint64 id : doomed)
        delete_queue_unlocked(QVariant(id));
}

} // namespace JQ
