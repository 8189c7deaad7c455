/*
 * Reports each decode that ran out of memory through one shared rate-limited warning, whatever
 * kind of message it names.
 */
#include "ox_zmq_decode_failures.h"

#include <VLogger.h>

namespace ZMQ {

DecodeFailures::DecodeFailures()
    : m_warning("0MQ socket worker answered messages as malformed for want of memory")
{
}

void DecodeFailures::note(const std::string& what)
{
    VLOG_RATED(m_warning, {}, VLogger::Warning,
               "0MQ socket worker ran out of memory decoding a {} and answered it as malformed", what);
}

} // namespace ZMQ
