#pragma once
// The max-min fair share of a room that holders (addresses) fill: an equal split once the holders
// below it keep only what they hold. A crowd of tiny holders so leaves the rest of the room to the
// others, and nobody is past the share while the room is not short. The holdings are kept in
// buckets of geometric width, eight to a doubling, each with its count and sum, so that a share
// costs a walk over the occupied buckets whatever the number of holders. The holders of the bucket
// where the share falls count as holding the bucket's mean each: the share is then never over the
// exact one, and at most an eighth under it (the bucket's width). Not locked: its owner locks.

#include "ox_export.h"

#include <array>
#include <cstdint>

namespace Orrery {

class OX_EXPORT MaxMinShare
{
public:
    // A holder's holding went from `from` to `to` (0: none).
    void moved(int64_t from, int64_t to);
    // The share of a holder that holds `held` and wants more, in a room of `room`: the level at
    // which what the others hold up to it and the level itself fill the room.
    int64_t shareOf(int64_t held, int64_t room) const;
    int64_t holders() const { return m_holders; }

private:
    // Holdings below 8 have a bucket each; past them, eight buckets to each doubling up to 2^63.
    static constexpr int Exact = 8;
    static constexpr int Buckets = Exact + (63 - 3) * 8;
    static int bucketOf(int64_t held);
    // The smallest holding past the bucket's.
    static int64_t upperOf(int bucket);
    void add(int bucket, int64_t count, int64_t sum);

    std::array<int64_t, Buckets> m_count{};
    std::array<int64_t, Buckets> m_sum{};
    // The occupied buckets, one bit each.
    std::array<uint64_t, (Buckets + 63) / 64> m_occupied{};
    int64_t m_holders = 0;
};

} // namespace Orrery
