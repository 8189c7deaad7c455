#include "ox_jq_refusal_warnings.h"

#include <QString>

#include <algorithm>
#include <mutex>
#include <vector>

namespace JQ {

namespace {

// The living objects, the newest last; held while a warning is counted, so that none goes meanwhile.
std::mutex s_mutex;
std::vector<RefusalWarnings*> s_live;

} // namespace

RefusalWarnings::RefusalWarnings()
{
    std::lock_guard lock(s_mutex);
    s_live.push_back(this);
}

RefusalWarnings::~RefusalWarnings()
{
    std::lock_guard lock(s_mutex);
    s_live.erase(std::remove(s_live.begin(), s_live.end(), this), s_live.end());
}

bool RefusalWarnings::admits(std::string_view kind)
{
    std::lock_guard lock(s_mutex);
    if (s_live.empty())
        return true;
    QString key = QString::fromUtf8(kind.data(), qsizetype(kind.size()));
    key.replace(QLatin1String("{}"), QStringLiteral("\u2026"));
    return s_live.back()->m_warning.warn(key);
}

std::int64_t RefusalWarnings::counted()
{
    std::lock_guard lock(s_mutex);
    return s_live.empty() ? 0 : s_live.back()->m_warning.suppressed();
}

} // namespace JQ
