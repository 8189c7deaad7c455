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

QString RefusalLog::key_of(std::string_view reason, const char* const* own, std::size_t own_count)
{
    std::string key;
    key.reserve(reason.size() + 8);
    std::size_t value = 0;
    for (std::size_t i = 0; i < reason.size(); ++i) {
        const char c = reason[i];
        if ((c == '{' || c == '}') && i + 1 < reason.size() && reason[i + 1] == c) {
            key += c;
            ++i;
        } else if (const std::size_t end = reason.find('}', i); c == '{' && end != std::string_view::npos) {
            const char* text = value < own_count ? own[value] : nullptr;
            key += text ? text : "\xe2\x80\xa6"; // …
            ++value;
            i = end;
        } else {
            key += c;
        }
    }
    return QString::fromStdString(key);
}

void RefusalLog::tell(const QString& method, std::string_view reason, const std::string& line)
{
    if (VLogger::admits(LEVEL))
        tell_key(method, key_of(reason), line);
}

void RefusalLog::tell_key(const QString& method, const QString& key, const std::string& line)
{
    // Only a short prefix of a method's name: the boundary keys one that it does not serve by its
    // scope, but a handler may serve names it does not know as well.
    const QString full = method.isEmpty() ? key : method.left(MAX_METHOD_CHARS) + QLatin1String(": ") + key;
    if (m_warning.warn(full))
        VLOG(LEVEL, "{}", line);
}

void RefusalLog::refused(std::string_view reason, std::string line)
{
    if (VLogger::admits(LEVEL))
        refused_key(key_of(reason), std::move(line));
}

void RefusalLog::refused_key(QString key, std::string line)
{
    if (Call* call = t_call) {
        if (call->m_reasons.size() < Call::MAX_REASONS)
            call->m_reasons.emplace_back(std::move(key), std::move(line));
        return;
    }
    std::lock_guard lock(s_mutex);
    if (s_live.empty())
        VLOG(LEVEL, "{}", line);
    else
        s_live.back()->tell_key(QString(), key, line);
}

RefusalLog::Carried RefusalLog::carried()
{
    const Call* call = t_call;
    return call ? Carried{call->m_log, call->m_method} : Carried{};
}

RefusalLog::Call::Call(RefusalLog& log, QString method)
    : m_log(&log), m_carried(false), m_method(std::move(method)), m_outer(t_call)
{
    t_call = this;
}

RefusalLog::Call::Call(const Carried& carried)
    : m_log(carried.log), m_carried(true), m_method(carried.method), m_outer(t_call)
{
    t_call = this;
}

RefusalLog::Call::~Call()
{
    t_call = m_outer;
    if (m_reasons.empty())
        return;
    if (!m_carried) {
        for (const auto& [key, line] : m_reasons)
            m_log->tell_key(m_method, key, line);
        return;
    }
    // Its log may have gone while the call went on here.
    std::lock_guard lock(s_mutex);
    RefusalLog* log = std::find(s_live.begin(), s_live.end(), m_log) != s_live.end() ? m_log
                      : s_live.empty()                                                ? nullptr
                                                                                      : s_live.back();
    for (const auto& [key, line] : m_reasons) {
        if (log)
            log->tell_key(m_method, key, line);
        else
            VLOG(LEVEL, "{}", line);
    }
}

} // namespace Orrery
