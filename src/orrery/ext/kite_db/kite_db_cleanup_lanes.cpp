#include "kite_db_cleanup_lanes.h"

#include <VLogger.h>

#include <algorithm>
#include <chrono>

#include <pthread.h>

namespace KiteDB {

CleanupLanes::CleanupLanes(VDb::Handler* handler, int lanes) : m_handler(handler), m_lanes(std::size_t(std::max(lanes, 0)))
{
    for (Lane& lane : m_lanes)
        lane.thread = std::thread([this, &lane] { serve(lane); });
}

CleanupLanes::~CleanupLanes()
{
    stop();
    for (Lane& lane : m_lanes)
        if (lane.thread.joinable())
            lane.thread.join();
}

void CleanupLanes::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_posted.notify_all();
}

bool CleanupLanes::stopping() const
{
    const std::lock_guard lock(m_mutex);
    return m_stop;
}

bool CleanupLanes::run(const std::vector<Work>& sets)
{
    if (sets.size() > m_lanes.size())
        throw VDb::Exception(QStringLiteral("%1 sets for %2 connections").arg(sets.size()).arg(m_lanes.size()));
    {
        const std::lock_guard lock(m_mutex);
        // Idle lanes end at the stop, and the writer may still run a queued pass after it.
        if (m_stop)
            return false;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            m_lanes[i].work = &sets[i];
            m_lanes[i].failure = nullptr;
        }
        m_running = int(sets.size());
    }
    m_posted.notify_all();
    // The lanes' work refers to the caller's data: none may run on once this returns.
    std::unique_lock lock(m_mutex);
    m_ended.wait(lock, [this] { return m_running == 0; });
    for (std::size_t i = 0; i < sets.size(); ++i)
        if (m_lanes[i].failure)
            std::rethrow_exception(m_lanes[i].failure);
    return true;
}

void CleanupLanes::serve(Lane& lane)
{
    pthread_setname_np(pthread_self(), "cleanup lane");
    std::optional<VDb::Connection> connection;
    for (;;) {
        const Work* work = nullptr;
        {
            std::unique_lock lock(m_mutex);
            m_posted.wait(lock, [&] { return m_stop || lane.work; });
            if (!lane.work)
                break;
            work = lane.work;
        }
        std::exception_ptr failure;
        try {
            delete_set(connection, *work);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(m_mutex);
            lane.work = nullptr;
            lane.failure = failure;
            --m_running;
        }
        m_ended.notify_all();
    }
    if (connection)
        m_handler->remove_connection(std::move(*connection));
}

namespace {
// Runs of one set before its failure fails the pass.
constexpr int k_set_attempts = 5;
} // namespace

void CleanupLanes::delete_set(std::optional<VDb::Connection>& connection, const Work& work)
{
    for (int attempt = 1;; ++attempt) {
        try {
            if (!connection)
                connection = m_handler->connection(QStringLiteral("cleanup lane"));
            VDb::Connection::Transaction transaction(*connection);
            work(*connection);
            transaction.commit();
            return;
        } catch (const VDb::Retryable& e) {
            if (connection)
                (*connection)->take_retryable();
            // A server away for longer fails the pass, which the cleanup's own retry takes over.
            if (stopping() || attempt >= k_set_attempts)
                throw;
            VLOG(VLogger::Warning, "Failed to delete a set of the cleanup of request history: {}; the set goes again",
                 e.what());
        }
        // A deadlock's victim goes again at once; a server that is away is asked less and less often.
        if (attempt > 1) {
            std::unique_lock lock(m_mutex);
            m_posted.wait_for(lock, std::chrono::milliseconds(100) * std::min(attempt - 1, 10), [this] { return m_stop; });
        }
    }
}

} // namespace KiteDB
