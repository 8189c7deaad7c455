#include "ox_refusal_log.h"

#include <algorithm>
#include <mutex>

namespace Orrery {

namespace {

// The call whose handler runs on this thread, the innermost one.
thread_local RefusalLog::Call* t_call = nullptr;

// The living logs, the newest last: reasons stated outside any call are told through it. Held
// while one is told, so that none goes meanwhile.
std::mutex s_mutex;
std::vector<RefusalLog*> s_live;

// A reason's format as its key shows it: each value as "…".
QString format_key(std::string_view reason)
{
    QString key = QString::fromUtf8(reason.data(), qsizetype(reason.size()));
    key.replace(QLatin1String("{}"), QStringLiteral("\u2026"));
    return key;
}

} // namespace

RefusalLog::RefusalLog(std::int64_t interval_ms) : m_warning(std::string(), interval_ms, LEVEL)
{
    std::lock_guard lock(s_mutex);
    s_live.push_back(this);
}

RefusalLog::~RefusalLog()
{
    std::lock_guard lock(s_mutex);
    s_live.erase(std::remove(s_live.begin(), s_live.end(), this), s_live.end());
}

void RefusalLog::tell(const QString& method, std::string_view reason, const std::string& line)
{
    if (!VLogger::admits(LEVEL))
        return;
    // Only a short prefix of a method's name: the boundary keys one that it does not serve by its
    // scope, but a handler may serve names it does not know as well.
    const QString key =
        method.isEmpty() ? format_key(reason) : method.left(MAX_METHOD_CHARS) + QLatin1String(": ") + format_key(reason);
    if (m_warning.warn(key))
        VLOG(LEVEL, "{}", line);
}

void RefusalLog::refused(std::string_view reason, std::string line)
{
    if (Call* call = t_call) {
        if (call->m_reasons.size() < Call::MAX_REASONS)
            call->m_reasons.emplace_back(std::string(reason), std::move(line));
        return;
    }
    std::lock_guard lock(s_mutex);
    if (s_live.empty())
        VLOG(LEVEL, "{}", line);
    else
        s_live.back()->tell(QString(), reason, line);
}

RefusalLog::Call::Call(RefusalLog& log, QString method) : m_log(log), m_method(std::move(method)), m_outer(t_call)
{
    t_call = this;
}

RefusalLog::Call::~Call()
{
    t_call = m_outer;
    for (const auto& [reason, line] : m_reasons)
        m_log.tell(m_method, reason, line);
}

} // namespace Orrery
