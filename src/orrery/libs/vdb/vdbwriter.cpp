#include "vdbwriter.h"

#include "vdbexception.h"
#include "vdbhandler.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <VLogger.h>

#include <algorithm>

#include <pthread.h>

namespace VDb {

namespace {

// How long a writer whose database cannot be reached waits before it tries again.
constexpr int k_retry_ms = 1000;

} // namespace

Writer::Writer(Handler* handler, Options options, QObject* parent)
    : QObject(parent), m_handler(handler), m_options(std::move(options))
{
    m_options.window_ms = std::max(0, m_options.window_ms);
    m_options.batch_items = std::max(1, m_options.batch_items);
    m_options.capacity = std::max<qsizetype>(1, m_options.capacity);
}

Writer::~Writer()
{
    stop();
}

void Writer::start(Hooks hooks)
{
    QMutexLocker lock(&m_mutex);
    if (m_thread)
        return;
    m_hooks = std::move(hooks);
    m_stopping = false;
    m_running = true;
    m_thread = std::make_unique<std::thread>([this] { run(); });
}

bool Writer::post(Work work, Lane lane)
{
    QMutexLocker lock(&m_mutex);
    if (!m_running)
        return false;
    const bool urgent = lane == Lane::Urgent;
    if (lane == Lane::Normal && qsizetype(m_items.size()) >= m_options.capacity) {
        ++m_dropped;
        ++m_dropped_unreported;
        report_drops(false);
        return false;
    }
    Item item{std::move(work), m_next_sequence++, urgent};
    (urgent ? m_urgent : m_items).push_back(std::move(item));
    // The writer sleeps only while the queues are empty; one wake per batch is enough.
    if (urgent || m_items.size() + m_urgent.size() == 1)
        m_wake.wakeOne();
    return true;
}

void Writer::flush()
{
    {
        QMutexLocker lock(&m_mutex);
        const qint64 target = m_next_sequence - 1;
        ++m_flushing;
        m_wake.wakeOne();
        while (m_done_sequence < target && m_thread)
            m_progress.wait(&m_mutex);
        --m_flushing;
    }
    if (QThread::currentThread() == thread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void Writer::stop()
{
    std::unique_ptr<std::thread> thread;
    {
        QMutexLocker lock(&m_mutex);
        m_running = false;
        m_stopping = true;
        m_wake.wakeOne();
        thread = std::move(m_thread);
    }
    if (thread && thread->joinable())
        thread->join();
    QMutexLocker lock(&m_mutex);
    report_drops(true);
    m_progress.wakeAll();
}

qsizetype Writer::backlog() const
{
    QMutexLocker lock(&m_mutex);
    return qsizetype(m_items.size() + m_urgent.size());
}

qint64 Writer::dropped() const
{
    QMutexLocker lock(&m_mutex);
    return m_dropped;
}

qint64 Writer::committed() const
{
    QMutexLocker lock(&m_mutex);
    return m_committed;
}

bool Writer::running() const
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}

void Writer::report_drops(bool force)
{
    if (m_dropped_unreported == 0)
        return;
    // The first drop is told at once, later ones once per interval.
    if (!force && m_since_warning.isValid() && m_since_warning.elapsed() < m_options.warning_interval_ms)
        return;
    VLOG(VLogger::Warning, "The storage queue of {} is full ({} items); {} dropped since the last report",
         m_options.what, m_options.capacity, m_dropped_unreported);
    m_dropped_unreported = 0;
    m_since_warning.restart();
}

void Writer::run()
{
    // Named after its data, so that top and perf tell the storage threads apart (15 bytes at most).
    pthread_setname_np(pthread_self(), m_options.what.toUtf8().left(15).constData());
    Connection connection;
    while (!connection) {
        try {
            connection = m_handler->connection(QString());
        } catch (const VException& e) {
            VLOG(VLogger::Error, "The storage thread of {} has no database connection: {}", m_options.what, e.what());
            QMutexLocker lock(&m_mutex);
            if (m_stopping)
                break;
            m_wake.wait(&m_mutex, QDeadlineTimer(k_retry_ms));
        }
    }
    if (connection && m_hooks.setup)
        m_hooks.setup(connection);

    std::unique_lock<QMutex> lock(m_mutex);
    for (;;) {
        std::deque<Item> batch = take_batch(lock);
        if (batch.empty()) {
            if (m_stopping)
                break;
            continue;
        }
        const bool urgent = batch.front().urgent;
        lock.unlock();
        const bool began = connection && write_batch(connection, batch, urgent);
        if (!connection)
            VLOG(VLogger::Error, "Dropped {} {} without a database connection", batch.size(), m_options.what);
        lock.lock();
        // Everything before the oldest item still queued is done.
        qint64 pending = m_next_sequence;
        if (!m_items.empty())
            pending = std::min(pending, m_items.front().sequence);
        if (!m_urgent.empty())
            pending = std::min(pending, m_urgent.front().sequence);
        m_done_sequence = pending - 1;
        report_drops(false);
        m_progress.wakeAll();
        // A database that refused the batch's transaction is given a moment before the next try.
        if (!began && !m_stopping)
            m_wake.wait(lock.mutex(), QDeadlineTimer(k_retry_ms));
    }
    m_done_sequence = m_next_sequence - 1;
    m_progress.wakeAll();
    lock.unlock();

    if (m_hooks.teardown)
        m_hooks.teardown();
    if (connection)
        m_handler->remove_connection(std::move(connection));
}

std::deque<Writer::Item> Writer::take_batch(std::unique_lock<QMutex>& lock)
{
    while (m_items.empty() && m_urgent.empty() && !m_stopping) {
        // An idle writer still reports drops once their interval is over.
        m_wake.wait(lock.mutex(), QDeadlineTimer(m_options.warning_interval_ms));
        report_drops(false);
    }
    // What arrives within the window joins the batch, unless someone waits for it.
    if (m_urgent.empty() && m_flushing == 0 && !m_stopping && m_options.window_ms > 0 &&
        qsizetype(m_items.size()) < m_options.batch_items) {
        const QDeadlineTimer window(m_options.window_ms);
        while (!window.hasExpired() && m_urgent.empty() && m_flushing == 0 && !m_stopping &&
               qsizetype(m_items.size()) < m_options.batch_items)
            m_wake.wait(lock.mutex(), window);
    }
    std::deque<Item> batch;
    if (!m_urgent.empty()) {
        batch.swap(m_urgent);
        return batch;
    }
    while (!m_items.empty() && qsizetype(batch.size()) < m_options.batch_items) {
        batch.push_back(std::move(m_items.front()));
        m_items.pop_front();
    }
    return batch;
}

bool Writer::write_batch(Connection& connection, std::deque<Item>& batch, bool urgent)
{
    std::optional<Connection::Transaction> transaction;
    try {
        transaction.emplace(connection);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to begin storing {}: {}", m_options.what, e.what());
        QMutexLocker lock(&m_mutex);
        if (m_stopping) {
            VLOG(VLogger::Error, "Dropped {} {} at the stop", batch.size(), m_options.what);
            return true;
        }
        // Nothing was taken for good: the batch goes back to the front of its queue.
        std::deque<Item>& queue = urgent ? m_urgent : m_items;
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
            queue.push_front(std::move(*it));
        return false;
    }
    const qsizetype count = qsizetype(batch.size());
    std::vector<Done> dones;
    dones.reserve(batch.size());
    qsizetype committed = 0;
    if (run_items(connection, batch, 0, batch.size(), dones, count == 1)) {
        try {
            transaction->commit();
            committed = count;
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to commit {} {}: {}", count, m_options.what, e.what());
            rolled_back();
            QMetaObject::invokeMethod(this, [this, count] { emit batch_lost(count); }, Qt::QueuedConnection);
            return true;
        }
    } else {
        transaction.reset();
        rolled_back();
        dones.clear();
        if (count > 1) {
            VLOG(VLogger::Debug, "One of {} {} failed; storing them one by one", count, m_options.what);
            for (std::size_t i = 0; i < batch.size(); ++i)
                committed += write_alone(connection, batch, i, dones) ? 1 : 0;
        }
    }
    batch.clear();
    {
        QMutexLocker lock(&m_mutex);
        m_committed += committed;
    }
    if (urgent) {
        for (const Done& done : dones)
            done();
    } else if (!dones.empty()) {
        deliver(std::move(dones));
    }
    return true;
}

bool Writer::run_items(Connection& connection, std::deque<Item>& batch, std::size_t first, std::size_t last,
                       std::vector<Done>& dones, bool alone)
{
    connection->begin_batch();
    bool spoiled = false;
    for (std::size_t i = first; i < last && !spoiled; ++i) {
        try {
            if (Done done = batch[i].work(connection))
                dones.push_back(std::move(done));
        } catch (const std::exception& e) {
            // In a batch the item is told once, when it runs again alone.
            if (alone)
                VLOG(VLogger::Error, "Failed to store one of the {}: {}", m_options.what, e.what());
            connection->spoil_batch();
        }
        spoiled = connection->batch_spoiled();
    }
    if (!spoiled && m_hooks.before_commit) {
        try {
            m_hooks.before_commit(connection);
        } catch (const std::exception& e) {
            VLOG(VLogger::Error, "Failed to store {}: {}", m_options.what, e.what());
            spoiled = true;
        }
    }
    return !connection->end_batch() && !spoiled;
}

bool Writer::write_alone(Connection& connection, std::deque<Item>& batch, std::size_t index,
                         std::vector<Done>& dones)
{
    std::vector<Done> done;
    bool written = false;
    try {
        Connection::Transaction transaction(connection);
        if (run_items(connection, batch, index, index + 1, done, true)) {
            transaction.commit();
            written = true;
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store one of the {}: {}", m_options.what, e.what());
    }
    if (!written) {
        rolled_back();
        return false;
    }
    for (Done& d : done)
        dones.push_back(std::move(d));
    return true;
}

void Writer::rolled_back()
{
    if (m_hooks.rolled_back)
        m_hooks.rolled_back();
}

void Writer::deliver(std::vector<Done> dones)
{
    QMetaObject::invokeMethod(
        this,
        [dones = std::move(dones)] {
            for (const Done& done : dones)
                done();
        },
        Qt::QueuedConnection);
}

} // namespace VDb
