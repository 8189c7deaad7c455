#include "vdbstartstep.h"

#include "vdbretryables.h"

#include <VLogger.h>
#include <ox_utils.h>

namespace VDb {

quint64 StartStep::retryable_failures()
{
    return Priv::retryable_failures_on_this_thread();
}

bool StartStep::again(int run, const std::exception& e) const
{
    if (run >= Runs)
        return false;
    // The text may quote what the step writes.
    VLOG(VLogger::Warning, "{}: {}; trying again", m_what, Orrery::log_text(QByteArrayView(e.what())));
    return true;
}

} // namespace VDb
