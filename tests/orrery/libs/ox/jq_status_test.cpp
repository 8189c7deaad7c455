/*
 * Runs a table of raw status numbers through the name lookup and the three group predicates, so
 * that a change to one status shows up in each answer it affects. The numbers go in by cast, which
 * lets the table also hold a value as far out as 255.
 */
#include <jq_status.h>

#include <gtest/gtest.h>

#include <string>

TEST(JqStatus, NamesAndGroups)
{
    struct Case {
        unsigned value;
        const char* name;
        bool active, final, failure;
    };
    // Failure is a subset of final: 8 and 9 are final without being failures, while 10 is both. 11
    // and 255 belong to no group, so "not active" does not imply "final".
    const Case cases[] = {
        {0, "created", true, false, false},
        {1, "scheduled", true, false, false},
        {2, "waiting-on-parent", true, false, false},
        {3, "running", true, false, false},
        {4, "suspended", true, false, false},
        {5, "timeout", false, true, true},
        {6, "failed-no-worker", false, true, true},
        {7, "failed-worker-error", false, true, true},
        {8, "deleted", false, true, false},
        {9, "completed", false, true, false},
        {10, "unknown", false, true, true},
        {11, "undef", false, false, false},
        {255, "undef", false, false, false},
    };
    for (const Case& c : cases) {
        const auto s = static_cast<JQ::Job::Status>(c.value);
        EXPECT_EQ(std::string(JQ::status_name(s)), c.name) << c.value;
        EXPECT_EQ(JQ::is_active_status(s), c.active) << c.value;
        EXPECT_EQ(JQ::is_final_status(s), c.final) << c.value;
        EXPECT_EQ(JQ::is_failure_status(s), c.failure) << c.value;
    }
}
