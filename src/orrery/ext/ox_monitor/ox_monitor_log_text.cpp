#include "ox_monitor_log_text.h"

#include <VUtils.h>

namespace Monitor {

std::string name_for_log(const QString& name)
{
    return VUtils::log_escape(name.toStdString(), NameLogMax);
}

// QUrl's error text ends with the source text ("...; source was \"...\"; scheme = ..."), which may
// carry a password: only the reason before it is logged.
std::string url_error_for_log(const QUrl& url)
{
    QString reason = url.errorString();
    const qsizetype source = reason.indexOf(QLatin1String("; source was"));
    if (source >= 0)
        reason.truncate(source);
    return VUtils::log_escape(reason.toStdString(), NameLogMax);
}

} // namespace Monitor
