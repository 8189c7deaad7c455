#include "ox_burst_trim.h"

#include <malloc.h>

#include <thread>

namespace Orrery {

namespace {

std::atomic<bool> g_running{false};
std::atomic<bool> g_again{false};

} // namespace

void BurstTrim::trim()
{
    g_again = true;
    if (g_running.exchange(true))
        return;
    std::thread([] {
        for (;;) {
            while (g_again.exchange(false))
                malloc_trim(0);
            g_running = false;
            // A request between the last pass and the flag going down would be left to no one.
            if (!g_again.load() || g_running.exchange(true))
                return;
        }
    }).detach();
}

} // namespace Orrery
