// The decode pool's bounds shared out among the peers' addresses, with real threads: an address that
// fills the pool, in messages or in bytes, leaves another address its share.

#include "ox_zmq_decode_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace {

TEST(DecodePool, AnAddressThatFillsThePoolLeavesAnotherItsShare)
{
    struct Case {
        const char* name;
        ZMQ::DecodePool::Bounds bounds;
        qint64 bytes; // of each message
        int filling; // the messages of the first address that fill the pool
    };
    const Case cases[] = {
        {"by messages", {4, 2, qint64(1) << 30}, 100, 4},
        {"by bytes", {64, 8, 1000 * 1024}, 600 * 1024, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::atomic<int> ran{0};
        const auto task = [&] {
            released.wait();
            ++ran;
        };
        int taken = 0;
        {
            ZMQ::DecodePool pool(2, c.bounds);
            // The flood comes on lanes of its own, one message each: the lane bound is not what
            // stops it.
            int lane = 0;
            const QString flood = QStringLiteral("127.0.0.1"), quiet = QStringLiteral("127.0.0.2");
            for (int i = 0; i < c.filling; ++i, ++taken)
                ASSERT_TRUE(pool.submit("f" + std::to_string(lane++), flood, c.bytes, task));
            EXPECT_FALSE(pool.submit("f" + std::to_string(lane++), flood, c.bytes, task)) << "the pool is full";
            EXPECT_TRUE(pool.submit("q1", quiet, c.bytes, task)) << "another address still has its share";
            ++taken;
            // Each is now held to its share: the quiet one up to half the pool, the flood to none more.
            int quietTaken = 1;
            while (pool.submit("q" + std::to_string(quietTaken + 1), quiet, c.bytes, task) && quietTaken < 64)
                ++quietTaken;
            EXPECT_EQ(quietTaken, std::max(1, c.filling / 2));
            taken += quietTaken - 1;
            EXPECT_FALSE(pool.submit("f" + std::to_string(lane++), flood, c.bytes, task));
            // Without an address, the total bound alone.
            EXPECT_FALSE(pool.submit("n", QString(), c.bytes, task));
            release.set_value();
            pool.waitIdle();
            EXPECT_EQ(ran.load(), taken);
            // Once drained, the flood's address has the whole pool again.
            EXPECT_TRUE(pool.submit("f" + std::to_string(lane++), flood, c.bytes, task));
            pool.waitIdle();
        }
        EXPECT_EQ(ran.load(), taken + 1);
    }
}

} // namespace
