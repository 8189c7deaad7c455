/*
 * Keeps, for each thread and kind, a set of row ids still in use, and merges the threads' sets
 * into one list on request.
 */
#include "ox_monitor_shared_rows.h"

#include <algorithm>

namespace Monitor {

SharedRows::SharedRows(std::size_t threads) : m_pins(threads) {}

void SharedRows::pin(std::size_t thread, Kind kind, qint64 id)
{
    m_pins[thread][std::size_t(kind)].insert(id);
}

void SharedRows::release(std::size_t thread)
{
    for (QSet<qint64>& pins : m_pins[thread])
        pins.clear();
}

QVariantList SharedRows::pinned(Kind kind) const
{
    std::vector<qint64> ids;
    for (const auto& thread : m_pins)
        ids.insert(ids.end(), thread[std::size_t(kind)].cbegin(), thread[std::size_t(kind)].cend());
    // Two threads may pin the same row: pins {7, 3} and {3} sort to 3, 3, 7 and become 3, 7.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    QVariantList list;
    list.reserve(qsizetype(ids.size()));
    for (const qint64 id : ids)
        list.append(id);
    return list;
}

} // namespace Monitor
