#include "vdbwriter.h"

#include "vdbdriver.h"
#include "vdbexception.h"
#include "vdbhandler.h"
#include "vdbmanager.h"
#include "vdbretryables.h"
#include "vdbquery.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QThread>

#include <VLogger.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <pthread.h>

namespace VDb {

namespace {

// What the thread's connections had met before the items of the batch in progress ran.
thread_local quint64 t_failures_before_items = 0;

// How long a writer whose database cannot be reached waits before it tries again.
constexpr int k_retry_ms = 1000;
// How often a flusher looks at the stop's bound while the writer's thread is busy.
constexpr int k_flush_slice_ms = 250;
// How long a batch waits at most for a connection with the lock priority to take SQLite's write
// lock (it waits longer only for a lock that another process holds).
constexpr int k_priority_yield_ms = 1000;
// The longest name of a writer's row.
constexpr qsizetype k_max_name = 100;
// Why items whose commit lost its connection at the stop are counted as not stored.
const char* const k_unknown = "the stop's bound was over before their commit was known to be kept";

// The names of the writers' rows in use in this process, per handler: two writers of one handler
// and one kind (monitoring's threads) get rows of their own, and a restart takes the same names.
class WriterNames
{
public:
    QString claim(const Handler* handler, const QString& what)
    {
        QMutexLocker lock(&m_mutex);
        const QString stem = what.left(k_max_name - 8);
        for (int n = 1;; ++n) {
            const QString name = n == 1 ? stem : QStringLiteral("%1 %2").arg(stem).arg(n);
            if (m_used.emplace(handler, name).second)
                return name;
        }
    }

    void release(const Handler* handler, const QString& name)
    {
        QMutexLocker lock(&m_mutex);
        m_used.erase({handler, name});
    }

private:
    QMutex m_mutex;
    std::set<std::pair<const Handler*, QString>> m_used;
};

WriterNames& writer_names()
{
    static WriterNames names;
    return names;
}

// Two writers making the table of marks at once would race on PostgreSQL's catalogue.
QMutex& marks_table_mutex()
{
    static QMutex mutex;
    return mutex;
}

QString marks_table(const Handler& handler)
{
    return handler.prefix() + QStringLiteral("_writers");
}

} // namespace

Writer::Writer(Handler* handler, Options options, QObject* parent)
    : QObject(parent), m_handler(handler), m_options(std::move(options))
{
    m_options.window_ms = std::max(0, m_options.window_ms);
    m_options.batch_items = std::max(1, m_options.batch_items);
    m_options.capacity = std::max<qsizetype>(1, m_options.capacity);
    m_options.batch_ms = std::max(1, m_options.batch_ms);
    if (m_options.stop_ms < 0)
        m_options.stop_ms = m_handler->manager().stop_timeout_ms();
    m_batch_cap = m_options.batch_items;
    m_mark_name = writer_names().claim(m_handler, m_options.what);
}

Writer::~Writer()
{
    stop();
    writer_names().release(m_handler, m_mark_name);
}

void Writer::start(Hooks hooks)
{
    QMutexLocker lock(&m_mutex);
    if (m_thread)
        return;
    m_hooks = std::move(hooks);
    m_stopping = false;
    m_stop_begun.store(false, std::memory_order_relaxed);
    m_running = true;
    m_thread = std::make_unique<std::thread>([this] { run(); });
}

bool Writer::post(Work work, Lane lane)
{
    return post(std::move(work), lane, -1);
}

bool Writer::post(Work work, Lane lane, qint64 id)
{
    return post(std::move(work), Failed(), lane, id);
}

bool Writer::post(Work work, Failed failed, Lane lane, qint64 id)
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
    Item item{std::move(work), m_next_sequence++, urgent, id, std::move(failed)};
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
        // In slices: the stop's bound may be armed while this waits.
        while (m_done_sequence < target && m_thread && !stop_bound_over())
            m_progress.wait(&m_mutex, std::min(QDeadlineTimer(k_flush_slice_ms), stop_deadline()));
        --m_flushing;
    }
    if (QThread::currentThread() == thread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void Writer::begin_stop()
{
    QMutexLocker lock(&m_mutex);
    m_running = false;
    // Under a stopping manager its bound holds; a writer stopped on its own takes one of its own.
    if (!m_stopping && m_options.stop_ms > 0 && !m_handler->manager().stopping())
        m_stop_deadline = QDeadlineTimer(m_options.stop_ms);
    m_stopping = true;
    m_stop_begun.store(true, std::memory_order_relaxed);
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

QDeadlineTimer Writer::stop_deadline() const
{
    const Manager& manager = m_handler->manager();
    if (manager.stopping())
        return std::min(m_stop_deadline, manager.stop_deadline());
    return m_stop_deadline;
}

bool Writer::stopping() const
{
    return m_stopping || m_handler->manager().stopping();
}

bool Writer::stop_bound_over() const
{
    return stopping() && (stop_deadline().hasExpired() || m_handler->manager().stop_bound_over());
}

void Writer::pause(std::unique_lock<QMutex>& lock)
{
    m_wake.wait(lock.mutex(), std::min(QDeadlineTimer(k_retry_ms), stop_deadline()));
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

Connection Writer::connect()
{
    for (;;) {
        try {
            return m_handler->connection(QString());
        } catch (const VException& e) {
            VLOG(VLogger::Warning, "The storage thread of {} has no database connection: {}; it tries again",
                 m_options.what, e.what());
        }
        std::unique_lock<QMutex> lock(m_mutex);
        if (stop_bound_over())
            return Connection();
        pause(lock);
    }
}

void Writer::run()
{
    // Named after its data, so that top and perf tell the storage threads apart (15 bytes at most).
    pthread_setname_np(pthread_self(), m_options.what.toUtf8().left(15).constData());
    Connection connection = connect();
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
        if (!connection || stop_bound_over()) {
            // Everything still queued goes with this batch; what comes later goes the same way.
            for (std::deque<Item>* queue : {&m_urgent, &m_items}) {
                for (Item& item : *queue)
                    batch.push_back(std::move(item));
                queue->clear();
            }
            give_up(batch, connection ? "the stop's bound is over" : "no database connection");
            m_done_sequence = m_next_sequence - 1;
            m_progress.wakeAll();
            if (m_stopping)
                break;
            continue;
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
        // batch that met a Retryable failure goes again at once, on the reopened connection.
        if (outcome == Outcome::Later && !stop_bound_over())
            pause(lock);
    }
    m_done_sequence = m_next_sequence - 1;
    m_progress.wakeAll();
    report_given_up();
    lock.unlock();

    if (m_hooks.teardown)
        m_hooks.teardown();
    if (connection)
        m_handler->remove_connection(std::move(connection));
}

void Writer::give_up(const std::deque<Item>& items, const char* why)
{
    if (items.empty())
        return;
    for (const Item& item : items) {
        if (item.id < 0)
            continue;
        m_given_up_first = m_given_up_first < 0 ? item.id : std::min(m_given_up_first, item.id);
        m_given_up_last = std::max(m_given_up_last, item.id);
    }
    if (!m_given_up_why)
        m_given_up_why = why;
    m_given_up += qint64(items.size());
    m_unstored += qint64(items.size());
}

void Writer::report_given_up()
{
    if (m_given_up == 0)
        return;
    const QString range = m_given_up_last < 0 ? QString()
                                              : QStringLiteral(" (%1 %2-%3)")
                                                    .arg(m_options.ids)
                                                    .arg(m_given_up_first)
                                                    .arg(m_given_up_last);
    VLOG(VLogger::Error, "{} {} not stored: {}{}", m_given_up, m_options.what, m_given_up_why, range);
    m_given_up = 0;
    m_given_up_first = m_given_up_last = -1;
    m_given_up_why = nullptr;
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
    const qsizetype cap = std::min(m_options.batch_items, m_batch_cap);
    // What arrives within the window joins the batch, unless someone waits for it.
    if (m_urgent.empty() && m_flushing == 0 && !stopping() && m_options.window_ms > 0 &&
        qsizetype(m_items.size()) < cap) {
        const QDeadlineTimer window(m_options.window_ms);
        while (!window.hasExpired() && m_urgent.empty() && m_flushing == 0 && !m_stopping &&
               qsizetype(m_items.size()) < cap)
            m_wake.wait(lock.mutex(), window);
    }
    std::deque<Item> batch;
    if (!m_urgent.empty()) {
        batch.swap(m_urgent);
        return batch;
    }
    // All of them, at once when they fit: the posting threads wait for this under the mutex.
    if (qsizetype(m_items.size()) <= cap) {
        batch.swap(m_items);
        return batch;
    }
    while (!m_items.empty() && qsizetype(batch.size()) < cap) {
        batch.push_back(std::move(m_items.front()));
        m_items.pop_front();
    }
    return batch;
}

bool Writer::prepare_marks(Connection& connection)
{
    if (connection.type() == Type::Sqlite || m_marks_ready || m_marks_off)
        return true;
    const QString table = marks_table(*m_handler);
    try {
        QMutexLocker lock(&marks_table_mutex());
        Query(connection).exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (name VARCHAR(%2) NOT NULL PRIMARY KEY, "
                                              "batch BIGINT NOT NULL)%3")
                                   .arg(table)
                                   .arg(k_max_name)
                                   .arg(m_handler->manager().driver()->get_table_options()));
        Query row(connection);
        row.prepare(connection.type() == Type::Psql
                        ? QStringLiteral("INSERT INTO %1 (name, batch) VALUES (:name, 0) ON CONFLICT (name) DO NOTHING")
                              .arg(table)
                        : QStringLiteral("INSERT IGNORE INTO %1 (name, batch) VALUES (:name, 0)").arg(table));
        row.bind(QStringLiteral(":name"), m_mark_name).exec();
        m_marks_ready = true;
    } catch (const Retryable& e) {
        VLOG(VLogger::Warning, "The storage thread of {} waits for its database: {}", m_options.what, e.what());
        connection->take_retryable();
        return false;
    } catch (const VException& e) {
        // Without marks a commit that loses its connection is run again, which may store it twice.
        VLOG(VLogger::Error, "The storage thread of {} cannot make {}: {}; a commit whose outcome a lost connection "
                             "leaves unknown is run again",
             m_options.what, table, e.what());
        m_marks_off = true;
    }
    return true;
}

std::optional<qint64> Writer::write_mark(Connection& connection)
{
    if (connection.type() == Type::Sqlite || m_marks_off)
        return std::nullopt;
    // Random: a mark left by an earlier run of the daemon, or by another batch, never matches.
    const qint64 mark = qint64(QRandomGenerator::global()->generate64() >> 1);
    Query update(connection);
    update.prepare_kept("vdbwriter/mark/" + m_handler->name().toUtf8(),
                        QStringLiteral("UPDATE %1 SET batch = :batch WHERE name = :name").arg(marks_table(*m_handler)));
    update.bind(QStringLiteral(":batch"), mark).bind(QStringLiteral(":name"), m_mark_name).exec();
    if (update.numRowsAffected() == 1)
        return mark;
    // The row went (a table dropped under the daemon): made again, inside the transaction.
    Query insert(connection);
    insert.prepare(QStringLiteral("INSERT INTO %1 (name, batch) VALUES (:name, :batch)").arg(marks_table(*m_handler)));
    insert.bind(QStringLiteral(":name"), m_mark_name).bind(QStringLiteral(":batch"), mark).exec();
    return mark;
}

Writer::Commit Writer::kept(Connection& connection, std::optional<qint64> mark)
{
    if (!mark) {
        VLOG(VLogger::Warning, "The outcome of a commit of {} is unknown; it is run again", m_options.what);
        return Commit::Again;
    }
    for (;;) {
        try {
            // A locking read: should the transaction still be open on the server (its session not yet
            // ended), this waits for its end.
            Query query(connection);
            query.prepare(QStringLiteral("SELECT batch FROM %1 WHERE name = :name FOR UPDATE").arg(marks_table(*m_handler)));
            query.bind(QStringLiteral(":name"), m_mark_name).exec();
            const bool committed = query.next() && query.value(0).toLongLong() == *mark;
            connection->take_retryable();
            return committed ? Commit::Kept : Commit::Again;
        } catch (const Retryable& e) {
            VLOG(VLogger::Debug, "Asking whether {} were committed: {}", m_options.what, e.what());
            connection->take_retryable();
        } catch (const VException& e) {
            VLOG(VLogger::Warning, "The outcome of a commit of {} is unknown ({}); it is run again", m_options.what,
                 e.what());
            return Commit::Again;
        }
        std::unique_lock<QMutex> lock(m_mutex);
        if (stop_bound_over())
            return Commit::Unknown;
        pause(lock);
    }
}

Writer::Commit Writer::commit(Connection& connection, Connection::Transaction& transaction, qsizetype items,
                              bool owner_tells)
{
    std::optional<qint64> mark;
    try {
        mark = write_mark(connection);
    } catch (const Retryable&) {
        return Commit::Again;
    } catch (const VException& e) {
        VLOG(VLogger::Error, "The storage thread of {} cannot write its mark: {}; a commit whose outcome a lost "
                             "connection leaves unknown is run again",
             m_options.what, e.what());
        m_marks_off = true;
        // The failed statement may have spoilt the transaction (PostgreSQL): the batch goes again.
        return Commit::Again;
    }
    try {
        transaction.commit();
        return Commit::Kept;
    } catch (const ConnectionLost& e) {
        // Over, whatever its outcome: nothing is left to roll back.
        transaction.active = false;
        VLOG(VLogger::Warning, "The commit of {} {} lost its connection: {}", items, m_options.what, e.what());
        connection->take_retryable();
        return kept(connection, mark);
    } catch (const Retryable& e) {
        transaction.active = false;
        VLOG(VLogger::Warning, "The commit of {} {} was refused for now: {}", items, m_options.what, e.what());
        return Commit::Again;
    } catch (const VException& e) {
        transaction.active = false;
        // Refused at its end (a deferred constraint): a batch goes again item by item, an item alone
        // is given up.
        if (items > 1)
            VLOG(VLogger::Warning, "Failed to commit {} {}: {}; they go again one by one", items, m_options.what,
                 e.what());
        else if (!owner_tells)
            VLOG(VLogger::Error, "Failed to commit {} {}: {}; it is given up", items, m_options.what, e.what());
        m_failure = QString::fromUtf8(e.what());
        return Commit::Failed;
    }
}

bool Writer::must_go_again(Connection& connection)
{
    // An item may catch the failure itself, also one met on a connection of its own beside the
    // writer's: the connections of the thread tell it all the same.
    const bool elsewhere = Priv::retryable_failures_on_this_thread() != t_failures_before_items;
    const bool again = std::exchange(m_retry, false) | connection->take_retryable() | elsewhere;
    return again || !connection->database().isOpen();
}

Writer::Outcome Writer::go_again(Connection& connection, std::deque<Item>& batch, bool urgent)
{
    rolled_back();
    const bool lost = !connection->database().isOpen();
    VLOG(VLogger::Warning, lost ? "The connection was lost while storing {} {}; they go again once it is back"
                                : "A transaction of {} {} was given up by the server; they go again",
         batch.size(), m_options.what);
    m_batch_cap = std::max(1, int(batch.size() / 2));
    requeue(batch, 0, urgent);
    return Outcome::Again;
}

bool Writer::begin(Connection& connection, std::optional<Connection::Transaction>& transaction)
{
    // SQLite: a connection with the lock priority takes the one write lock before the next batch.
    m_handler->manager().yield_to_priority_lock(QDeadlineTimer(k_priority_yield_ms));
    try {
        transaction.emplace(connection);
        return true;
    } catch (const VException& e) {
        VLOG(VLogger::Warning, "Failed to begin storing {}: {}; they go again", m_options.what, e.what());
        connection->take_retryable();
        return false;
    }
}

Writer::Outcome Writer::write_batch(Connection& connection, std::deque<Item>& batch, bool urgent)
{
    m_retry = false;
    connection->take_retryable();
    if (!prepare_marks(connection)) {
        requeue(batch, 0, urgent);
        return Outcome::Later;
    }
    std::optional<Connection::Transaction> transaction;
    if (!begin(connection, transaction)) {
        // Nothing was taken for good: the batch goes back to the front of its queue.
        requeue(batch, 0, urgent);
        return Outcome::Later;
    }
    std::vector<Done> dones;
    dones.reserve(batch.size());
    const bool written = run_items(connection, batch, 0, batch.size(), dones, batch.size() == 1);
    const qsizetype count = qsizetype(batch.size());
    if (must_go_again(connection)) {
        transaction.reset();
        return go_again(connection, batch, urgent);
    }
    if (!written) {
        transaction.reset();
        rolled_back();
        if (count == 1) {
            // It ran alone: it failed on its own.
            std::vector<Done> answer;
            answer_failed(batch.front(), answer);
            batch.clear();
            count_committed(0, std::move(answer), urgent);
            return Outcome::Done;
        }
        VLOG(VLogger::Debug, "One of {} {} failed; storing them one by one", count, m_options.what);
        return write_one_by_one(connection, batch, urgent);
    }
    switch (commit(connection, *transaction, count, count == 1 && told(batch.front()))) {
    case Commit::Kept:
        break;
    case Commit::Again:
        transaction.reset();
        return go_again(connection, batch, urgent);
    case Commit::Failed:
        transaction.reset();
        rolled_back();
        if (count > 1)
            return write_one_by_one(connection, batch, urgent);
        {
            std::vector<Done> answer;
            answer_failed(batch.front(), answer);
            batch.clear();
            count_committed(0, std::move(answer), urgent);
        }
        return Outcome::Done;
    case Commit::Unknown:
        rolled_back();
        {
            QMutexLocker lock(&m_mutex);
            give_up(batch, k_unknown);
        }
        batch.clear();
        return Outcome::Done;
    }
    after_commit();
    m_batch_cap = int(std::min<qint64>(m_options.batch_items, qint64(m_batch_cap) * 2));
    batch.clear();
    count_committed(count, std::move(dones), urgent);
    return Outcome::Done;
}

void Writer::count_committed(qsizetype items, std::vector<Done> dones, bool urgent)
{
    {
        QMutexLocker lock(&m_mutex);
        m_committed += items;
    }
    if (urgent) {
        for (const Done& done : dones)
            done();
    } else if (!dones.empty()) {
        deliver(std::move(dones));
    }
}

Writer::Outcome Writer::write_one_by_one(Connection& connection, std::deque<Item>& batch, bool urgent)
{
    std::vector<Done> dones;
    qsizetype stored = 0;
    Outcome outcome = Outcome::Done;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Commit result = write_alone(connection, batch, i, dones);
        if (result == Commit::Kept) {
            ++stored;
        } else if (result == Commit::Again) {
            // The rest goes again, from this item on, once the connection is back.
            VLOG(VLogger::Warning, "Storing {} one by one met a failure of the connection or the server; {} go again",
                 m_options.what, batch.size() - i);
            requeue(batch, i, urgent);
            outcome = Outcome::Again;
            break;
        } else if (result == Commit::Unknown) {
            QMutexLocker lock(&m_mutex);
            give_up(std::deque<Item>{std::move(batch[i])}, k_unknown);
        }
    }
    batch.clear();
    count_committed(stored, std::move(dones), urgent);
    return outcome;
}

Writer::Commit Writer::write_alone(Connection& connection, std::deque<Item>& batch, std::size_t index,
                                   std::vector<Done>& dones)
{
    std::vector<Done> done;
    std::optional<Connection::Transaction> transaction;
    if (!begin(connection, transaction))
        return Commit::Again;
    const bool written = run_items(connection, batch, index, index + 1, done, true);
    if (must_go_again(connection)) {
        transaction.reset();
        rolled_back();
        return Commit::Again;
    }
    if (!written) {
        transaction.reset();
        rolled_back();
        answer_failed(batch[index], dones);
        return Commit::Failed;
    }
    const Commit result = commit(connection, *transaction, 1, told(batch[index]));
    if (result != Commit::Kept) {
        transaction.reset();
        rolled_back();
        if (result == Commit::Failed)
            answer_failed(batch[index], dones);
        return result;
    }
    after_commit();
    for (Done& d : done)
        dones.push_back(std::move(d));
    return Commit::Kept;
}

bool Writer::run_items(Connection& connection, std::deque<Item>& batch, std::size_t first, std::size_t last,
                       std::vector<Done>& dones, bool alone)
{
    t_failures_before_items = Priv::retryable_failures_on_this_thread();
    m_failure.clear();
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
        } catch (const Retryable& e) {
            VLOG(VLogger::Warning, "Storing {} met a failure that is no item's own: {}; they go again", m_options.what,
                 e.what());
            m_retry = true;
            connection->spoil_batch();
        } catch (const std::exception& e) {
            // In a batch the item is told once, when it runs again alone.
            if (alone && !told(batch[i]))
                VLOG(VLogger::Error, "Failed to store one of the {}: {}", m_options.what, e.what());
            m_failure = QString::fromUtf8(e.what());
            connection->spoil_batch();
        }
        spoiled = connection->batch_spoiled() || m_retry;
    }
    if (!spoiled && m_hooks.before_commit) {
        try {
            m_hooks.before_commit(connection);
        } catch (const Retryable& e) {
            VLOG(VLogger::Warning, "Storing {} met a failure that is no item's own: {}; they go again", m_options.what,
                 e.what());
            m_retry = true;
            spoiled = true;
        } catch (const std::exception& e) {
            if (alone && !told(batch[first]))
                VLOG(VLogger::Error, "Failed to store one of the {}: {}", m_options.what, e.what());
            else
                VLOG(VLogger::Warning, "Failed to store {}: {}; they go again one by one", m_options.what, e.what());
            m_failure = QString::fromUtf8(e.what());
            spoiled = true;
        }
    }
    return !connection->end_batch() && !spoiled;
}

bool Writer::cut_now(const QElapsedTimer& clock) const
{
    if (clock.elapsed() >= m_options.batch_ms || m_handler->manager().priority_lock_wanted())
        return true;
    // The posting threads take the mutex for every item they queue: it is taken here only once a
    // stop began.
    if (!m_stop_begun.load(std::memory_order_relaxed) && !m_handler->manager().stopping())
        return false;
    QMutexLocker lock(&m_mutex);
    return stop_bound_over();
}

void Writer::rolled_back()
{
    if (m_hooks.rolled_back)
        m_hooks.rolled_back();
}

void Writer::after_commit()
{
    if (m_hooks.committed)
        m_hooks.committed();
}

void Writer::answer_failed(Item& item, std::vector<Done>& dones) const
{
    if (!item.failed)
        return;
    // An item that gave up its transaction without an exception says nothing more.
    QString reason = m_failure.isEmpty() ? QStringLiteral("it did not complete its work") : m_failure;
    dones.push_back([failed = std::move(item.failed), reason = std::move(reason)] { failed(reason); });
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
