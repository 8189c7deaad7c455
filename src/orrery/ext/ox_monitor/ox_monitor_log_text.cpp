/*
 * Converts a name to UTF-8 and escapes it, bounded by `NameLogMax`.
 */
#include "ox_monitor_log_text.h"

#include <VUtils.h>

namespace Monitor {

std::string name_for_log(const QString& name)
{
    return VUtils::log_escape(name.toStdString(), NameLogMax);
}

} // namespace Monitor
