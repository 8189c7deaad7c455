#include "ox_zmq_decode_failures.h"

#include <VLogger.h>

namespace ZMQ {

namespace {

// Failures past the first are reported once per this interval.
constexpr qint64 k_warning_interval_ms = 10000;

} // namespace

void DecodeFailures::note(const std::string& what)
{
    ++m_unreported;
    if (m_sinceWarning.isValid() && m_sinceWarning.elapsed() < k_warning_interval_ms)
        return;
    VLOG(VLogger::Warning,
         "0MQ socket worker ran out of memory decoding a {} and answered it as malformed; {} such messages since the "
         "last report",
         what, m_unreported);
    m_unreported = 0;
    m_sinceWarning.restart();
}

} // namespace ZMQ
