#include "ox_ct_drop_counter.h"

#include <VLogger.h>

namespace CT {

void DropCounter::drop()
{
    ++m_total;
    ++m_unreported;
    if (m_since_warning.isValid() && !m_since_warning.hasExpired(m_interval_ms))
        return;
    VLOG(VLogger::Warning, "{} is full; {} items dropped since the last warning ({} in all)", m_what, m_unreported,
         m_total);
    m_unreported = 0;
    m_since_warning.start();
}

} // namespace CT
