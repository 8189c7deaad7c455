#include "ox_request_id_blocks.h"

#include "irequestidholder.h"
#include "vexception.h"

#include <QDeadlineTimer>

#include <fmt/format.h>

#include <VLogger.h>

#include <algorithm>

namespace VornPHPX {

namespace {

// How often a start looks again past what it found held: held ids in more places than this
// around the circle leave no place known to be free.
constexpr int k_held_passes = 4;

// The highest id that the holders hold in the `count` ids from `from` on the circle; 0 for none.
unsigned int highest_ahead(IRequestIdHolder& holders, unsigned int from, unsigned int count)
{
    const unsigned int last = RequestIdBlocks::advance(from, count - 1);
    if (from <= last)
        return holders.highestRequestId(from, last);
    // The window wraps: what lies past the wrap is further ahead.
    if (const unsigned int wrapped = holders.highestRequestId(1, last))
        return wrapped;
    return holders.highestRequestId(from, RequestIdBlocks::MaxId);
}

} // namespace

unsigned int RequestIdBlocks::advance(unsigned int id, unsigned int count)
{
    return unsigned((qint64(id) - 1 + count) % MaxId) + 1;
}

unsigned int RequestIdBlocks::distance(unsigned int from, unsigned int to)
{
    return unsigned((qint64(to) - qint64(from) + MaxId) % MaxId);
}

unsigned int RequestIdBlocks::past_held(unsigned int from, IRequestIdHolder* holders)
{
    if (!holders)
        return from == 0 ? 1 : from;
    unsigned int next = from;
    if (next == 0) {
        // Nothing tells which ids are the newest: past the highest.
        const unsigned int highest = holders->highestRequestId(1, MaxId);
        if (highest < MaxId)
            return highest + 1;
        // The highest id is held: on from the start, past what is held there.
        next = 1;
    }
    unsigned int highest = 0;
    for (int pass = 0; pass < k_held_passes; ++pass) {
        highest = highest_ahead(*holders, next, AheadWindow);
        if (highest == 0)
            return next;
        next = advance(highest, 1);
    }
    throw VException(fmt::format("the daemon's stores hold request IDs all around the IDs 1 to {} (up to {} at the "
                                 "last look): no ID is known to be free",
                                 MaxId, highest));
}

bool RequestIdBlocks::available() const
{
    return m_next_id != m_reserved_end;
}

void RequestIdBlocks::request_block(unsigned int from, unsigned int end)
{
    m_reserving = true;
    m_reservation_time.start();
    m_taken_while_reserving = 0;
    m_ran_out = false;
    if (!m_reserver || !m_reserver(from, end))
        m_reserving = false;
}

unsigned int RequestIdBlocks::take()
{
    QMutexLocker lock(&m_mutex);
    const QDeadlineTimer deadline(ReservationWaitMs);
    // The first block is written by the owner's start, which may come after the node link's.
    while (m_state == State::Pending) {
        if (!m_reservation.wait(&m_mutex, deadline) && m_state == State::Pending) {
            VLOG(VLogger::Error, "No request ID could be reserved; the node gets none");
            return 0;
        }
    }
    for (;;) {
        if (m_state == State::Closed)
            return 0;
        // Ids to skip (of requests still stored) are not handed out again.
        while (available() && !m_skip.isEmpty() && m_skip.remove(m_next_id))
            m_next_id = advance(m_next_id, 1);
        if (available())
            break;
        if (!m_reserving)
            request_block(m_reserved_end, advance(m_reserved_end, m_block_size));
        m_ran_out = true;
        if (!m_reserving || !m_reservation.wait(&m_mutex, deadline)) {
            if (!available() || m_state == State::Closed) {
                VLOG(VLogger::Error, "No request ID could be reserved; the node gets none");
                return 0;
            }
        }
    }
    const unsigned int current = m_next_id;
    m_next_id = advance(current, 1);
    if (m_reserving)
        ++m_taken_while_reserving;
    // The next block is written while half of this one is still left.
    if (!m_reserving && distance(m_next_id, m_reserved_end) <= m_block_size / 2)
        request_block(m_reserved_end, advance(m_reserved_end, m_block_size));
    return current;
}

void RequestIdBlocks::open(unsigned int next, unsigned int end, const QSet<unsigned int>& skip)
{
    QMutexLocker lock(&m_mutex);
    m_next_id = next;
    m_reserved_end = end;
    m_skip = skip;
    m_reserving = false;
    m_state = State::Open;
    m_reservation.wakeAll();
}

void RequestIdBlocks::close()
{
    QMutexLocker lock(&m_mutex);
    m_state = State::Closed;
    m_reservation.wakeAll();
}

void RequestIdBlocks::set_reserver(Reserver reserver)
{
    QMutexLocker lock(&m_mutex);
    m_reserver = std::move(reserver);
}

void RequestIdBlocks::reserved(unsigned int end, const QSet<unsigned int>& skip)
{
    QMutexLocker lock(&m_mutex);
    m_reserved_end = end;
    m_skip.unite(skip);
    m_reserving = false;
    const bool slow = m_reservation_time.isValid() && m_reservation_time.elapsed() >= SlowReservationMs;
    const bool fast_taken = m_ran_out || m_taken_while_reserving > m_block_size / 4;
    if ((slow || fast_taken) && m_block_size < MaxBlockSize) {
        m_block_size = std::min(4 * m_block_size, MaxBlockSize);
        VLOG(VLogger::Info,
             "Request IDs are reserved {} at a time from now on: the last reservation took {} ms, while {} were "
             "handed out",
             m_block_size, m_reservation_time.elapsed(), m_taken_while_reserving);
    }
    m_reservation.wakeAll();
}

unsigned int RequestIdBlocks::next_id() const
{
    QMutexLocker lock(&m_mutex);
    return m_next_id;
}

unsigned int RequestIdBlocks::reserved_end() const
{
    QMutexLocker lock(&m_mutex);
    return m_reserved_end;
}

} // namespace VornPHPX
