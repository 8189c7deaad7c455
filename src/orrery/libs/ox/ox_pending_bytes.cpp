#include "ox_pending_bytes.h"

#include "ox_burst_trim.h"
#include "ox_max_min_share.h"
#include "ox_pool_shares.h"
#include "ox_rate_warning.h"

#include "vconfigfile.h"
#include "vexception.h"

#include <VLogger.h>
#include <fmt/format.h>


#include <algorithm>
#include <mutex>

namespace Orrery {

struct PendingBytes::State {
    QString what;
    std::atomic<int64_t> bound;
    std::atomic<int64_t> held{0};
    std::atomic<int64_t> refused{0};
    // A burst is half the bound; its memory goes back when the bytes held fall to an eighth.
    BurstTrim trim;
    // Refusals, keyed by the peer whose share refused them.
    std::unique_ptr<RateWarning> refusals;
    std::mutex shares_lock;
    VornPHPX::PoolShares shares{1, 1};
    // What the peers hold, for their max-min shares (shareOf), in places.
    MaxMinShare holdings;

    // Under shares_lock.
    void take(const QString& share, int places)
    {
        const int before = shares.take(share, places);
        holdings.moved(before, int64_t(before) + places);
    }

    void release(int64_t bytes, const QString& share, int places)
    {
        if (!share.isEmpty()) {
            std::lock_guard lock(shares_lock);
            const int before = shares.give_back(share, places);
            holdings.moved(before, std::max(0, before - places));
        }
        trim.fell(held.fetch_sub(bytes) - bytes, bound.load() / 8);
    }
};

PendingBytes::PendingBytes(QString what, int64_t bound) : m_state(std::make_shared<State>())
{
    m_state->what = std::move(what);
    m_state->bound = bound;
    m_state->refusals =
        std::make_unique<RateWarning>("Refusals of the storage queue of " + m_state->what.toStdString());
}

// The count of the last refusals is told now: the records that keep the state may go much later.
PendingBytes::~PendingBytes()
{
    m_state->refusals->flush();
}

void PendingBytes::setBound(int64_t bytes)
{
    m_state->bound = bytes;
}

int64_t PendingBytes::bound() const
{
    return m_state->bound.load();
}

int64_t PendingBytes::held() const
{
    return m_state->held.load();
}

int64_t PendingBytes::refused() const
{
    return m_state->refused.load();
}

int PendingBytes::configuredMiB(const VornPHPX::ConfigFile& config, const char* directive, int current)
{
    return config.int_value(QString::fromLatin1(directive), current, 1, MaxMiB);
}

QString PendingBytes::refusal() const
{
    return QStringLiteral("The storage queue of %1 is full").arg(m_state->what);
}

Charge PendingBytes::admit(int64_t bytes, bool ends_request, const QString& share)
{
    State& state = *m_state;
    const int64_t bound = state.bound.load();
    const int64_t held = state.held.load();
    bytes = std::max<int64_t>(bytes, 0);
    using VornPHPX::PoolShares;
    const qint64 unit = PoolShares::unit_for(bound);
    const int places = PoolShares::places_of(bytes, unit);
    bool taken = held < (ends_request ? 2 * bound : bound);
    if (!share.isEmpty()) {
        std::lock_guard lock(state.shares_lock);
        const int pool = PoolShares::places_of(bound, unit);
        state.shares.set_bounds(pool, pool);
        // The message that ends a request goes by the bound alone: it lets go of what it holds.
        if (!ends_request)
            taken = PoolShares::lets_in(state.shares.ask(share, held >= bound ? pool : 0), held < 2 * bound);
        if (taken)
            state.take(share, places);
    }
    if (!taken) {
        refuse(share);
        return {};
    }
    state.trim.grew(state.held.fetch_add(bytes) + bytes, bound / 2);
    return charge(bytes, share, places);
}

void PendingBytes::refuse(const QString& share)
{
    State& state = *m_state;
    ++state.refused;
    VLOG_RATED(*state.refusals, share, VLogger::Warning, "The storage queue of {} is full ({} bytes held, bound {})",
               state.what, state.held.load(), state.bound.load());
}

PendingBytes::Share PendingBytes::shareOf(const QString& share) const
{
    State& state = *m_state;
    using VornPHPX::PoolShares;
    const int64_t bound = state.bound.load();
    const qint64 unit = PoolShares::unit_for(bound);
    const int pool = PoolShares::places_of(bound, unit);
    std::lock_guard lock(state.shares_lock);
    const int held = state.shares.held(share);
    return {int64_t(held) * unit, state.holdings.shareOf(held, pool) * unit};
}

Charge PendingBytes::take(int64_t bytes, const QString& share)
{
    State& state = *m_state;
    const int64_t bound = state.bound.load();
    bytes = std::max<int64_t>(bytes, 0);
    using VornPHPX::PoolShares;
    const int places = PoolShares::places_of(bytes, PoolShares::unit_for(bound));
    if (!share.isEmpty()) {
        std::lock_guard lock(state.shares_lock);
        state.take(share, places);
    }
    state.trim.grew(state.held.fetch_add(bytes) + bytes, bound / 2);
    return charge(bytes, share, places);
}

Charge PendingBytes::charge(int64_t bytes, const QString& share, int places) const
{
    return Charge(static_cast<const void*>(m_state.get()), Release{m_state, bytes, share, places});
}

int64_t PendingBytes::chargeHeld()
{
    // A count's block: its table pointer, its two counts, the pointer it holds, then the release.
    return heapBlock(2 * sizeof(void*) + 2 * sizeof(int) + sizeof(Release));
}

void PendingBytes::Release::operator()(const void*) const
{
    state->release(bytes, share, places);
}

} // namespace Orrery
