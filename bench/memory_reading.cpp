// What one reading of the daemon's memory costs: the measured limit's reading of /proc/self/statm
// (MemoryLimit::read_resident) against glibc's own figures (mallinfo2, the allocator's in-use
// bytes), on heaps with more and more free blocks (a fragmented heap: every other block of many
// small ones freed). Besides the time of one reading, it prints the longest wait of an allocation
// on the main arena while another thread reads ten times a second: mallinfo2 walks every free block
// of an arena under that arena's lock.
//
//     memory_reading [-r READINGS] [FREE_BLOCKS ...]

#include "bench_options.h"

#include <ox_burst_trim.h>
#include <ox_memory_limit.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    double median_ms = 0;
    double max_ms = 0;
    double stall_ms = 0; // the longest wait of a main-arena allocation meanwhile
    long long bytes = 0;
};

template <class Read> Figures measure(Read read, int readings)
{
    Figures figures;
    std::vector<double> times;
    std::atomic<bool> done{false};
    // The reader on a thread of its own, as often as the limit reads; this thread allocates.
    std::thread reader([&] {
        for (int i = 0; i < readings; ++i) {
            const auto start = Clock::now();
            figures.bytes = read();
            times.push_back(ms(Clock::now() - start));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        done = true;
    });
    // Allocations of a call's size, more than the thread's cache holds, so that they reach the arena.
    void* blocks[64];
    while (!done) {
        const auto start = Clock::now();
        for (int j = 0; j < 64; ++j)
            blocks[j] = std::malloc(std::size_t(16 + (j * 37) % 1000));
        for (void* block : blocks)
            std::free(block);
        figures.stall_ms = std::max(figures.stall_ms, ms(Clock::now() - start));
    }
    reader.join();
    std::sort(times.begin(), times.end());
    figures.median_ms = times[times.size() / 2];
    figures.max_ms = times.back();
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    const char* const usage = "usage: memory_reading [-r readings (20)] [free blocks ... (0 10000 100000 1000000)]";
    int readings = 20;
    std::vector<long> counts;
    for (const std::string& word : benchopt::parse(argc, argv, usage, {benchopt::integer("-r", readings)}, true)) {
        int count = 0;
        if (!benchopt::to_int(word, count) || count < 0)
            benchopt::refuse(usage, "not a count of free blocks: '" + word + "'");
        counts.push_back(count);
    }
    if (counts.empty())
        counts = {0, 10000, 100000, 1000000};
    // The daemon's own allocator settings.
    Orrery::BurstTrim::fixThresholds();
    const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0) {
        std::perror("/proc/self/statm");
        return 1;
    }
    std::printf("%-12s %-22s %-22s %-14s %s\n", "free blocks", "statm (ours) ms", "mallinfo2 ms", "ratio",
                "main-arena wait ms (ours / mallinfo2)");
    std::vector<void*> kept;
    std::mt19937 random(1);
    long made = 0;
    for (const long count : counts) {
        // Twice as many small blocks, then every other one freed: the free ones cannot merge.
        std::vector<void*> pairs;
        pairs.reserve(std::size_t(2 * std::max(0L, count - made)));
        for (; made < count; ++made)
            for (int i = 0; i < 2; ++i) {
                pairs.push_back(std::malloc(16 + random() % 512));
                std::memset(pairs.back(), 1, 16);
            }
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            std::free(pairs[i]);
            kept.push_back(pairs[i + 1]);
        }
        const Figures ours = measure([statm] { return (long long)Orrery::MemoryLimit::read_resident(statm); }, readings);
        const Figures glibc = measure(
            [] {
                const struct mallinfo2 info = mallinfo2();
                return (long long)(info.uordblks + info.hblkhd);
            },
            readings);
        std::printf("%-12ld %8.4f (max %7.3f) %8.3f (max %8.3f) %-14.0f %.1f / %.1f   (read %lld / %lld MiB)\n", count,
                    ours.median_ms, ours.max_ms, glibc.median_ms, glibc.max_ms,
                    glibc.median_ms / std::max(ours.median_ms, 1e-6), ours.stall_ms, glibc.stall_ms, ours.bytes >> 20,
                    glibc.bytes >> 20);
    }
    for (void* block : kept)
        std::free(block);
    ::close(statm);
    return 0;
}
