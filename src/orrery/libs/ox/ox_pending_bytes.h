#pragma once
// The bytes of request data that the node link handed on and that are still held somewhere on their
// way to storage (the hand-off to the main thread, a request being collected, a storage queue):
// each record carries a charge of the bytes it arrived in, given back when its last handle goes,
// on whichever thread that is. The node link takes a message only while the bytes held are under
// the bound its consumer set; past it the node gets the protocol's refusal before any answer, and
// the refusals are told in one warning per interval. Thread-safe.

#include "ox_export.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace VornPHPX {
class ConfigFile;
}

namespace Orrery {

// Held by every record of one message: the message's bytes count as held until the last goes.
using Charge = std::shared_ptr<const void>;

class OX_EXPORT PendingBytes
{
public:
    // `what` names the data in the warning ("inspected requests", "monitoring events").
    explicit PendingBytes(QString what, int64_t bound);
    ~PendingBytes();
    PendingBytes(const PendingBytes&) = delete;
    PendingBytes& operator=(const PendingBytes&) = delete;

    void setBound(int64_t bytes);
    int64_t bound() const;
    int64_t held() const;
    // Messages refused since the start.
    int64_t refused() const;

    // A message of `bytes`: its charge while the bytes held are under the bound (under twice the
    // bound for a message that ends a request, which lets go of what its request holds), else none,
    // after the refusal was counted. `share`: the peer (its address) whose share of the bound the
    // message counts against. A peer at its share is refused; one below it that meets a full bound
    // is taken while another holds more, up to twice the bound, so that one flooding peer never
    // gets the others refused. Empty counts against none.
    Charge admit(int64_t bytes, bool ends_request = false, const QString& share = {});
    // A message refused by the caller's own rule against the share (a request start past it):
    // counted and told like the refusals of admit.
    void refuse(const QString& share);
    // The charge of a message taken whatever the bytes held (one of a request admitted before,
    // whose own bound caps it); it counts against the share like the others.
    Charge take(int64_t bytes, const QString& share = {});

    // What `share` holds of the bound and its share of it now, in bytes: the max-min share of a
    // peer that wants more (an equal split of the bound once the peers that hold less keep only
    // what they hold; MaxMinShare). While the bytes held are under the bound, every peer is within
    // its share.
    struct Share {
        int64_t held = 0;
        int64_t share = 0;
    };
    Share shareOf(const QString& share) const;

    // The text of the refusal that the node gets.
    QString refusal() const;

    // What one charge holds on the heap besides what it counts: the block of its shared count, which
    // carries what it gives back.
    static int64_t chargeHeld();
    // What a block of `bytes` takes on the heap: the allocator's word before it, rounded up to its
    // 16-byte step, 32 bytes at least.
    static constexpr int64_t heapBlock(std::size_t bytes)
    {
        return std::max<int64_t>(32, (int64_t(bytes) + int64_t(sizeof(std::size_t)) + 15) & ~int64_t(15));
    }

    // A bound's directive in MiB, 1 to MaxMiB, `current` without it; throws VException naming the
    // value and the directive otherwise.
    static constexpr int MaxMiB = 65536;
    static int configuredMiB(const VornPHPX::ConfigFile& config, const char* directive, int current);

private:
    struct State;
    // Gives a charge's bytes back when its last handle goes; the state outlives the counter object,
    // since records may outlive the node link.
    struct Release {
        std::shared_ptr<State> state;
        int64_t bytes;
        QString share;
        int places;
        void operator()(const void*) const;
    };
    Charge charge(int64_t bytes, const QString& share, int places) const;
    std::shared_ptr<State> m_state;
};

} // namespace Orrery
