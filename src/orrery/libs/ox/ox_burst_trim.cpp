#include "ox_burst_trim.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace Orrery {

namespace {

// Never destroyed: the thread waits on them until the process ends.
struct Trimmer {
    std::mutex lock;
    std::condition_variable wake;
    bool again = false;
};

Trimmer& trimmer()
{
    static Trimmer* const instance = new Trimmer;
    return *instance;
}

constexpr std::chrono::seconds k_second_pass{2};

std::atomic<bool> g_running{false};
std::atomic<bool> g_failStarts{false};
std::atomic<uint64_t> g_passes{0};
std::mutex g_startLock;

void trimLoop()
{
    Trimmer& t = trimmer();
    std::unique_lock locker(t.lock);
    for (;;) {
        t.wake.wait(locker, [&t] { return t.again; });
        // A second pass a little later takes back what the burst's holders let go of just after the
        // first (connections and buffers deleted on a later turn of their event loop).
        for (int pass = 0; pass < 2; ++pass) {
            t.again = false;
            locker.unlock();
            malloc_trim(0);
            g_passes.fetch_add(1, std::memory_order_relaxed);
            locker.lock();
            if (pass == 0)
                t.wake.wait_for(locker, k_second_pass, [&t] { return t.again; });
        }
    }
}

} // namespace

void BurstTrim::fixThresholds() noexcept
{
    // Blocks of this size or more are mapped on their own; a thread's arena is shortened when its
    // free end passes twice that. Small enough that what a burst leaves is a few MiB per arena, large
    // enough that ordinary messages do not map and unmap pages at every turn.
    constexpr int k_own_pages = 4 << 20;
    mallopt(M_MMAP_THRESHOLD, k_own_pages);
    mallopt(M_TRIM_THRESHOLD, 2 * k_own_pages);
}

bool BurstTrim::start() noexcept
{
    if (g_running.load(std::memory_order_acquire))
        return true;
    try {
        trimmer();
        const std::lock_guard guard(g_startLock);
        if (g_running.load(std::memory_order_relaxed))
            return true;
        if (g_failStarts.load(std::memory_order_relaxed))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(trimLoop).detach();
        g_running.store(true, std::memory_order_release);
        return true;
    } catch (...) {
        return false;
    }
}

void BurstTrim::trim() noexcept
{
    if (!g_running.load(std::memory_order_acquire))
        return;
    Trimmer& t = trimmer();
    {
        const std::lock_guard guard(t.lock);
        t.again = true;
    }
    t.wake.notify_one();
}

bool BurstTrim::running() noexcept
{
    return g_running.load(std::memory_order_acquire);
}

uint64_t BurstTrim::passes() noexcept
{
    return g_passes.load(std::memory_order_relaxed);
}

void BurstTrim::failStartsForTest(bool fail) noexcept
{
    g_failStarts.store(fail, std::memory_order_relaxed);
}

} // namespace Orrery
