// The measured memory limit's decisions, from readings made up for the test.

#include <ox_memory_judge.h>

#include <gtest/gtest.h>

namespace {

using Orrery::MemoryJudge;
using Level = MemoryJudge::Level;

constexpr qint64 MiB = qint64(1) << 20;
constexpr qint64 SOFT = 160 * MiB;
constexpr qint64 HARD = 256 * MiB;

MemoryJudge::Reading untrimmed(qint64 bytes)
{
    return {bytes, std::nullopt};
}

TEST(MemoryJudge, PassesEachLimitAtItAndLeavesTheSoftOneOnlyWellUnderIt)
{
    ASSERT_EQ(MemoryJudge(SOFT, HARD).resume(), 150 * MiB);
    const struct {
        qint64 mib;
        Level level;
        bool changed;
    } steps[] = {
        {100, Level::Below, false}, {159, Level::Below, false}, {160, Level::Soft, true},
        // Hovering at the limit changes nothing: back below only under fifteen sixteenths of it.
        {155, Level::Soft, false},  {150, Level::Soft, false},  {161, Level::Soft, false},
        {149, Level::Below, true},  {159, Level::Below, false}, {256, Level::Hard, true},
        {255, Level::Soft, true},   {300, Level::Hard, true},   {100, Level::Below, true},
    };
    MemoryJudge judge(SOFT, HARD);
    for (const auto& step : steps) {
        const MemoryJudge::Verdict verdict = judge.judge(untrimmed(step.mib * MiB));
        EXPECT_EQ(verdict.level, step.level) << step.mib << " MiB";
        EXPECT_EQ(verdict.changed, step.changed) << step.mib << " MiB";
        EXPECT_EQ(judge.level(), step.level) << step.mib << " MiB";
    }
}

TEST(MemoryJudge, LetsGoPastTheHardLimitOnlyAfterTheAllocatorGaveBackWhatIsFree)
{
    MemoryJudge judge(SOFT, HARD);
    // Past the soft limit the allocator is asked first; nothing is let go there.
    MemoryJudge::Verdict verdict = judge.judge({200 * MiB, 7});
    EXPECT_TRUE(verdict.trim);
    EXPECT_EQ(verdict.let_go, 0);
    // Past the hard limit it is asked again, and the holders wait for a pass that ends after that.
    verdict = judge.judge({300 * MiB, 8});
    EXPECT_TRUE(verdict.trim);
    EXPECT_EQ(verdict.let_go, 0);
    verdict = judge.judge({300 * MiB, 8});
    EXPECT_FALSE(verdict.trim);
    EXPECT_EQ(verdict.let_go, 0);
    // What is still held after the pass is the daemon's: down to under the limit.
    verdict = judge.judge({290 * MiB, 9});
    EXPECT_EQ(verdict.let_go, 34 * MiB + 1);

    // Without trimming nothing waits for it.
    MemoryJudge alone(SOFT, HARD);
    verdict = alone.judge(untrimmed(HARD));
    EXPECT_FALSE(verdict.trim);
    EXPECT_EQ(verdict.let_go, 1);
}

TEST(MemoryJudge, WhatWasLetGoCountsAsLeavingUntilTheReadingsShowItOrItsTimeIsOut)
{
    MemoryJudge judge(SOFT, HARD);
    ASSERT_EQ(judge.judge(untrimmed(300 * MiB)).let_go, 44 * MiB + 1);
    judge.let_go(40 * MiB);
    // Still on its way out: only what it does not cover is let go besides.
    EXPECT_EQ(judge.judge(untrimmed(300 * MiB)).let_go, 4 * MiB + 1);
    judge.let_go(4 * MiB + 1);
    // The reading falls by what left: the rest still counts.
    EXPECT_EQ(judge.judge(untrimmed(280 * MiB)).let_go, 0);
    EXPECT_EQ(judge.judge(untrimmed(270 * MiB)).let_go, 0);
    // What has not left within its readings never will: the holders let go again.
    MemoryJudge::Verdict verdict;
    for (int i = 0; i < MemoryJudge::PENDING_READINGS; ++i)
        verdict = judge.judge(untrimmed(270 * MiB));
    EXPECT_EQ(verdict.let_go, 14 * MiB + 1);
}

TEST(MemoryJudge, AsksTheAllocatorAgainNowAndThenWhilePastTheSoftLimit)
{
    MemoryJudge judge(SOFT, HARD);
    int trims = 0;
    for (int i = 0; i < 2 * MemoryJudge::TRIM_READINGS; ++i)
        trims += judge.judge({200 * MiB, 1}).trim ? 1 : 0;
    EXPECT_EQ(trims, 2);
    // Below the limit never.
    for (int i = 0; i < 2 * MemoryJudge::TRIM_READINGS; ++i)
        EXPECT_FALSE(judge.judge({100 * MiB, 1}).trim);
}

} // namespace
