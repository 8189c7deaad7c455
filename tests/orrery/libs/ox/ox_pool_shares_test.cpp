// A pool shared by peers: a share that shrinks as more peers want the pool, a newcomer that always
// finds a place, and peers that take turns at the workers.

#include <ox_fair_queue.h>
#include <ox_pool_shares.h>

#include <gtest/gtest.h>

#include <vector>

using VornPHPX::FairQueue;
using VornPHPX::PoolShares;
using Kind = PoolShares::Verdict::Kind;

namespace {

// Fills the pool as the callers do: a place for each verdict that gives one.
void fill(PoolShares& pool, const QString& peer, int count)
{
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(pool.ask(peer).kind, Kind::Take) << peer.toStdString() << " " << i;
        pool.take(peer);
    }
}

} // namespace

TEST(PoolShares, TheShareShrinksAsMorePeersWantThePool)
{
    PoolShares pool(32, 8);
    // Alone, a peer holds the cap at most.
    fill(pool, "a", 8);
    EXPECT_EQ(pool.ask("a").kind, Kind::ShareFull);
    for (const char* peer : {"b", "c", "d"})
        fill(pool, peer, 8);
    EXPECT_EQ(pool.used(), 32);

    // A fifth peer holds nothing: a place is taken from a largest holder.
    PoolShares::Verdict verdict = pool.ask("e");
    ASSERT_EQ(verdict.kind, Kind::TakeFrom);
    EXPECT_EQ(verdict.share, 6);
    pool.give_back(verdict.from);
    pool.take("e");
    // Five want the pool now: the others are over their share of 6, and the newcomer below it
    // takes from them until it has its share.
    EXPECT_EQ(pool.ask("a").kind, Kind::ShareFull);
    for (int held = 1; held < 6; ++held) {
        verdict = pool.ask("e");
        ASSERT_EQ(verdict.kind, Kind::TakeFrom) << held;
        pool.give_back(verdict.from);
        pool.take("e");
    }
    EXPECT_EQ(pool.ask("e").kind, Kind::ShareFull);
    EXPECT_EQ(pool.used(), 32);

    // A holder that can give nothing up is passed over; with none, the pool is full for a peer
    // that holds some already.
    verdict = pool.ask("f", -1, [](const QString& holder) { return holder == "e"; });
    EXPECT_EQ(verdict.kind, Kind::TakeFrom);
    EXPECT_EQ(verdict.from, "e");
    EXPECT_EQ(pool.ask("f", -1, [](const QString&) { return false; }).kind, Kind::PoolFull);
}

TEST(PoolShares, APeerHoldingNothingFindsAPlaceWhateverTheOthersHold)
{
    // More peers than places: each holds one, and a newcomer still gets one.
    PoolShares pool(4, 4);
    for (const char* peer : {"a", "b", "c", "d"})
        fill(pool, peer, 1);
    const PoolShares::Verdict verdict = pool.ask("e");
    EXPECT_EQ(verdict.kind, Kind::TakeFrom);
    EXPECT_EQ(verdict.share, 1);
    // The places in use as the caller counts them (some held by no peer): a holder below its share
    // finds the pool full when no one else holds a place.
    PoolShares other(4, 4);
    fill(other, "a", 1);
    EXPECT_EQ(other.ask("a", 4).kind, Kind::PoolFull);
    EXPECT_EQ(other.ask("b", 4).kind, Kind::TakeFrom);
}

TEST(FairQueue, PeersTakeTurnsAndANewcomerTakesTheNewestWaitingPlace)
{
    FairQueue<int> queue(6, 6);
    for (int i = 0; i < 6; ++i) {
        const PoolShares::Verdict verdict = queue.ask("crowd");
        ASSERT_EQ(verdict.kind, Kind::Take);
        EXPECT_FALSE(queue.push("crowd", i, verdict));
    }
    // One of the crowd's items runs: it holds its place, and cannot be taken back.
    const auto running = queue.pop();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->second, 0);
    const PoolShares::Verdict verdict = queue.ask("admin");
    ASSERT_EQ(verdict.kind, Kind::TakeFrom);
    // The crowd's newest waiting item comes back to be refused.
    EXPECT_EQ(queue.push("admin", 100, verdict), std::optional<int>(5));
    EXPECT_EQ(queue.used(), 6);

    // The admin's item waits for one of the crowd's, not for all of them.
    std::vector<int> order;
    while (auto next = queue.pop())
        order.push_back(next->second);
    EXPECT_EQ(order, (std::vector<int>{1, 100, 2, 3, 4}));
    queue.finished("crowd");
    EXPECT_EQ(queue.used(), 5);
}
