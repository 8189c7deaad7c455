// Refused calls told at their boundary: the reasons a handler states are told once per interval for
// each method and reason, the others counted under both; a method that the boundary does not serve
// keys by its scope; a reason stated outside any call goes through the newest live log.

#include <ox_refusal_log.h>

#include "../../../tools/log_capture/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A handler somewhere below the boundary.
void refuse_missing(qint64 id)
{
    VLOG_REFUSED("No monitoring event with ID {}", id);
}

TEST(RefusalLog, TellsEachMethodsReasonOncePerIntervalAndCountsTheRest)
{
    OrreryTest::LogCapture log;
    {
        Orrery::RefusalLog refusals(60000);
        for (int i = 0; i < 50; ++i)
            for (const char* method : {"mon.delete_event", "mon.delete_issue"}) {
                Orrery::RefusalLog::Call call(refusals, QString::fromLatin1(method));
                refuse_missing(1000 + i);
                // A second reason in the same call is told as its own.
                VLOG_REFUSED("Invalid 'event_id' value");
            }
        EXPECT_EQ(log.count("No monitoring event with ID 1000"), 2);
        EXPECT_EQ(log.count("No monitoring event with ID"), 2);
        EXPECT_EQ(log.count("Invalid 'event_id' value"), 2);
        EXPECT_EQ(refusals.suppressed(), 4 * 49);
    }
    // The counts at the end, each naming its method and reason.
    EXPECT_EQ(log.count(QStringLiteral("mon.delete_event: No monitoring event with ID \u2026: 49 more since the last warning")), 1);
    EXPECT_EQ(log.count(QStringLiteral("mon.delete_issue: No monitoring event with ID \u2026: 49 more since the last warning")), 1);
    EXPECT_EQ(log.count("mon.delete_event: Invalid 'event_id' value: 49 more since the last warning"), 1);
}

TEST(RefusalLog, KeysAMethodTheBoundaryDoesNotServeByItsScope)
{
    OrreryTest::LogCapture log;
    {
        Orrery::RefusalLog refusals(60000);
        for (int i = 0; i < 20; ++i) {
            const QString method = QStringLiteral("mon.made_up_%1").arg(i);
            Orrery::RefusalLog::Call call(refusals, method);
            VLOG_REFUSED("Unknown method '{}'", method);
            call.unknown(QStringLiteral("mon"));
        }
        EXPECT_EQ(log.count("Unknown method 'mon.made_up_"), 1);
    }
    EXPECT_EQ(log.count(QStringLiteral("mon: Unknown method '\u2026': 19 more since the last warning")), 1);
}

TEST(RefusalLog, AReasonOutsideAnyCallGoesThroughTheNewestLog)
{
    OrreryTest::LogCapture log;
    // No log lives: told in full, as a tool would.
    for (int i = 0; i < 3; ++i)
        refuse_missing(7);
    EXPECT_EQ(log.count("No monitoring event with ID 7"), 3);
    log.clear();
    {
        Orrery::RefusalLog older(60000);
        Orrery::RefusalLog newest(60000);
        // Another thread, where no call is in progress.
        std::thread([] {
            for (int i = 0; i < 10; ++i)
                refuse_missing(8);
        }).join();
        EXPECT_EQ(log.count("No monitoring event with ID 8"), 1);
        EXPECT_EQ(newest.suppressed(), 9);
        EXPECT_EQ(older.suppressed(), 0);
    }
    EXPECT_EQ(log.count(QStringLiteral("No monitoring event with ID \u2026: 9 more since the last warning")), 1);
}

} // namespace
