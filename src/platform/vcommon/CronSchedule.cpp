/*
 * Parses a cron expression into one bitset per field and searches for the next second that matches
 * them all. The constructor parses, may probe once with next from the epoch, and clears the bits
 * of a refused expression. next tests the month, the day, then hour, minute and second; on a
 * mismatch it jumps to the start of a later candidate and tests again from the month down. Dates
 * are handled as day numbers counted from 1970-01-01.
 */
#include "CronSchedule.h"

#include <array>
#include <cctype>
#include <fmt/format.h>
#include <string_view>
#include <vector>

namespace {

// 9999-12-31 23:59:59 UTC: nothing is searched beyond it.
constexpr int64_t kLastSecond = 253402300799;
// The Gregorian calendar with its weekdays repeats every 400 years (146097 days, a multiple of 7),
// so a day pattern that finds nothing within 401 years finds nothing ever.
constexpr int64_t kHorizonDays = 146097 + 366;

// Rounds toward minus infinity, where C++ division rounds toward zero. Second -1 must belong to
// day -1: floorDiv(-1, 86400) is -1, while plain division gives 0. b must not be 0.
int64_t floorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day is the last day of its year.
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const auto yoe = unsigned(y - era * 400);
    // Day of the March-based year, from 0: the term with 153 gives the days before the month, such
    // as 31 for April and 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant makes 1970-01-01 day 0: era 4, year 369 of the era and day 306 of the year give
    // 4 * 146097 + 135080 = 719468, less 719468.
    return era * 146097 + int64_t(doe) - 719468;
}

// A calendar date with month 1 to 12 and day 1 to 31, as the bitsets of months and days are
// indexed.
struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

Civil civilFromDays(int64_t z)
{
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const auto doe = unsigned(z - era * 146097);
    // The leap days are taken out before dividing by 365; otherwise the last day of a leap year
    // would count as the start of the following year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year that daysFromCivil took them from.
    return {int64_t(yoe) + era * 400 + (m <= 2), m, d};
}

// Answers 0 for Sunday to 6 for Saturday, also for days before 1970: day 3 gives 3 - 7 + 4 = 0, a
// Sunday.
int weekday(int64_t days)
{
    return int(days - floorDiv(days + 4, 7) * 7 + 4); // 1970-01-01 was a Thursday (4)
}

// The limits and names of one field. hi and wrapHi differ only for day-of-week, where 7 may be
// written but the cycle, like the bitset, ends at 6.
struct Field {
    const char* name;
    int lo;
    int hi;      // largest value written
    int wrapHi;  // largest value of the cycle ('*' and inverted ranges)
    const std::array<const char*, 13>* names;
    int firstNamed;
};

// An index plus the field's firstNamed is the value, so JAN is 0 + 1; a null entry ends the search
// in parseValue.
const std::array<const char*, 13> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL",
                                                 "AUG", "SEP", "OCT", "NOV", "DEC", nullptr};
const std::array<const char*, 13> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT",
                                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

const Field kFields[6] = {
    {"seconds", 0, 59, 59, nullptr, 0},   {"minutes", 0, 59, 59, nullptr, 0},
    {"hours", 0, 23, 23, nullptr, 0},     {"day-of-month", 1, 31, 31, nullptr, 0},
    {"month", 1, 12, 12, &kMonthNames, 1}, {"day-of-week", 0, 7, 6, &kDayNames, 0},
};

// Carries the message from the field parsers to CronSchedule::parse, which catches it and stores
// the text.
class FieldError
{
public:
    explicit FieldError(std::string t) : text(std::move(t)) {}
    std::string text;
};

int parseValue(const Field& f, std::string_view s)
{
    if (s.empty())
        throw FieldError(fmt::format("missing value in the {} field", f.name));
    if (std::isdigit(static_cast<unsigned char>(s[0]))) {
        int v = 0;
        for (char c : s) {
            // The bound is tested before each digit, so v stays below 10010 and cannot overflow
            // however long the text is.
            if (!std::isdigit(static_cast<unsigned char>(c)) || v > 1000)
                throw FieldError(fmt::format("invalid value '{}' in the {} field", s, f.name));
            v = v * 10 + (c - '0');
        }
        if (v < f.lo || v > f.hi)
            throw FieldError(fmt::format("value {} out of range {}-{} in the {} field", v, f.lo, f.hi, f.name));
        return v;
    }
    if (f.names && s.size() == 3) {
        for (size_t i = 0; i < f.names->size() && (*f.names)[i]; ++i) {
            const char* n = (*f.names)[i];
            if (std::toupper(static_cast<unsigned char>(s[0])) == n[0] &&
                std::toupper(static_cast<unsigned char>(s[1])) == n[1] &&
                std::toupper(static_cast<unsigned char>(s[2])) == n[2])
                return int(i) + f.firstNamed;
        }
    }
    throw FieldError(fmt::format("invalid value '{}' in the {} field", s, f.name));
}

// Fills the bits of one field; a day-of-week 7 lands on 0 (Sunday).
template <size_t N> void parseField(const Field& f, std::string_view text, std::bitset<N>& bits)
{
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        // Refuses an empty field text, "1,,2" and a trailing comma alike.
        if (item.empty())
            throw FieldError(fmt::format("empty list item in the {} field", f.name));

        std::string_view base = item;
        int step = 1;
        bool stepped = false;
        if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
            base = item.substr(0, slash);
            const std::string_view st = item.substr(slash + 1);
            // A step of 0 stands for every bad form: a character that is no digit, too large a
            // number, or a written 0.
            step = 0;
            for (char c : st) {
                if (!std::isdigit(static_cast<unsigned char>(c)) || step > 1000) {
                    step = 0;
                    break;
                }
                step = step * 10 + (c - '0');
            }
            if (st.empty() || step <= 0)
                throw FieldError(fmt::format("invalid step '{}' in the {} field", st, f.name));
            stepped = true;
        }

        int a = 0;
        int b = 0;
        if (base == "*") {
            a = f.lo;
            b = f.wrapHi;
        } else if (const size_t dash = base.find('-'); dash != std::string_view::npos) {
            a = parseValue(f, base.substr(0, dash));
            b = parseValue(f, base.substr(dash + 1));
        } else {
            a = parseValue(f, base);
            // A single value with a step runs to the end of the cycle: minutes "5/15" give 5, 20,
            // 35 and 50.
            b = stepped ? f.wrapHi : a;
        }
        // A starting 7 becomes 0 unless the range also ends at 7: "7-2" gives 0, 1, 2, while "5-7"
        // stays 5, 6, 7 and the last lands on 0 below.
        if (f.wrapHi != f.hi) {
            // Day of week: 7 is Sunday; "x-7" runs up to Sunday, a 7 elsewhere is 0.
            if (a == f.hi)
                a = (b == f.hi) ? f.hi : f.lo;
        }

        // The values are laid out in order first, so that a step counts on across the wrap:
        // minutes "50-10/5" give 50, 55, 0, 5 and 10.
        std::vector<int> seq;
        if (a <= b) {
            for (int v = a; v <= b; ++v)
                seq.push_back(v);
        } else {
            for (int v = a; v <= f.wrapHi; ++v)
                seq.push_back(v);
            for (int v = f.lo; v <= b; ++v)
                seq.push_back(v);
        }
        for (size_t i = 0; i < seq.size(); i += size_t(step))
            bits.set(size_t(seq[i] > f.wrapHi ? f.lo : seq[i]));

        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
}

// Finds the lowest set bit at or after from, or -1 if there is none, also when from is already
// past the last bit.
template <size_t N> int nextSet(const std::bitset<N>& bits, int from)
{
    for (int i = from; i < int(N); ++i)
        if (bits.test(size_t(i)))
            return i;
    return -1;
}

} // namespace

CronSchedule::CronSchedule(const std::string& expression, bool requireMatch) : m_expression(expression)
{
    m_valid = parse(expression);
    // next answers at least second 1 when it finds a match, so a zero result here can only mean
    // that there is none.
    if (m_valid && requireMatch && next(VTime::Timestamp(0, 0)).isZero()) {
        m_valid = false;
        m_error = "the expression matches no date";
    }
    // Fields parsed before the faulty one have already set their bits; clearing them leaves no
    // partial schedule behind.
    if (!m_valid) {
        m_seconds.reset();
        m_minutes.reset();
        m_hours.reset();
        m_daysOfMonth.reset();
        m_months.reset();
        m_daysOfWeek.reset();
    }
}

bool CronSchedule::parse(const std::string& expression)
{
    // The views point into expression, so they are used only within this call.
    std::vector<std::string_view> fields;
    const std::string_view text(expression);
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i == text.size())
            break;
        const size_t begin = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t')
            ++i;
        fields.push_back(text.substr(begin, i - begin));
    }
    if (fields.size() != 5 && fields.size() != 6) {
        m_error = fmt::format("expected 5 fields (minutes hours day-of-month month day-of-week) or 6 fields "
                              "(seconds minutes hours day-of-month month day-of-week), found {}",
                              fields.size());
        return false;
    }
    // The standard five fields start with the minutes and fire at second 0.
    const size_t first = fields.size() - 5;
    try {
        // first is 1 when the expression has seconds and 0 for five fields, and shifts the index
        // of the other fields.
        if (first == 1)
            parseField(kFields[0], fields[0], m_seconds);
        else
            m_seconds.set(0);
        parseField(kFields[1], fields[first], m_minutes);
        parseField(kFields[2], fields[first + 1], m_hours);
        parseField(kFields[3], fields[first + 2], m_daysOfMonth);
        parseField(kFields[4], fields[first + 3], m_months);
        parseField(kFields[5], fields[first + 4], m_daysOfWeek);
    } catch (const FieldError& e) {
        m_error = e.text;
        return false;
    }
    return true;
}

bool CronSchedule::compare(const CronSchedule& other) const
{
    // Compares texts, not firing times: "0 * * * *" and "0 0 * * * *" fire alike but compare as
    // different.
    return m_valid == other.m_valid && m_expression == other.m_expression;
}

bool CronSchedule::matchesDay(int64_t days) const
{
    const Civil c = civilFromDays(days);
    return m_daysOfMonth.test(c.day) && m_daysOfWeek.test(size_t(weekday(days)));
}

VTime::Timestamp CronSchedule::next(const VTime::Timestamp& t) const
{
    if (!m_valid || t.sec >= kLastSecond)
        return {};
    // Starting one whole second later keeps the result strictly after t.
    int64_t s = t.sec + 1;
    const int64_t lastDay = floorDiv(s, 86400) + kHorizonDays;

    // Each jump goes forward and skips only seconds that cannot match. For "30 9 * * *" asked at
    // 14:20:07, no later hour is set, so s moves to the next midnight, then to 09:00:00, then to
    // 09:30:00, which matches.
    while (s <= kLastSecond) {
        const int64_t days = floorDiv(s, 86400);
        if (days > lastDay)
            return {};
        const int sod = int(s - days * 86400);
        const Civil c = civilFromDays(days);

        if (!m_months.test(c.month)) {
            // Jumps to midnight on the first of the next month; December needs the year raised, as
            // daysFromCivil expects months 1 to 12.
            s = (c.month == 12 ? daysFromCivil(c.year + 1, 1, 1) : daysFromCivil(c.year, c.month + 1, 1)) * 86400;
            continue;
        }
        if (!matchesDay(days)) {
            s = (days + 1) * 86400;
            continue;
        }
        const int h = sod / 3600;
        if (!m_hours.test(size_t(h))) {
            const int nh = nextSet(m_hours, h + 1);
            // With no later hour set, the search goes on at the next midnight, where month and day
            // must be tested again.
            s = days * 86400 + (nh < 0 ? 86400 : nh * 3600);
            continue;
        }
        const int m = sod / 60 % 60;
        if (!m_minutes.test(size_t(m))) {
            const int nm = nextSet(m_minutes, m + 1);
            // Seconds restart at 0 here; keeping the old ones could skip a match early in the new
            // minute.
            s = days * 86400 + h * 3600 + (nm < 0 ? 3600 : nm * 60);
            continue;
        }
        const int sec = sod % 60;
        if (!m_seconds.test(size_t(sec))) {
            const int ns = nextSet(m_seconds, sec + 1);
            s = days * 86400 + h * 3600 + m * 60 + (ns < 0 ? 60 : ns);
            continue;
        }
        return VTime::Timestamp(s, 0);
    }
    return {};
}
