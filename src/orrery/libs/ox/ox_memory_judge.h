#pragma once
// The decisions of the daemon's measured memory limit, apart from how the memory is read: from one
// reading after another, whether the daemon is past its soft limit (its transports stop reading and
// new data from peers is refused) or past its hard limit (its largest holders are let go), when the
// allocator is to give back what it keeps free, and how much the holders are to let go.
//
// Once past the soft limit the daemon stays there until a reading falls under RESUME_SIXTEENTHS of
// it, so that memory hovering at the limit does not stop and start the clients at every reading.
// Freed memory that the allocator keeps reads as held: nothing is let go past the hard limit before
// the allocator was asked to give it back and has made a pass since. What the holders let go leaves
// in a later reading (a connection closes at the next turn, an ended request is stored), so it counts
// as on its way out for PENDING_READINGS readings, less what the readings fell by meanwhile: one
// holder let go is not followed by the next before its memory could go. For one thread.

#include "ox_export.h"

#include <QtGlobal>

#include <cstdint>
#include <optional>

namespace Orrery {

class OX_EXPORT MemoryJudge
{
public:
    enum class Level { Below, Soft, Hard };

    // Back below the soft limit under this many sixteenths of it.
    static constexpr qint64 RESUME_SIXTEENTHS = 15;
    // Readings for which what the holders let go counts as on its way out.
    static constexpr int PENDING_READINGS = 10;
    // While past the soft limit, the allocator is asked again after this many readings.
    static constexpr int TRIM_READINGS = 50;

    struct Reading {
        qint64 bytes = 0;
        // The passes the allocator's trimming has made so far; none when it cannot trim (then
        // nothing waits for it).
        std::optional<std::uint64_t> trims;
    };

    struct Verdict {
        Level level = Level::Below;
        // The level differs from the one before this reading.
        bool changed = false;
        // Ask the allocator to give back what it keeps free.
        bool trim = false;
        // The bytes of their tallies that the holders are to let go now, the largest first.
        qint64 let_go = 0;
    };

    // Limits in bytes; a hard limit below the soft one is taken as the soft one.
    MemoryJudge(qint64 soft, qint64 hard);

    Verdict judge(const Reading& reading);
    // The holders let go of `bytes` of their tallies after the last verdict.
    void let_go(qint64 bytes);

    Level level() const { return m_level; }
    qint64 soft() const { return m_soft; }
    qint64 hard() const { return m_hard; }
    // Under this a reading past the soft limit is back below it.
    qint64 resume() const { return m_soft / 16 * RESUME_SIXTEENTHS; }

private:
    qint64 m_soft;
    qint64 m_hard;
    Level m_level = Level::Below;
    qint64 m_last = -1;
    qint64 m_pending = 0;
    int m_pending_age = 0;
    int m_since_trim = 0;
    // The trimming pass to wait for before anything is let go.
    std::optional<std::uint64_t> m_awaited_trim;
};

} // namespace Orrery
