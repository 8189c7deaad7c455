#pragma once
// The warnings of the job queue's shared refusal (JQ::refuse), told once per interval for each kind
// of refusal with the count of the others: a caller may repeat a refused call as fast as it likes.
// Each manager (the plug-in) owns one, live for the refusals of its calls while it lives, so that a
// new manager starts with no count; refusals made while no manager lives (a tool, a lone record)
// are all told.

#include <ox_rate_warning.h>

#include <cstdint>
#include <string_view>

namespace JQ {

class RefusalWarnings
{
public:
    RefusalWarnings();
    // The counts not told yet are told here (the daemon's stop).
    ~RefusalWarnings();
    RefusalWarnings(const RefusalWarnings&) = delete;
    RefusalWarnings& operator=(const RefusalWarnings&) = delete;

    // Whether the refusal of this kind is told now. The kind is the refusal's text without the
    // caller's values (its format); the count line shows each value as "…". Thread-safe.
    static bool admits(std::string_view kind);
    // The refusals of the live object counted and not told in full, since its start; 0 without one.
    static std::int64_t counted();
    // Tells the counts not told yet, now.
    void flush() { m_warning.flush(); }

private:
    Orrery::RateWarning m_warning{std::string()};
};

} // namespace JQ
