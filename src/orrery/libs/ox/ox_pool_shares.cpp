/*
 * Counts the places each peer holds and judges whether a peer may have one more. Asking changes
 * nothing: the caller books the outcome through take and give_back. The total in use stays the sum
 * of what the peers hold.
 */
#include "ox_pool_shares.h"

#include <algorithm>

namespace VornPHPX {

void PoolShares::set_bounds(int places, int cap_per_peer)
{
    m_places = std::max(1, places);
    m_cap = std::max(1, cap_per_peer);
}

PoolShares::Verdict PoolShares::ask(const QString& peer, int used,
                                    const std::function<bool(const QString&)>& can_give) const
{
    Verdict verdict;
    verdict.held = held(peer);
    // A newcomer counts as one more holder: with 10 places and two holders its share is 10 / 3 =
    // 3, cap permitting.
    const qsizetype wanting = m_held.size() + (verdict.held == 0 ? 1 : 0);
    verdict.share = std::clamp(int(m_places / std::max<qsizetype>(1, wanting)), 1, m_cap);
    if (verdict.held >= verdict.share) {
        verdict.kind = Verdict::Kind::ShareFull;
        return verdict;
    }
    if ((used < 0 ? m_used : used) < m_places)
        return verdict;
    // Full: the largest holder that can give a place up does, when that evens the shares out; one
    // that holds nothing always gets it.
    const QString* largest = nullptr;
    int most = 0;
    for (auto it = m_held.cbegin(); it != m_held.cend(); ++it) {
        if (it.key() == peer || it.value() <= most || (can_give && !can_give(it.key())))
            continue;
        largest = &it.key();
        most = it.value();
    }
    // At 3 against 2 a move would only swap the two, so the gap must be 2 or more.
    if (largest && (verdict.held == 0 || most > verdict.held + 1)) {
        verdict.kind = Verdict::Kind::TakeFrom;
        verdict.from = *largest;
    } else {
        verdict.kind = Verdict::Kind::PoolFull;
    }
    return verdict;
}

int PoolShares::take(const QString& peer, int count)
{
    // Returns before operator[] would insert a zero entry, which ask would count as a holder.
    if (count <= 0)
        return held(peer);
    int& held = m_held[peer];
    const int before = held;
    held += count;
    m_used += count;
    return before;
}

int PoolShares::give_back(const QString& peer, int count)
{
    const auto it = m_held.find(peer);
    if (it == m_held.end())
        return 0;
    const int before = *it;
    if (count <= 0)
        return before;
    count = std::min(count, before);
    m_used -= count;
    // An emptied entry must go, since the number of entries divides the pool.
    if ((*it -= count) <= 0)
        m_held.erase(it);
    return before;
}

void PoolShares::clear()
{
    m_held.clear();
    m_used = 0;
}

} // namespace VornPHPX
