#include "vdbwriter.h"

#include "vdbexception.h"
#include "vdbhandler.h"
#include "vdbmanager.h"

#include <vconfigfile.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <VLogger.h>

#include <algorithm>
#include <limits>

#include <pthread.h>

namespace VDb {

namespace {

// How long a writer whose database cannot be reached waits before it tries again.
constexpr int k_retry_ms = 1000;
// The stop's bound without a directive.
constexpr int k_stop_ms = 30000;
// A batch that loses its connection this often in a row (while the server lets it begin each
// time) is given up rather than tried for ever.
constexpr int k_max_losses = 3;

} // namespace

Writer::Writer(Handler* handler, Options options, QObject* parent)
    : QObject(parent), m_handler(handler), m_options(std::move(options))
{
    m_options.window_ms = std::max(0, m_options.window_ms);
    m_options.batch_items = std::max(1, m_options.batch_items);
    m_options.capacity = std::max<qsizetype>(1, m_options.capacity);
    m_options.batch_ms = std::max(1, m_options.batch_ms);
    if (m_options.stop_ms < 0) {
        m_options.stop_ms = k_stop_ms;
        try {
            const VTime::Duration bound = m_handler->manager().config().get_duration(
                QStringLiteral("database.stop_timeout"), VornPHPX::ConfigFile::TimeUnit::Seconds,
                VTime::Duration::fromMilliseconds(k_stop_ms));
            m_options.stop_ms = int(std::clamp<int64_t>(bound.toMilliseconds(), 0, std::numeric_limits<int>::max()));
        } catch (const VException& e) {
            VLOG(VLogger::Error, "{}; the storage of {} stops within {} s", e.what(), m_options.what, k_stop_ms / 1000);
        }
    }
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
    return post(std::move(work), lane, -1);
}

bool Writer::post(Work work, Lane lane, qint64 id)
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
    Item item{std::move(work), m_next_sequence++, urgent, id};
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

void Writer::begin_stop()
{
    QMutexLocker lock(&m_mutex);
    m_running = false;
    if (!m_stopping && m_options.stop_ms > 0)
        m_stop_deadline = QDeadlineTimer(m_options.stop_ms);
    m_stopping = true;
    m_wake.wakeOne();
}

void Writer::stop()
{
    begin_stop();
    std::unique_ptr<std::thread> thread;
    {
        QMutexLocker lock(&m_mutex);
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

qint64 Writer::unstored() const
{
    QMutexLocker lock(&m_mutex);
    return m_unstored;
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
            if (m_stopping && stop_bound_over())
                break;
            m_wake.wait(&m_mutex, std::min(QDeadlineTimer(k_retry_ms), m_stop_deadline));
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
        if (!connection || (m_stopping && stop_bound_over())) {
            // Everything still queued goes with this batch, in one line.
            for (std::deque<Item>* queue : {&m_urgent, &m_items}) {
                for (Item& item : *queue)
                    batch.push_back(std::move(item));
                queue->clear();
            }
            give_up(batch, connection ? "the stop's bound is over" : "no database connection");
            break;
        }
        const bool urgent = batch.front().urgent;
        lock.unlock();
        const Outcome outcome = write_batch(connection, batch, urgent);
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
        // A database that refused the batch's transaction is given a moment before the next try; a
        // batch whose connection was lost goes again at once, on the reopened connection.
        if (outcome == Outcome::Retry && !m_lost && !(m_stopping && stop_bound_over()))
            m_wake.wait(lock.mutex(), std::min(QDeadlineTimer(k_retry_ms), m_stop_deadline));
    }
    m_done_sequence = m_next_sequence - 1;
    m_progress.wakeAll();
    lock.unlock();

    if (m_hooks.teardown)
        m_hooks.teardown();
    if (connection)
        m_handler->remove_connection(std::move(connection));
}

bool Writer::stop_bound_over() const
{
    return m_stop_deadline.hasExpired();
}

void Writer::give_up(const std::deque<Item>& items, const char* why)
{
    if (items.empty())
        return;
    qint64 first = std::numeric_limits<qint64>::max(), last = -1;
    for (const Item& item : items) {
        if (item.id < 0)
            continue;
        first = std::min(first, item.id);
        last = std::max(last, item.id);
    }
    const QString range = last < 0 ? QString() : QStringLiteral(" (%1 %2-%3)").arg(m_options.ids).arg(first).arg(last);
    VLOG(VLogger::Error, "{} {} not stored: {}{}", items.size(), m_options.what, why, range);
    m_unstored += qint64(items.size());
}

void Writer::requeue(std::deque<Item>& batch, std::size_t first, bool urgent)
{
    QMutexLocker lock(&m_mutex);
    std::deque<Item>& queue = urgent ? m_urgent : m_items;
    for (std::size_t i = batch.size(); i > first; --i)
        queue.push_front(std::move(batch[i - 1]));
    batch.resize(first);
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

Writer::Outcome Writer::write_batch(Connection& connection, std::deque<Item>& batch, bool urgent)
{
    m_lost = false;
    std::optional<Connection::Transaction> transaction;
    try {
        transaction.emplace(connection);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to begin storing {}: {}", m_options.what, e.what());
        // Nothing was taken for good: the batch goes back to the front of its queue.
        requeue(batch, 0, urgent);
        return Outcome::Retry;
    }
    std::vector<Done> dones;
    dones.reserve(batch.size());
    qsizetype committed = 0;
    bool retry = false;
    const bool written = run_items(connection, batch, 0, batch.size(), dones, batch.size() == 1);
    const qsizetype count = qsizetype(batch.size());
    // An item may catch the loss itself; the connection it closed tells it all the same.
    m_lost = m_lost || !connection->database().isOpen();
    if (m_lost) {
        transaction.reset();
        return after_loss(batch, urgent);
    }
    if (written) {
        try {
            transaction->commit();
            committed = count;
        } catch (const ConnectionLost& e) {
            VLOG(VLogger::Warning, "Failed to commit {} {}: {}", count, m_options.what, e.what());
            m_lost = true;
            return after_loss(batch, urgent);
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to commit {} {}: {}", count, m_options.what, e.what());
            rolled_back();
            QMetaObject::invokeMethod(this, [this, count] { emit batch_lost(count); }, Qt::QueuedConnection);
            return Outcome::Done;
        }
    } else {
        transaction.reset();
        rolled_back();
        dones.clear();
        if (count > 1) {
            VLOG(VLogger::Debug, "One of {} {} failed; storing them one by one", count, m_options.what);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const bool stored = write_alone(connection, batch, i, dones);
                if (!stored && (m_lost || !connection->database().isOpen())) {
                    // The rest goes again, from this item on, once the connection is back.
                    m_lost = true;
                    requeue(batch, i, urgent);
                    retry = true;
                    break;
                }
                committed += stored ? 1 : 0;
            }
        }
    }
    m_losses = 0;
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
    return retry ? Outcome::Retry : Outcome::Done;
}

Writer::Outcome Writer::after_loss(std::deque<Item>& batch, bool urgent)
{
    rolled_back();
    if (++m_losses >= k_max_losses) {
        m_losses = 0;
        const qsizetype count = qsizetype(batch.size());
        {
            QMutexLocker lock(&m_mutex);
            give_up(batch, "their transaction lost its connection each time");
        }
        batch.clear();
        QMetaObject::invokeMethod(this, [this, count] { emit batch_lost(count); }, Qt::QueuedConnection);
        return Outcome::Done;
    }
    VLOG(VLogger::Warning, "The connection was lost while storing {} {}; they go again once it is back", batch.size(),
         m_options.what);
    requeue(batch, 0, urgent);
    return Outcome::Retry;
}

bool Writer::run_items(Connection& connection, std::deque<Item>& batch, std::size_t first, std::size_t last,
                       std::vector<Done>& dones, bool alone)
{
    connection->begin_batch();
    bool spoiled = false;
    QElapsedTimer clock;
    clock.start();
    for (std::size_t i = first; i < last && !spoiled; ++i) {
        if (!alone && i > first && cut_now(clock)) {
            // The rest waits for the next transaction, behind whatever urgent came meanwhile.
            requeue(batch, i, batch.front().urgent);
            break;
        }
        try {
            if (Done done = batch[i].work(connection))
                dones.push_back(std::move(done));
        } catch (const ConnectionLost& e) {
            VLOG(VLogger::Warning, "Lost the connection while storing {}: {}", m_options.what, e.what());
            m_lost = true;
            connection->spoil_batch();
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
        } catch (const ConnectionLost& e) {
            VLOG(VLogger::Warning, "Lost the connection while storing {}: {}", m_options.what, e.what());
            m_lost = true;
            spoiled = true;
        } catch (const std::exception& e) {
            VLOG(VLogger::Error, "Failed to store {}: {}", m_options.what, e.what());
            spoiled = true;
        }
    }
    return !connection->end_batch() && !spoiled;
}

bool Writer::cut_now(const QElapsedTimer& clock) const
{
    if (clock.elapsed() >= m_options.batch_ms)
        return true;
    QMutexLocker lock(&m_mutex);
    return m_stopping && stop_bound_over();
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
    } catch (const ConnectionLost& e) {
        VLOG(VLogger::Warning, "Lost the connection while storing {}: {}", m_options.what, e.what());
        m_lost = true;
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
