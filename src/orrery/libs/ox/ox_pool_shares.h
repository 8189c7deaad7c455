#pragma once
// A bounded pool (password checks, directory logins, open dumps) shared by peers keyed on what they
// cannot multiply cheaply (an address). A peer's share shrinks as more peers want the pool: it is
// the pool divided among the peers that hold places, the asking one included, at most a fixed cap.
// A peer at its share is refused; a peer below it that meets a full pool takes a place from the
// largest holder that can give one up, and a peer that holds nothing always does.

#include "ox_export.h"

#include <QHash>
#include <QString>

#include <algorithm>
#include <functional>
#include <limits>

namespace VornPHPX {

class OX_EXPORT PoolShares
{
public:
    struct Verdict {
        enum class Kind { Take, ShareFull, PoolFull, TakeFrom };
        Kind kind = Kind::Take;
        QString from; // TakeFrom: the holder that gives a place up
        int held = 0; // the asking peer's places
        int share = 0; // and its share now
    };

    PoolShares(int places, int cap_per_peer) { set_bounds(places, cap_per_peer); }
    void set_bounds(int places, int cap_per_peer);

    // The verdict on one more place for `peer`. `used`: the places in use, when the caller counts
    // some that no peer holds; `can_give`: whether a holder has a place it can give up now (all
    // can, without it).
    Verdict ask(const QString& peer, int used = -1, const std::function<bool(const QString&)>& can_give = {}) const;
    // `count` places at once: a pool of bytes counts them in places of a fixed size. Each returns
    // the places the peer held before.
    int take(const QString& peer, int count = 1);
    int give_back(const QString& peer, int count = 1);

    // For a pool that cannot take back what it let in (messages queued, bytes handed on): whether
    // the verdict lets the item in. A peer below its share that meets a full pool goes in past the
    // bound while `under_ceiling`; the holders of more are refused until they are back under
    // their shares, so the pool comes back under its bound.
    static bool lets_in(const Verdict& verdict, bool under_ceiling)
    {
        return verdict.kind == Verdict::Kind::Take || (verdict.kind == Verdict::Kind::TakeFrom && under_ceiling);
    }

    // A pool of bytes counts them in places of `unit_for(bound)` bytes: one byte up to 1 GiB,
    // more past it, so that the places fit an int. A place taken is at least one.
    static qint64 unit_for(qint64 bound) { return std::max<qint64>(1, (bound >> 30) + 1); }
    static int places_of(qint64 bytes, qint64 unit)
    {
        return int(std::clamp<qint64>((bytes + unit - 1) / unit, 1, std::numeric_limits<int>::max()));
    }

    int held(const QString& peer) const { return m_held.value(peer); }
    int used() const { return m_used; }
    int places() const { return m_places; }
    void clear();

private:
    int m_places = 1;
    int m_cap = 1;
    int m_used = 0;
    QHash<QString, int> m_held;
};

} // namespace VornPHPX
