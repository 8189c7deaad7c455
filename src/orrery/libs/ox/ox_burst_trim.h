#pragma once
// The memory of a burst goes back to the system once the burst is over. glibc keeps the freed blocks
// of a burst in its arenas (its threshold for blocks of their own grows with the blocks freed), so
// the process would keep the size of its largest burst. A holder of bytes (a storage queue, what
// waits for readers) tells the bytes it holds as they grow and fall; when they fall low after having
// been high, the allocator is asked once to give back what is free, on a thread of its own: the
// pass takes milliseconds for a large heap, and the holder may be the main thread. Thread-safe.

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
        if (held >= high && !m_burst.load(std::memory_order_relaxed))
            m_burst.store(true, std::memory_order_relaxed);
    }
    // They fell to `held`: at `low` or less, once per burst, the free memory goes back.
    void fell(int64_t held, int64_t low)
    {
        if (held <= low && m_burst.load(std::memory_order_relaxed) && m_burst.exchange(false))
            trim();
    }

    // Asks the allocator to give back what is free, off the calling thread; a request made while a
    // pass runs makes one more pass after it.
    static void trim();

private:
    std::atomic<bool> m_burst{false};
};

} // namespace Orrery
