#pragma once
// A cron schedule, evaluated on a plain clock without time zones, in six fields, seconds first:
//   <seconds> <minutes> <hours> <day-of-month> <month> <day-of-week>
// or in the standard five, minutes first, which fire at second 0.
// Each field takes '*', lists ('a,b'), ranges ('a-b', wrapping when inverted: FRI-MON), and steps
// ('*/n', 'a-b/n', 'a/n' = from a to the field's end). Months take JAN..DEC, days of week SUN..SAT
// (0 and 7 are Sunday), in any letter case. A day must match both the day-of-month and the
// day-of-week field.

#include "VTime.h"

#include <bitset>
#include <cstdint>
#include <string>

class CronSchedule
{
public:
    // An empty schedule: not valid, holds no expression, never fires.
    CronSchedule() = default;

    // Never throws; check isValid() and errorText(). With requireMatch, an expression whose days can
    // never occur (such as the 30th of February) is refused as well; without it such an expression
    // is accepted and simply has no next time.
    CronSchedule(const std::string& expression, bool requireMatch);

    bool isValid() const { return m_valid; }
    bool isEmpty() const { return !m_valid; }
    // Why the expression was refused; empty for a valid schedule.
    const std::string& errorText() const { return m_error; }
    // The text the schedule was built from.
    const std::string& expression() const { return m_expression; }

    // True when both schedules were built from the same expression text with the same outcome.
    bool compare(const CronSchedule& other) const;

    // The first matching whole second strictly after t; 0/0 when there is none (an empty schedule,
    // a day combination that never occurs, or nothing before the end of year 9999).
    VTime::Timestamp next(const VTime::Timestamp& t) const;

private:
    bool parse(const std::string& expression);
    bool matchesDay(int64_t days) const;

    std::string m_expression;
    std::string m_error;
    bool m_valid = false;
    std::bitset<60> m_seconds;
    std::bitset<60> m_minutes;
    std::bitset<24> m_hours;
    std::bitset<32> m_daysOfMonth; // 1..31
    std::bitset<13> m_months;      // 1..12
    std::bitset<7> m_daysOfWeek;   // 0 = Sunday
};
