/*
 * Checks which expressions CronSchedule accepts and which instant it names next. Two helpers turn
 * ISO UTC text into a VTime::Timestamp and back, so the tables hold plain dates and do not depend
 * on the local time zone. The first test walks starts and expected firings, the second expects
 * refusals with their error text, and the last covers days that never come, default-constructed
 * schedules and comparison.
 */
#include "CronSchedule.h"

#include <QDateTime>

#include <gtest/gtest.h>
#include <string>

namespace {

VTime::Timestamp at(const char* isoUtc, int32_t nsec = 0)
{
    const QDateTime dt = QDateTime::fromString(QString::fromLatin1(isoUtc), Qt::ISODate);
    // The non-fatal check is the one that fits: ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(dt.isValid()) << isoUtc;
    return VTime::Timestamp(dt.toSecsSinceEpoch(), nsec);
}

std::string iso(const VTime::Timestamp& t)
{
    // next() answers with the zero timestamp when nothing fires any more; unchecked, that would
    // print as 1970-01-01T00:00:00Z.
    if (t.isZero())
        return "none";
    return QDateTime::fromSecsSinceEpoch(t.sec, Qt::UTC).toString(Qt::ISODate).toStdString();
}

} // namespace

TEST(CronSchedule, NextFiringTimes)
{
    struct Case {
        const char* expr;
        const char* after;
        const char* expected; // ISO UTC, or "none"
    };
    // A range may wrap: 16-8/2 in the hours gives 16, 18, 20, 22, 0, 2, 4, 6 and 8, so 22:00 is
    // followed by midnight, and 08:00 by the 9 of the other list item. A step after a single value
    // runs to the end of the field: 5/20 gives 5, 25 and 45. Day 7 is Sunday. 29 FEB MON waits
    // from 2017 to 2044 for a leap day that is a Monday.
    const Case cases[] = {
        {"*/15 * * * * *", "2026-01-01T00:00:00Z", "2026-01-01T00:00:15Z"},
        {"*/15 * * * * *", "2026-01-01T00:00:59Z", "2026-01-01T00:01:00Z"},
        {"5/20 * * * * *", "2026-01-01T00:00:06Z", "2026-01-01T00:00:25Z"},
        // strictly after: a matching 'after' moves on to the next day
        {"0 30 2 * * *", "2026-03-29T02:30:00Z", "2026-03-30T02:30:00Z"},
        // both day fields restricted: the 13th must also be a Friday
        {"15 15 15 13 * FRI", "2026-01-01T00:00:00Z", "2026-02-13T15:15:15Z"},
        {"15 15 15 13 * FRI", "2026-02-13T15:15:15Z", "2026-03-13T15:15:15Z"},
        {"0 0 12 29 FEB MON", "2017-01-01T00:00:00Z", "2044-02-29T12:00:00Z"},
        {"0 0 9-15,16-8/2 * * *", "2026-01-01T08:30:00Z", "2026-01-01T09:00:00Z"},
        {"0 0 9-15,16-8/2 * * *", "2026-01-01T16:00:00Z", "2026-01-01T18:00:00Z"},
        {"0 0 9-15,16-8/2 * * *", "2026-01-01T22:00:00Z", "2026-01-02T00:00:00Z"},
        {"0 0 9-15,16-8/2 * * *", "2026-01-02T08:00:00Z", "2026-01-02T09:00:00Z"},
        {"0 0 0 * * FRI-MON", "2026-01-05T00:00:00Z", "2026-01-09T00:00:00Z"},
        {"0 0 0 * * fri-mon", "2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z"},
        {"0 0 0 * * 7", "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z"},
        {"0 0 0 * * 5-7", "2026-01-03T00:00:00Z", "2026-01-04T00:00:00Z"},
        {"0 0 0 * * Sun", "2026-01-01T00:00:00Z", "2026-01-04T00:00:00Z"},
        {"0 0 0 31 * *", "2026-04-01T00:00:00Z", "2026-05-31T00:00:00Z"},
        {"0 0 0 1 jan *", "2026-06-15T10:00:00Z", "2027-01-01T00:00:00Z"},
        {"0 0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
        {"0 0 22-2 * * *", "2026-01-01T02:00:00Z", "2026-01-01T22:00:00Z"},
        {"* * * * * *", "9999-12-31T23:59:58Z", "9999-12-31T23:59:59Z"},
        {"* * * * * *", "9999-12-31T23:59:59Z", "none"},
        // The standard five fields: minutes first, at second 0.
        {"*/15 * * * *", "2026-01-01T00:00:00Z", "2026-01-01T00:15:00Z"},
        {"30 2 * * *", "2026-03-29T02:30:00Z", "2026-03-30T02:30:00Z"},
        {"0 0 13 * FRI", "2026-01-01T00:00:00Z", "2026-02-13T00:00:00Z"},
        {"* * * * *", "2026-01-01T00:00:30Z", "2026-01-01T00:01:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expr) + " after " + c.after);
        // With true, an expression that matches no date is refused. The case that expects "none"
        // still passes, because its schedule has dates, just none after the given one.
        const CronSchedule s(c.expr, true);
        ASSERT_TRUE(s.isValid()) << s.errorText();
        EXPECT_EQ(iso(s.next(at(c.after))), c.expected);
    }

    // A fraction of a second counts as later than the whole second.
    const CronSchedule every("* * * * * *", true);
    // The answer is one nanosecond away; a search that first added a full second would give
    // 00:00:02.
    EXPECT_EQ(iso(every.next(at("2026-01-01T00:00:00Z", 999999999))), "2026-01-01T00:00:01Z");
}

TEST(CronSchedule, RefusesMalformedExpressions)
{
    // The second text is a part of the message, not the whole. The number of fields decides what
    // the first one means: 60 is refused as minutes among five fields and as seconds among six.
    // Names belong to their field, so MON is no month.
    const std::pair<const char*, const char*> cases[] = {
        {"", "found 0"},
        {"* * * *", "expected 5 fields (minutes hours day-of-month month day-of-week) or 6 fields"},
        {"* * * * * * *", "found 7"},
        {"60 * * * *", "value 60 out of range 0-59 in the minutes field"},
        {"60 * * * * *", "value 60 out of range 0-59 in the seconds field"},
        {"* * 24 * * *", "value 24 out of range 0-23 in the hours field"},
        {"* * * 0 * *", "value 0 out of range 1-31 in the day-of-month field"},
        {"* * * * 13 *", "value 13 out of range 1-12 in the month field"},
        {"* * * * * 8", "value 8 out of range 0-7 in the day-of-week field"},
        {"*/0 * * * * *", "invalid step '0' in the seconds field"},
        {"1/ * * * * *", "invalid step '' in the seconds field"},
        {"a * * * * *", "invalid value 'a' in the seconds field"},
        {"1,,2 * * * * *", "empty list item in the seconds field"},
        {"1- * * * * *", "missing value in the seconds field"},
        {"* * * * FOO *", "invalid value 'FOO' in the month field"},
        {"* * * * * MONDAY", "invalid value 'MONDAY' in the day-of-week field"},
        {"* * * * JAN-MON *", "invalid value 'MON' in the month field"},
        {"* * * * * ?", "invalid value '?' in the day-of-week field"},
    };
    for (const auto& [expr, error] : cases) {
        SCOPED_TRACE(expr);
        // false drops the demand for a matching date, so a refusal here comes from parsing alone.
        const CronSchedule s(expr, false);
        EXPECT_FALSE(s.isValid());
        EXPECT_NE(s.errorText().find(error), std::string::npos) << s.errorText();
        EXPECT_EQ(s.expression(), expr);
        EXPECT_TRUE(s.next(at("2026-01-01T00:00:00Z")).isZero());
    }
}

TEST(CronSchedule, ImpossibleDaysEmptySchedulesAndComparison)
{
    // Parsed, but no date ever matches: refused only when a match is required.
    const CronSchedule strict("0 0 0 30 FEB *", true);
    EXPECT_FALSE(strict.isValid());
    EXPECT_EQ(strict.errorText(), "the expression matches no date");
    const CronSchedule loose("0 0 0 30 FEB *", false);
    EXPECT_TRUE(loose.isValid());
    EXPECT_TRUE(loose.errorText().empty());
    // Being valid does not promise a firing: the result of next() still has to be checked for
    // zero.
    EXPECT_TRUE(loose.next(at("2026-01-01T00:00:00Z")).isZero());

    const CronSchedule empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.next(at("2026-01-01T00:00:00Z")).isZero());

    const CronSchedule a("0 30 2 * * *", true);
    CronSchedule b = a;
    EXPECT_TRUE(a.compare(b));
    EXPECT_FALSE(a.compare(CronSchedule("0 30 3 * * *", true)));
    EXPECT_FALSE(a.compare(empty));
    b = CronSchedule("0  30 2 * * *", true); // spacing is part of the stored text
    EXPECT_TRUE(b.isValid());
    EXPECT_FALSE(a.compare(b));
    // The doubled space separates fields like a single one, so b fires at 02:30 as a does,
    // although compare() tells them apart.
    EXPECT_EQ(iso(b.next(at("2026-01-01T00:00:00Z"))), "2026-01-01T02:30:00Z");
}
