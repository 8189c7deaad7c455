#include "kite_db_php_request.h"

#include "kite_db_id_blocks.h"

#include <vdb.h>

#include <QDeadlineTimer>

#include <VLogger.h>

#include <algorithm>
#include <limits>

namespace KiteDB {

namespace {

constexpr unsigned int k_max_id = unsigned(std::numeric_limits<int>::max());
// Runs of the start's id reservation before a start gives up on a database that keeps losing it.
constexpr int k_start_attempts = 10;

// How many ids lie from `from` up to (not including) `to` on the circle.
unsigned int distance(unsigned int from, unsigned int to)
{
    return unsigned((qint64(to) - qint64(from) + k_max_id) % k_max_id);
}

void read_stored_ids(VDb::Connection& connection, unsigned int from, unsigned int to, QSet<unsigned int>& ids)
{
    VDb::Query query(connection);
    query.prepare_named_query("get-request-ids-between")
        .bind(QStringLiteral(":from"), qlonglong(from))
        .bind(QStringLiteral(":to"), qlonglong(to))
        .exec();
    while (query.next())
        ids.insert(query.value(0).toUInt());
}

} // namespace

unsigned int PhpRequest::advance(unsigned int id, unsigned int count)
{
    return unsigned((qint64(id) - 1 + count) % k_max_id) + 1;
}

bool PhpRequest::available() const
{
    return m_next_id != m_reserved_end;
}

void PhpRequest::request_block(unsigned int from, unsigned int end)
{
    m_reserving = true;
    m_reservation_time.start();
    m_taken_while_reserving = 0;
    m_ran_out = false;
    if (!m_reserver || !m_reserver(from, end))
        m_reserving = false;
}

unsigned int PhpRequest::nextRequestId()
{
    QMutexLocker lock(&m_mutex);
    if (m_next_id == 0)
        return 0;
    const QDeadlineTimer deadline(ReservationWaitMs);
    for (;;) {
        // Ids of requests still stored are not handed out again.
        while (available() && !m_stored.isEmpty() && m_stored.remove(m_next_id))
            m_next_id = advance(m_next_id, 1);
        if (available())
            break;
        if (!m_reserving)
            request_block(m_reserved_end, advance(m_reserved_end, m_block_size));
        m_ran_out = true;
        if (!m_reserving || !m_reservation.wait(&m_mutex, deadline)) {
            if (!available()) {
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

void PhpRequest::set_reserver(Reserver reserver)
{
    QMutexLocker lock(&m_mutex);
    m_reserver = std::move(reserver);
}

void PhpRequest::reserved(unsigned int end, const QSet<unsigned int>& stored)
{
    QMutexLocker lock(&m_mutex);
    m_reserved_end = end;
    m_stored.unite(stored);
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

unsigned int PhpRequest::next_id() const
{
    QMutexLocker lock(&m_mutex);
    return m_next_id;
}

unsigned int PhpRequest::reserved_end() const
{
    QMutexLocker lock(&m_mutex);
    return m_reserved_end;
}

QSet<unsigned int> PhpRequest::stored_ids(VDb::Connection& connection, unsigned int from, unsigned int end)
{
    QSet<unsigned int> stored;
    if (from < end) {
        read_stored_ids(connection, from, end, stored);
    } else { // the block wraps
        read_stored_ids(connection, from, k_max_id + 1, stored);
        read_stored_ids(connection, 1, end, stored);
    }
    return stored;
}

QSet<unsigned int> PhpRequest::reserve(VDb::Connection& connection, unsigned int from, unsigned int end)
{
    VDb::Connection::Unit unit(connection);
    VDb::Query store(connection);
    store.prepare_named_query("store-request-id").bind(QStringLiteral(":request_id"), end).exec();
    QSet<unsigned int> stored = stored_ids(connection, from, end);
    unit.commit();
    return stored;
}

VDb::Handler* PhpRequest::blocks_handler(VDb::Handler& handler)
{
    if (handler.type() != VDb::Type::Sqlite)
        return nullptr;
    const QString name = IdBlocks::handler_name(handler.name());
    VDb::Manager& manager = handler.manager();
    if (VDb::Handler* blocks = manager.handler(name))
        return blocks;
    VDb::Handler* blocks = manager.create_handler(name, std::nullopt);
    if (!blocks)
        throw VDb::Exception(QStringLiteral("No database handler %1").arg(name));
    VDb::Connection connection = blocks->connection(QString());
    VDb::Query(connection)
        .exec(QStringLiteral("CREATE TABLE IF NOT EXISTS request_id_blocks (id INTEGER NOT NULL PRIMARY KEY, "
                             "request_id INTEGER NOT NULL, stored INTEGER NOT NULL)"));
    return blocks;
}

void PhpRequest::write_block_end(VDb::Connection& blocks, unsigned int end, unsigned int stored)
{
    VDb::Query query(blocks);
    query.prepare(QStringLiteral("INSERT OR REPLACE INTO request_id_blocks (id, request_id, stored) "
                                 "VALUES (1, :request_id, :stored)"));
    query.bind(QStringLiteral(":request_id"), qlonglong(end)).bind(QStringLiteral(":stored"), qlonglong(stored)).exec();
}

unsigned int PhpRequest::stored_value() const
{
    QMutexLocker lock(&m_mutex);
    return m_stored_value;
}

bool PhpRequest::load_request_id(VDb::Connection& connection)
{
    QMutexLocker lock(&m_mutex);
    m_next_id = 0;
    unsigned int next = 0;
    bool stored = false;
    try {
        VDb::Query query(connection);
        query.prepare_named_query("get-request-id").exec();
        if (query.next()) {
            stored = true;
            next = IdBlocks::usable(query.value(0));
        }
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed get next request ID from the database: {}", e.what());
        return false;
    }

    // On SQLite the end of the newest block, when it was written against the value read here.
    VDb::Handler* blocks = nullptr;
    try {
        blocks = connection.handler() ? blocks_handler(*connection.handler()) : nullptr;
        if (blocks && stored)
            next = IdBlocks::resume_from(blocks->connection(QString()), next);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed get next request ID from the database: {}", e.what());
        return false;
    }

    if (next == 0) {
        next = 1;
        // A stored row without a usable value (an earlier run wrote 0) is repaired by the
        // reservation below, which overwrites it; only a missing row is inserted.
        if (!stored) {
            try {
                VDb::Query query(connection);
                query.prepare_named_query("init-request-id").exec(VDb::ExecPolicy::RunTwiceSafe);
            } catch (const VException& e) {
                VLOG(VLogger::Error, "Failed to initialize the request ID in the database: {}", e.what());
                return false;
            }
        }
    }

    // The stored value ends the last block reserved, whatever was handed out of it: ids go on from
    // there, never back.
    const unsigned int end = advance(next, BlockSize);
    // One unit, which a lost connection ends as a whole; it sets the value outright and reads, so
    // it is run again as a whole.
    for (int attempt = 1;; ++attempt) {
        try {
            m_stored = reserve(connection, next, end);
            break;
        } catch (const VDb::Retryable& e) {
            if (attempt >= k_start_attempts) {
                VLOG(VLogger::Error, "Failed to store next request ID value: {}", e.what());
                return false;
            }
            VLOG(VLogger::Warning, "Failed to store next request ID value: {}; storing it again", e.what());
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to store next request ID value: {}", e.what());
            return false;
        }
    }
    if (blocks) {
        try {
            VDb::Connection side = blocks->connection(QString());
            write_block_end(side, end, end);
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to store next request ID value: {}", e.what());
            return false;
        }
    }
    m_next_id = next;
    m_reserved_end = end;
    m_stored_value = end;
    m_reserving = false;
    VLOG(VLogger::Notice, "Next request ID value is {}", m_next_id);
    return true;
}

} // namespace KiteDB
