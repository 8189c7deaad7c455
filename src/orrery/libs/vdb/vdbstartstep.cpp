#include "vdbstartstep.h"

#include "vdbretryables.h"

#include <VLogger.h>
#include <ox_utils.h>

namespace VDb {

quint64 StartStep::retryable_failures()
{
    return Priv::retryable_failures_on_this_thread();
}

// 23505 on PostgreSQL, 1062 on MariaDB: a unique index met a row that another session committed.
bool StartStep::is_duplicate_key(const Exception& e)
{
    const QString& code = e.native_error_code();
    return code == QLatin1String("23505") || code == QLatin1String("1062");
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
