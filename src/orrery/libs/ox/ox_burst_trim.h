#pragma once
// The memory of a burst goes back to the system once the burst is over. glibc keeps the freed blocks
// of a burst in its arenas, so the process would keep the size of its largest burst. A holder of bytes (a storage queue, what
// waits for readers, the node link's decode pool) tells the bytes it holds as they grow and fall;
// when they fall low after having been high, the allocator is asked once to give back what is free,
// on the one trimming thread: the pass takes milliseconds for a large heap, and the holder may be
// the main thread. Thread-safe.
//
// The trimming thread is made once, up front (start) or at the first burst, never where memory is
// given back: that happens in deleters that must not throw. When it cannot be made (process or
// address-space limits) the daemon goes on without trimming, and a later burst tries again.

#include "ox_export.h"

#include <atomic>
#include <cstdint>

namespace Orrery {

class OX_EXPORT BurstTrim
{
public:
    // The bytes held grew to `held`: at `high` or more they make a burst.
    void grew(int64_t held, int64_t high)
    {
        if (held >= high && !m_burst.load(std::memory_order_relaxed)) {
            m_burst.store(true, std::memory_order_relaxed);
            start();
        }
    }
    // They fell to `held`: at `low` or less, once per burst, the free memory goes back.
    void fell(int64_t held, int64_t low) noexcept
    {
        if (held <= low && m_burst.load(std::memory_order_relaxed) && m_burst.exchange(false))
            trim();
    }

    // Fixes the allocator's thresholds, once, before the threads start. glibc's defaults grow with
    // the large blocks a burst frees, so later large blocks stay in the arenas; and malloc_trim never
    // shortens the free end of a thread's arena, where a burst on the node link's or the storage
    // threads ends. Fixed, a large block gets pages of its own that go back when it is freed, and an
    // arena gives back its free end past a few MiB on its own.
    static void fixThresholds() noexcept;
    // Makes the trimming thread unless it runs; false when it cannot be made. Any thread.
    static bool start() noexcept;
    // Asks the trimming thread to give back what is free; a request made while a pass runs makes
    // one more pass after it. Without the thread, nothing. Allocates nothing, never throws.
    static void trim() noexcept;

    // For tests: whether the thread runs, the passes made so far, and thread starts made to fail
    // as the system fails them at its limits.
    static bool running() noexcept;
    static uint64_t passes() noexcept;
    static void failStartsForTest(bool fail) noexcept;

private:
    std::atomic<bool> m_burst{false};
};

} // namespace Orrery
