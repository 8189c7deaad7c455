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

// A reason keeps the handler's own text (a value given as a C string, such as a member's name) and
// its method, also where a read thread goes on with the call; the caller's values stay "…". Each
// reason is told in full once, and each count line names its method and reason.
TEST(RefusalLog, AReasonKeepsItsMethodAndTheHandlersOwnTextOnAReadThread)
{
    OrreryTest::LogCapture log;
    {
        Orrery::RefusalLog refusals(60000);
        for (int i = 0; i < 10; ++i) {
            {
                Orrery::RefusalLog::Call call(refusals, QStringLiteral("mon.get_issue"));
                VLOG_REFUSED("Missing '{}' element", "issue_id");
                VLOG_REFUSED("Invalid '{}' value '{}'", "count", QStringLiteral("x%1").arg(i));
            }
            Orrery::RefusalLog::Call call(refusals, QStringLiteral("ct.get_trace"));
            // The read thread answers the call: its reasons come under the call's method.
            std::thread([carried = Orrery::RefusalLog::carried(), i] {
                const Orrery::RefusalLog::Call resumed(carried);
                Orrery::RefusalLog::refused(i % 2 ? "Missing 'params' element" : "Missing 'request_id' element",
                                            i % 2 ? "Missing 'params' element" : "Missing 'request_id' element");
                VLOG_REFUSED("Missing '{}' element", "event_id");
            }).join();
        }
        for (const char* line : {"Missing 'issue_id' element", "Invalid 'count' value 'x0'", "Missing 'params' element",
                                 "Missing 'request_id' element", "Missing 'event_id' element"})
            EXPECT_EQ(log.count(QString::fromLatin1(line)), 1) << line;
    }
    for (const QString& line : {QStringLiteral("mon.get_issue: Missing 'issue_id' element: 9 more"),
                                QStringLiteral("mon.get_issue: Invalid 'count' value '\u2026': 9 more"),
                                QStringLiteral("ct.get_trace: Missing 'params' element: 4 more"),
                                QStringLiteral("ct.get_trace: Missing 'request_id' element: 4 more"),
                                QStringLiteral("ct.get_trace: Missing 'event_id' element: 9 more")})
        EXPECT_EQ(log.count(line), 1) << line.toStdString() << "\n" << log.lines().join('\n').toStdString();
}

// A call carried to a thread that ends it after its log has gone: its reasons go through the newest
// live log, under its method, and are told in full when none lives.
TEST(RefusalLog, ACarriedCallOutlivingItsLogTellsThroughTheNewest)
{
    OrreryTest::LogCapture log;
    Orrery::RefusalLog::Carried carried;
    {
        Orrery::RefusalLog gone(60000);
        Orrery::RefusalLog::Call call(gone, QStringLiteral("kiteh.get_request"));
        carried = Orrery::RefusalLog::carried();
    }
    {
        Orrery::RefusalLog newest(60000);
        for (int i = 0; i < 3; ++i) {
            const Orrery::RefusalLog::Call resumed(carried);
            VLOG_REFUSED("Unknown request ID {}", 7);
        }
        EXPECT_EQ(newest.suppressed(), 2);
    }
    EXPECT_EQ(log.count(QStringLiteral("kiteh.get_request: Unknown request ID \u2026: 2 more")), 1);
    {
        const Orrery::RefusalLog::Call resumed(carried);
        VLOG_REFUSED("Unknown request ID {}", 8);
    }
    EXPECT_EQ(log.count(QStringLiteral("Unknown request ID 8")), 1);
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
