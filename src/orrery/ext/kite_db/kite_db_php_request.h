#pragma once
// The daemon-wide PHP request ids, registered as "IPhpRequest". The node link's worker thread takes
// ids; the store keeps the end of the newest block of ids reserved, written before any id of the
// block is handed out, so that no id is handed out twice whatever way the daemon stops.

#include <iphprequest.h>

#include <QElapsedTimer>
#include <QMutex>
#include <QSet>
#include <QWaitCondition>

#include <functional>

namespace VDb {
class Connection;
class Handler;
}

namespace KiteDB {

class PhpRequest : public VornPHPX::IPhpRequest
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IPhpRequest)
public:
    // Ids reserved by one write, at first. A write that took long (the database's write lock held
    // by the storage of huge requests), or during which the nodes took more than a quarter of the
    // block (half of what was left when it was asked for), makes the later blocks four times as
    // large, up to MaxBlockSize, and so asked for that much earlier: the ids handed out while the
    // next block is written then last for as long as the writes take, whatever the rate at which
    // the nodes ask, and no node waits for an id. A restart after a crash skips at most what is
    // left of the last block (a clean stop writes back the next id).
    static constexpr unsigned int BlockSize = 100000;
    static constexpr unsigned int MaxBlockSize = 6400000;
    static constexpr int SlowReservationMs = 1000;
    // How long a caller waits for a reservation before it gets no id.
    static constexpr int ReservationWaitMs = 5000;

    // Has `end` written as the end of the reserved ids and the ids of stored requests in [from, end)
    // read (they are skipped), then calls `reserved` from any thread, trying again until it can;
    // false when it cannot take the job.
    using Reserver = std::function<bool(unsigned int from, unsigned int end)>;

    using VornPHPX::IPhpRequest::IPhpRequest;

    // The next id of the reserved ones, ids of stored requests skipped; the counter moves on (after
    // 2147483647 to 1) and never goes back. Asks for the next block when half of the current one is
    // used (the block size as it is now), and waits for it only when none is left; 0 when none could
    // be reserved.
    unsigned int nextRequestId() override;

    // Before the object is registered: resumes at the stored end of the last reserved block and
    // reserves the first block on the connection.
    bool load_request_id(VDb::Connection& connection);
    // Who writes the later blocks; without one no id is handed out past the first block.
    void set_reserver(Reserver reserver);

    // The reservation of the ids before `end` is committed; `stored` are ids of stored requests
    // among them.
    void reserved(unsigned int end, const QSet<unsigned int>& stored);

    // The id that the next call hands out (before skipping), and the end of the reserved ids.
    unsigned int next_id() const;
    unsigned int reserved_end() const;

    // The reservation of one block on the connection: `end` stored, the stored request ids in
    // [from, end) read. Throws VException.
    static QSet<unsigned int> reserve(VDb::Connection& connection, unsigned int from, unsigned int end);
    // The ids of stored requests in [from, end) on the circle. Throws VException.
    static QSet<unsigned int> stored_ids(VDb::Connection& connection, unsigned int from, unsigned int end);

    // SQLite: the blocks' ends after the first go to a database of their own beside the handler's
    // (a file of its own, "<handler>_ids.db"), whose one write lock no storage thread ever holds:
    // there a reservation never waits for an item that a storage thread has in hand (a request of
    // megabytes). The handler's table keeps the value of the start and of the clean stop; the
    // blocks' table keeps the end of the newest block with the value of the handler's table it
    // was written against, so that a value set there since (by an earlier release, an import)
    // wins. None on a server, where the reservation has a connection of its own. Throws VException.
    static VDb::Handler* blocks_handler(VDb::Handler& handler);
    // Writes `end` to the blocks' database, against `stored`, the value in the handler's table.
    static void write_block_end(VDb::Connection& blocks, unsigned int end, unsigned int stored);
    // The value in the handler's table since the start: what a block's end is written against.
    unsigned int stored_value() const;
    // The id `count` places after `id` on the circle 1..2147483647.
    static unsigned int advance(unsigned int id, unsigned int count);

private:
    // Under the mutex: whether an id is left before the reserved end.
    bool available() const;
    void request_block(unsigned int from, unsigned int end);

    mutable QMutex m_mutex;
    QWaitCondition m_reservation;
    Reserver m_reserver;
    unsigned int m_next_id = 0;
    unsigned int m_reserved_end = 0;
    unsigned int m_stored_value = 0;
    bool m_reserving = false;
    unsigned int m_block_size = BlockSize;
    QElapsedTimer m_reservation_time;
    // Ids handed out, and callers that found none left, while the current reservation is written.
    unsigned int m_taken_while_reserving = 0;
    bool m_ran_out = false;
    QSet<unsigned int> m_stored;
};

} // namespace KiteDB
