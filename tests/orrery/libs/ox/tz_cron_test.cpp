#include <ox_utils.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace Orrery;

namespace {

QDateTime utc(const char* iso)
{
    QDateTime dt = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs);
    EXPECT_TRUE(dt.isValid()) << iso;
    return dt.toUTC();
}

std::string text(const std::optional<QDateTime>& dt)
{
    if (!dt)
        return "none";
    EXPECT_EQ(dt->timeSpec(), Qt::UTC);
    return dt->toString(Qt::ISODate).toStdString();
}

} // namespace

TEST(TimeZones, NamesAndZones)
{
    for (const char* id : {"utc", "Utc", "UTC"}) {
        EXPECT_EQ(canonical_timezone_id(QString::fromLatin1(id)), "UTC") << id;
        EXPECT_TRUE(is_known_timezone(QString::fromLatin1(id))) << id;
        EXPECT_EQ(timezone_from_id(QString::fromLatin1(id)), QTimeZone::utc()) << id;
    }
    EXPECT_EQ(canonical_timezone_id("Europe/Berlin"), "Europe/Berlin");
    EXPECT_EQ(canonical_timezone_id("europe/berlin"), "europe/berlin");
    EXPECT_TRUE(is_known_timezone("Europe/Berlin"));
    EXPECT_FALSE(is_known_timezone("europe/berlin"));
    EXPECT_FALSE(is_known_timezone("Mars/Olympus_Mons"));
    EXPECT_FALSE(is_known_timezone(""));

    EXPECT_EQ(timezone_from_id(""), QTimeZone::utc());
    EXPECT_EQ(timezone_from_id("Europe/Berlin").id(), QByteArray("Europe/Berlin"));
    EXPECT_FALSE(timezone_from_id("Mars/Olympus_Mons").isValid());
}

TEST(CronInZone, NextTimes)
{
    struct Case {
        const char* expr;
        const char* zone;
        const char* after;
        const char* expected;
    };
    const Case cases[] = {
        {"0 0 12 * * *", "UTC", "2026-01-01T12:00:00Z", "2026-01-02T12:00:00Z"},
        {"0 0 9 * * *", "Asia/Kolkata", "2026-01-01T00:00:00Z", "2026-01-01T03:30:00Z"},
        {"0 30 2 * * *", "Europe/Berlin", "2026-01-10T00:00:00Z", "2026-01-10T01:30:00Z"},
        {"0 30 2 * * *", "Europe/Berlin", "2026-07-10T00:00:00Z", "2026-07-10T00:30:00Z"},
        // clocks go forward 02:00 -> 03:00: 02:30 does not exist and fires at 03:30 local
        {"0 30 2 * * *", "Europe/Berlin", "2026-03-28T23:00:00Z", "2026-03-29T01:30:00Z"},
        // clocks go back 03:00 -> 02:00: the first 02:30 (summer time) fires ...
        {"0 30 2 * * *", "Europe/Berlin", "2026-10-24T22:00:00Z", "2026-10-25T00:30:00Z"},
        // ... and never the repeated one, even when asked during the repeated hour
        {"0 30 2 * * *", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
        {"0 30 2 * * *", "Europe/Berlin", "2026-10-25T01:15:00Z", "2026-10-26T01:30:00Z"},
        // a millisecond part counts as its whole second
        {"0 30 2 * * *", "Europe/Berlin", "2026-01-10T01:29:59.999Z", "2026-01-10T01:30:00Z"},
        {"0 30 2 * * *", "Europe/Berlin", "2026-01-10T01:30:00.500Z", "2026-01-11T01:30:00Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expr) + " in " + c.zone + " after " + c.after);
        CronSchedule s(c.expr, true);
        EXPECT_EQ(text(cron_next_in_tz(s, utc(c.after), timezone_from_id(QString::fromLatin1(c.zone)))), c.expected);
    }
}

TEST(CronInZone, SuccessiveRunsAcrossClockChanges)
{
    const QTimeZone berlin = timezone_from_id("Europe/Berlin");
    CronSchedule halfHourly("0 */30 * * * *", true);
    const auto runs = [&](const char* from) {
        std::vector<std::string> out;
        QDateTime t = utc(from);
        for (int i = 0; i < 3; ++i) {
            const auto next = cron_next_in_tz(halfHourly, t, berlin);
            out.push_back(text(next));
            if (!next)
                break;
            EXPECT_GT(*next, t);
            t = *next;
        }
        return out;
    };
    // Spring: every 30 minutes right through the jump.
    EXPECT_EQ(runs("2026-03-29T00:00:00Z"),
              (std::vector<std::string>{"2026-03-29T00:30:00Z", "2026-03-29T01:00:00Z", "2026-03-29T01:30:00Z"}));
    // Autumn: the repeated hour runs once, leaving a 90-minute gap.
    EXPECT_EQ(runs("2026-10-25T00:00:00Z"),
              (std::vector<std::string>{"2026-10-25T00:30:00Z", "2026-10-25T02:00:00Z", "2026-10-25T02:30:00Z"}));
}

TEST(CronInZone, RefusesWhatCannotBeComputed)
{
    const QDateTime after = utc("2026-01-01T00:00:00Z");
    CronSchedule daily("0 0 0 * * *", true);
    EXPECT_FALSE(cron_next_in_tz(daily, QDateTime(), QTimeZone::utc()));
    EXPECT_FALSE(cron_next_in_tz(daily, after, timezone_from_id("Mars/Olympus_Mons")));
    CronSchedule empty;
    EXPECT_FALSE(cron_next_in_tz(empty, after, QTimeZone::utc()));
    CronSchedule invalid("0 0 0 * *", true);
    EXPECT_FALSE(cron_next_in_tz(invalid, after, QTimeZone::utc()));
    CronSchedule never("0 0 0 30 FEB *", false);
    ASSERT_TRUE(never.isValid());
    EXPECT_FALSE(cron_next_in_tz(never, after, timezone_from_id("Europe/Berlin")));
    EXPECT_TRUE(cron_next_in_tz(daily, after, QTimeZone::utc()));
}
