/*
 * Counts each refused item and hands the running total to a rate-limited warning, so that a flood
 * logs few lines.
 */
#include "ox_ct_drop_counter.h"

#include <VLogger.h>
#include <fmt/format.h>

namespace CT {

DropCounter::DropCounter(const char* what, int interval_ms)
    : m_what(what), m_warning(fmt::format("{} dropped items", what), interval_ms)
{
}

void DropCounter::drop()
{
    // Keeps this call's own count: the first drop reports 1.
    const uint64_t total = ++m_total;
    VLOG_RATED(m_warning, {}, VLogger::Warning, "{} is full; an item dropped ({} in all)", m_what, total);
}

} // namespace CT
