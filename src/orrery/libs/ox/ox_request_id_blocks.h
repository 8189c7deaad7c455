#pragma once
// The daemon-wide PHP request ids, handed out from blocks whose end is written before any id of
// the block goes out, so that no id comes twice whatever way the daemon stops: the request
// history's counter (kite_db, "IPhpRequest") and the node link's own when no history is loaded.
// The owner writes the blocks (a Reserver, usually an IdBlockWriter's thread); the node link's
// worker thread takes the ids.

#include "ox_export.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSet>
#include <QWaitCondition>

#include <functional>

namespace VornPHPX {

class IRequestIdHolder;

class OX_EXPORT RequestIdBlocks
{
public:
    // The largest id: the stores keep ids in 32-bit signed columns. After it the ids go on at 1.
    static constexpr unsigned int MaxId = 2147483647;
    // Ids reserved by one write, at first. A write that took long (the database's write lock held
    // by the storage of huge requests), or during which the nodes took more than a quarter of the
    // block (half of what was left when it was asked for), makes the later blocks four times as
    // large, up to MaxBlockSize, and so asked for that much earlier: the ids handed out while the
    // next block is written then last for as long as the writes take, whatever the rate at which
    // the nodes ask, and no node waits for an id. What is written ahead of the ids handed out is at
    // most one and a half blocks (the rest of the current one and the next, asked for when half of
    // the current one is left): a restart after a crash skips no more (a clean stop writes back the
    // next id).
    static constexpr unsigned int BlockSize = 100000;
    static constexpr unsigned int MaxBlockSize = 6400000;
    static constexpr int SlowReservationMs = 1000;
    // How long a caller waits for a reservation (or for the first block) before it gets no id.
    static constexpr int ReservationWaitMs = 5000;
    // How far ahead of where a start resumes a store's ids count as handed out after the record it
    // resumed from was written: half of the circle of ids. Ids further on are ids of before it.
    static constexpr unsigned int AheadWindow = 1u << 30;

    // Has `end` written as the end of the reserved ids and the ids to skip in [from, end) read,
    // then calls `reserved` from any thread, trying again until it can; false when it cannot take
    // the job.
    using Reserver = std::function<bool(unsigned int from, unsigned int end)>;

    RequestIdBlocks() = default;
    RequestIdBlocks(const RequestIdBlocks&) = delete;
    RequestIdBlocks& operator=(const RequestIdBlocks&) = delete;

    // The next id of the reserved ones, ids to skip skipped; the counter moves on (after MaxId to
    // 1) and never goes back. Asks for the next block when half of the current one is used (the
    // block size as it is now), and waits for it only when none is left; until the first block is
    // opened, waits for it. 0 when no id could be had within ReservationWaitMs, or once closed.
    unsigned int take();

    // The first block, written by the owner: ids from `next` up to `end`, without `skip`; wakes
    // whoever waits for an id.
    void open(unsigned int next, unsigned int end, const QSet<unsigned int>& skip = {});
    // No id is handed out any more; whoever waits gets none.
    void close();
    // Who writes the later blocks; without one no id is handed out past the first block.
    void set_reserver(Reserver reserver);
    // The reservation of the ids before `end` is written; `skip` are ids among them not to hand out.
    void reserved(unsigned int end, const QSet<unsigned int>& skip);

    // The id that the next call hands out (before skipping; 0 before the first block), and the end
    // of the reserved ids.
    unsigned int next_id() const;
    unsigned int reserved_end() const;

    // The id `count` places after `id` on the circle 1..MaxId.
    static unsigned int advance(unsigned int id, unsigned int count);
    // How many ids lie from `from` up to (not including) `to` on the circle.
    static unsigned int distance(unsigned int from, unsigned int to);
    // Where a start may hand out ids so that none that `holders` hold comes again: `from` when they
    // hold none in the AheadWindow ids from it, else just past the highest they hold there (looked
    // at again from there). With `from` 0 (no record to resume from), past the highest they hold
    // anywhere (from 1 on as above when that is MaxId). Null holders: `from`, or 1. Throws VException from the holders, or when they hold
    // ids all around the circle.
    static unsigned int past_held(unsigned int from, IRequestIdHolder* holders);

private:
    enum class State { Pending, Open, Closed };

    // Under the mutex: whether an id is left before the reserved end.
    bool available() const;
    void request_block(unsigned int from, unsigned int end);

    mutable QMutex m_mutex;
    QWaitCondition m_reservation;
    Reserver m_reserver;
    State m_state = State::Pending;
    unsigned int m_next_id = 0;
    unsigned int m_reserved_end = 0;
    bool m_reserving = false;
    unsigned int m_block_size = BlockSize;
    QElapsedTimer m_reservation_time;
    // Ids handed out, and callers that found none left, while the current reservation is written.
    unsigned int m_taken_while_reserving = 0;
    bool m_ran_out = false;
    QSet<unsigned int> m_skip;
};

} // namespace VornPHPX
