#pragma once
// Work that waits for a few workers (password checks, directory logins), from many peers: the places
// (waiting or running) are shared out by PoolShares, and the peers take turns at the workers, so
// that a newcomer waits for one item of each other peer at most, not for all of them. A place taken
// from a holder is its newest waiting item, which comes back to the caller to be refused.

#include "ox_pool_shares.h"

#include <QHash>
#include <QString>

#include <deque>
#include <optional>
#include <utility>

namespace VornPHPX {

template <typename T> class FairQueue
{
public:
    FairQueue(int places, int cap_per_peer) : m_shares(places, cap_per_peer) {}

    // The verdict on one more item of the peer; only waiting items can be taken from a holder.
    PoolShares::Verdict ask(const QString& peer) const
    {
        return m_shares.ask(peer, -1, [this](const QString& holder) { return m_waiting.contains(holder); });
    }
    // Queues the item after a verdict of Take or TakeFrom; for TakeFrom, the holder's newest waiting
    // item comes back.
    std::optional<T> push(const QString& peer, T item, const PoolShares::Verdict& verdict)
    {
        std::optional<T> out;
        if (verdict.kind == PoolShares::Verdict::Kind::TakeFrom) {
            const auto victim = m_waiting.find(verdict.from);
            if (victim != m_waiting.end()) {
                out = std::move(victim->back());
                victim->pop_back();
                if (victim->empty())
                    forget(verdict.from);
                m_shares.give_back(verdict.from);
            }
        }
        m_shares.take(peer);
        auto& line = m_waiting[peer];
        if (line.empty())
            m_turns.push_back(peer);
        line.push_back(std::move(item));
        return out;
    }
    // The next item to run, the peers in turn; it holds its place until finished().
    std::optional<std::pair<QString, T>> pop()
    {
        if (m_turns.empty())
            return std::nullopt;
        const QString peer = m_turns.front();
        m_turns.pop_front();
        auto& line = m_waiting[peer];
        std::pair<QString, T> next{peer, std::move(line.front())};
        line.pop_front();
        if (line.empty())
            m_waiting.remove(peer);
        else
            m_turns.push_back(peer);
        return next;
    }
    void finished(const QString& peer) { m_shares.give_back(peer); }

    // Places held, waiting or running.
    int used() const { return m_shares.used(); }
    void clear()
    {
        m_shares.clear();
        m_waiting.clear();
        m_turns.clear();
    }

private:
    void forget(const QString& peer)
    {
        m_waiting.remove(peer);
        for (auto it = m_turns.begin(); it != m_turns.end(); ++it)
            if (*it == peer) {
                m_turns.erase(it);
                break;
            }
    }

    PoolShares m_shares;
    QHash<QString, std::deque<T>> m_waiting;
    std::deque<QString> m_turns; // the peers with waiting items, the next one first
};

} // namespace VornPHPX
