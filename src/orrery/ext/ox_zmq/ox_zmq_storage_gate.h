#pragma once
// The node link's side of the bounds on what waits for storage: the request data (PHP and request
// inspection messages) and the monitoring events handed on and still held on their way to their
// stores. One decision per message, before its answer, against every place its data waits: the
// bytes held of its kind (the bound that its consumer set on the feed) and the items waiting for
// its storage queue (requests for the history, events for monitoring), whose queues therefore never
// drop what was taken. Its records then carry the charge. Past a bound the node gets the refusal
// before any answer, so that nothing it was told was taken is ever dropped. While the daemon is past
// its soft memory limit, whatever would take a new place (a request's start or first data, a
// monitoring event) gets that refusal too.

#include <ox_pending_bytes.h>
#include <ox_rate_warning.h>

#include <QElapsedTimer>
#include <QString>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <string>

namespace VornPHPX {
class IKiteReal;
class IPhpReal;
class IMonitorReal;
} // namespace VornPHPX

namespace ZMQ {

class StorageGate {
public:
    enum class Kind { RequestData, MonitoringEvent };

    StorageGate();

    // Where the bounds are read from (the feeds' consumers set them there); the defaults without.
    // `kite` holds the item bound of the request history.
    void setBoundSources(const VornPHPX::IPhpReal* php, const VornPHPX::IMonitorReal* monitor,
                         const VornPHPX::IKiteReal* kite = nullptr);
    // The data bound in characters: a message's records keep at most that much of it (as UTF-16,
    // two bytes a character), whatever the size of the frame it came in, which goes once decoded.
    // A message is charged what its records may keep, not its frame.
    void setDataBound(qint64 max_chars);
    // The most bytes that one record may keep (twice the data bound).
    qint64 recordCap() const { return m_recordCap; }

    // A message that takes a new place in its kind's storage queue (a request's first data, a
    // monitoring event of the request `request_id`): its charge while its share of the bytes and
    // the queue's items leave room, or none when it is refused. `peer` is the share the message
    // came from (PeerFilter::shareOf): its messages count against it; empty counts against none.
    // A request's first data is taken while request data is under the bound; past it, it goes by
    // the fair share (roomFor), and an address at its share is refused.
    Orrery::Charge admit(Kind kind, qint64 bytes, const QString& peer, qint64 request_id = 0);
    // Request data only. What one address may hold at least, whatever its share: one request's
    // own bound (two records at the data bound), so that a request taken can always finish.
    qint64 requestBound() const;
    // What all request data together may hold: twice the bound and one request's bound past it.
    qint64 ceiling();
    // How far all request data may go with `bytes` more of an address that holds `share`. Data
    // that keeps its address within its fair share (max-min: an equal split of the bound once the
    // addresses that hold less keep only what they hold, so that a crowd of starts leaves the rest
    // to the others) goes up to the ceiling; data that takes it past goes only up to the bound and
    // one request's own bound. What the addresses hold within their shares is at most the bound,
    // so whatever the number of addresses past their shares, data within a share finds room: the
    // addresses that hold most above their shares wait, not one within its share.
    qint64 roomFor(const Orrery::PendingBytes::Share& share, qint64 bytes);
    // How far `bytes` of `peer` pass the ceiling when they keep it within its fair share (the room
    // that has to come for them); none when they do not, or when they fit.
    qint64 shortAtCeiling(const QString& peer, qint64 bytes);
    // What a later message of an admitted request gets, `in_progress` being what the requests its
    // address has in progress hold (RequestTracker::inProgress), `ends` whether it ends the
    // request's data: taken while request data stays within the bound, and past it while its
    // address holds no more than it may (its share of the bound, or one request's bound if that is
    // more) and roomFor leaves room (the message that ends a request up to the ceiling: it lets go
    // of what its request holds). Past what it may hold with its requests in progress, the request
    // ends (the address pays, no other); past it only with the data of its ended requests still
    // waiting for storage, or past roomFor, it waits for room like a new request: that data goes
    // once stored.
    enum class Later { Take, Wait, End };
    Orrery::Charge later(qint64 bytes, const QString& peer, qint64 in_progress, bool ends, Later& verdict);
    // A tracked request start that holds `cost` bytes while it is tracked (its entry in the
    // tracker), charged against the room and its address's share like its data; none past the
    // bound when it takes the address past its share, or past the ceiling (without an address:
    // charged, never refused).
    Orrery::Charge start(const QString& peer, qint64 cost);
    // Whether request data fills the bound, and the address's requests in progress hold at least
    // its share of it (`in_progress`): only then do its quiet requests give their room back. Empty:
    // whether request data fills it.
    bool roomShortFor(const QString& peer, qint64 in_progress = 0);
    // The refusal's text for the node.
    std::string refusal(Kind kind) const;

    const Orrery::PendingBytes& pending(Kind kind) const { return kind == Kind::RequestData ? m_requests : m_events; }
    // Items taken and still held on their way to storage.
    qint64 itemsHeld(Kind kind) const;
    // The bound of each of the kind's queues.
    qint64 itemBound(Kind kind) const;

private:
    struct Items {
        // One counter per storage queue (monitoring events: IMonitorReal::StorageQueues).
        std::array<std::shared_ptr<std::atomic<qint64>>, 2> held{std::make_shared<std::atomic<qint64>>(0),
                                                                 std::make_shared<std::atomic<qint64>>(0)};
    };
    Items& items(Kind kind) { return kind == Kind::RequestData ? m_requestItems : m_eventItems; }
    const Items& items(Kind kind) const { return kind == Kind::RequestData ? m_requestItems : m_eventItems; }
    Orrery::PendingBytes& bytes(Kind kind);
    void refuseItem(Kind kind, qint64 held, qint64 bound);
    // A refusal of each kind told once per interval, the others counted.
    Orrery::RateWarning m_refusals{std::string(), 10000};

    const VornPHPX::IPhpReal* m_php = nullptr;
    const VornPHPX::IMonitorReal* m_monitor = nullptr;
    const VornPHPX::IKiteReal* m_kite = nullptr;
    qint64 m_recordCap = std::numeric_limits<qint64>::max();
    Orrery::PendingBytes m_requests;
    Orrery::PendingBytes m_events;
    Items m_requestItems;
    Items m_eventItems;
};

// The record with the message's charge.
template <class Record> Record charged(Record record, const Orrery::Charge& charge)
{
    record.hold(charge);
    return record;
}

} // namespace ZMQ
