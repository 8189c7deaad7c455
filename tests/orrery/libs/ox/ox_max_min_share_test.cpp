// The max-min share of a room: an equal split once the holders below it keep what they hold,
// against the exact split worked out from every holding.

#include <ox_max_min_share.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using Orrery::MaxMinShare;

namespace {

// The exact share of a holder holding `own` that wants more, from the others' holdings one by one.
int64_t exactShare(std::vector<int64_t> others, int64_t room)
{
    std::sort(others.begin(), others.end());
    int64_t below = 0;
    for (std::size_t i = 0; i < others.size(); ++i) {
        const int64_t level = (room - below) / int64_t(others.size() - i + 1);
        if (level <= others[i])
            return level;
        below += others[i];
    }
    return room - below;
}

struct Holdings {
    MaxMinShare shares;
    std::vector<int64_t> held;

    void add(int64_t amount, int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            shares.moved(0, amount);
            held.push_back(amount);
        }
    }
    // The share of the i-th holder (or a newcomer, past the last), against the exact one.
    void expectShare(std::size_t holder, int64_t room, int64_t exact) const
    {
        std::vector<int64_t> others = held;
        int64_t own = 0;
        if (holder < held.size()) {
            own = held[holder];
            others.erase(others.begin() + std::ptrdiff_t(holder));
        }
        ASSERT_EQ(exactShare(others, room), exact) << "the case's own figure";
        const int64_t share = shares.shareOf(own, room);
        EXPECT_LE(share, exact);
        // An eighth under it at most, and a byte for the rounding.
        EXPECT_GE((share + 1) * 9, exact * 8) << share << " against " << exact;
    }
};

} // namespace

TEST(MaxMinShare, SmallHoldersKeepWhatTheyHoldAndTheRestIsSplit)
{
    constexpr int64_t room = int64_t(128) << 20;
    const struct {
        const char* what;
        std::vector<std::pair<int64_t, int>> holdings; // amount, holders
        int64_t exact;                                 // a newcomer's share
    } cases[] = {
        {"nobody holds", {}, room},
        {"one holds some", {{room / 4, 1}}, room * 3 / 4},
        {"one holds all", {{room, 1}}, room / 2},
        {"a thousand starts", {{607, 1000}}, room - 607 * 1000},
        {"eight equal holders past the split", {{room / 4, 8}}, room / 9},
        {"starts beside two large holders", {{607, 2000}, {room, 2}}, (room - 607 * 2000) / 3},
        {"holders around the split", {{room / 16, 4}, {room / 2, 4}}, (room - room / 4) / 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Holdings h;
        for (const auto& [amount, count] : c.holdings)
            h.add(amount, count);
        h.expectShare(h.held.size(), room, c.exact);
    }
}

// A holder's own holding is left out of the others; holders that let go leave the buckets.
TEST(MaxMinShare, AHolderIsNotCountedAmongTheOthers)
{
    constexpr int64_t room = 1000;
    Holdings h;
    h.add(900);
    h.add(50);
    h.expectShare(0, room, 950);
    h.expectShare(1, room, 500);
    h.shares.moved(900, 0);
    h.held.erase(h.held.begin());
    h.expectShare(0, room, 1000);
    EXPECT_EQ(h.shares.holders(), 1);
    EXPECT_EQ(MaxMinShare().shareOf(0, 0), 0);
}

// Holdings of every size against the exact split: never above it, at most an eighth under.
TEST(MaxMinShare, WithinAnEighthOfTheExactSplitForAnyHoldings)
{
    std::mt19937_64 random(115);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Holdings h;
        const int holders = int(random() % 300) + 1;
        for (int i = 0; i < holders; ++i)
            h.add(int64_t(1) << (random() % 28) | int64_t(random() % 4096));
        const int64_t room = int64_t(random() % (int64_t(1) << 30)) + 1;
        std::vector<int64_t> others = h.held;
        others.erase(others.begin());
        h.expectShare(0, room, exactShare(others, room));
        h.expectShare(h.held.size(), room, exactShare(h.held, room));
        if (HasFailure())
            return;
    }
}
