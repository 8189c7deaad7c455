// The one trimming thread: made up front, woken at the end of a burst; when it cannot be made, the
// end of a burst does nothing (the daemon goes on untrimmed) and a later burst makes it.

#include "../../../tools/proc_status.h"

#include <ox_burst_trim.h>

#include <gtest/gtest.h>

#include <QThread>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool waitForPasses(uint64_t passes)
{
    for (int waited = 0; waited < 20000; waited += 10) {
        if (Orrery::BurstTrim::passes() >= passes)
            return true;
        QThread::msleep(10);
    }
    return false;
}

// Needs a process where nothing made the thread yet: CTest runs each test in one of its own, and a
// run of the whole binary may have made it in an earlier test.
TEST(BurstTrim, AThreadThatCannotBeMadeLeavesBurstsUntrimmedUntilALaterOneMakesIt)
{
    if (Orrery::BurstTrim::running())
        GTEST_SKIP() << "an earlier test in this process made the trimming thread; run this test on its own";
    Orrery::BurstTrim::failStartsForTest(true);
    Orrery::BurstTrim trim;
    trim.grew(100, 50);
    EXPECT_FALSE(Orrery::BurstTrim::running());
    // The end of the burst, as a deleter that must not throw sees it: nothing happens.
    trim.fell(0, 10);
    EXPECT_FALSE(Orrery::BurstTrim::running());
    EXPECT_EQ(Orrery::BurstTrim::passes(), 0u);

    Orrery::BurstTrim::failStartsForTest(false);
    trim.grew(100, 50);
    ASSERT_TRUE(Orrery::BurstTrim::running());
    trim.fell(0, 10);
    EXPECT_TRUE(waitForPasses(1));
    // Once per burst: falling further asks for nothing more.
    const uint64_t after = Orrery::BurstTrim::passes();
    trim.fell(0, 10);
    QThread::msleep(50);
    EXPECT_EQ(Orrery::BurstTrim::passes(), after);
}

TEST(BurstTrim, OneThreadServesEveryHolderAndEveryRequest)
{
    ASSERT_TRUE(Orrery::BurstTrim::start());
    ASSERT_TRUE(Orrery::BurstTrim::start());
    const uint64_t before = Orrery::BurstTrim::passes();
    Orrery::BurstTrim a;
    Orrery::BurstTrim b;
    a.grew(10, 10);
    b.grew(10, 10);
    a.fell(0, 0);
    b.fell(0, 0);
    Orrery::BurstTrim::trim();
    EXPECT_TRUE(waitForPasses(before + 1));
}

qint64 residentKiB()
{
    return TestProc::statusKiB(::getpid(), "VmRSS");
}

// A burst on a thread of its own: a large block freed first (which grows glibc's default thresholds),
// then 24 MiB of smaller blocks at its arena's end. With the thresholds fixed, the memory goes back
// once the thread frees it and the trimming pass has run; by default it stayed resident.
TEST(BurstTrim, ABurstOnAnotherThreadGoesBackToTheSystem)
{
    Orrery::BurstTrim::fixThresholds();
    ASSERT_TRUE(Orrery::BurstTrim::start());
    const qint64 before = residentKiB();
    std::thread([] {
        const auto touched = [](size_t size) {
            auto* block = static_cast<char*>(std::malloc(size));
            if (block)
                std::memset(block, 'b', size);
            return block;
        };
        std::free(touched(size_t(16) << 20));
        std::vector<char*> blocks;
        for (int i = 0; i < 24; ++i)
            blocks.push_back(touched(size_t(1) << 20));
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
            std::free(*it);
    }).join();
    const uint64_t passes = Orrery::BurstTrim::passes();
    Orrery::BurstTrim::trim();
    ASSERT_TRUE(waitForPasses(passes + 1));
    EXPECT_LT(residentKiB() - before, 10 * 1024) << "resident " << residentKiB() / 1024 << " MiB, before "
                                                 << before / 1024 << " MiB";
}

} // namespace
