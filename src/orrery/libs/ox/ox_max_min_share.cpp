#include "ox_max_min_share.h"

#include <bit>
#include <limits>

namespace Orrery {

int MaxMinShare::bucketOf(int64_t held)
{
    if (held < Exact)
        return int(held);
    const int top = 63 - std::countl_zero(uint64_t(held)); // 3 and more
    const int eighth = int((uint64_t(held) >> (top - 3)) & 7);
    return Exact + (top - 3) * 8 + eighth;
}

int64_t MaxMinShare::upperOf(int bucket)
{
    const int next = bucket + 1;
    if (next < Exact)
        return next;
    if (next >= Buckets)
        return std::numeric_limits<int64_t>::max();
    const int top = (next - Exact) / 8 + 3;
    return int64_t(8 + (next - Exact) % 8) << (top - 3);
}

void MaxMinShare::add(int bucket, int64_t count, int64_t sum)
{
    m_count[bucket] += count;
    m_sum[bucket] += sum;
    const uint64_t bit = uint64_t(1) << (bucket % 64);
    if (m_count[bucket] > 0)
        m_occupied[bucket / 64] |= bit;
    else
        m_occupied[bucket / 64] &= ~bit;
}

void MaxMinShare::moved(int64_t from, int64_t to)
{
    if (from > 0) {
        add(bucketOf(from), -1, -from);
        --m_holders;
    }
    if (to > 0) {
        add(bucketOf(to), 1, to);
        ++m_holders;
    }
}

int64_t MaxMinShare::shareOf(int64_t held, int64_t room) const
{
    if (room <= 0)
        return 0;
    const int own = held > 0 ? bucketOf(held) : -1;
    // What the others below the level hold, and how many of them hold at least the bucket walked.
    int64_t below = 0;
    int64_t above = m_holders - (own >= 0 ? 1 : 0);
    for (std::size_t word = 0; word < m_occupied.size(); ++word) {
        for (uint64_t bits = m_occupied[word]; bits != 0; bits &= bits - 1) {
            const int bucket = int(word * 64) + std::countr_zero(bits);
            int64_t count = m_count[bucket];
            int64_t sum = m_sum[bucket];
            if (bucket == own) {
                --count;
                sum -= held;
            }
            if (count == 0)
                continue;
            // The bucket's holders are taken as holding its mean each. The level if they and all
            // above them reach it: up to their mean, it is the share (exact when it falls short of
            // the bucket).
            const int64_t level = (room - below) / (above + 1);
            if (level <= sum / count)
                return level;
            // Past their mean they keep what they hold: the level without them, unless it passes
            // the bucket, when they all fall below it.
            const int64_t past = (room - below - sum) / (above - count + 1);
            if (past < upperOf(bucket))
                return past;
            below += sum;
            above -= count;
        }
    }
    return room - below;
}

} // namespace Orrery
