#pragma once
// The node link's side of the bounds on what waits for storage: the request data (PHP and request
// inspection messages) and the monitoring events handed on and still held on their way to their
// stores. A message is taken only while its kind's bytes held are under the bound that its
// consumer set on the feed; its records then carry its charge. Past the bound the node gets the
// refusal before any answer, so that nothing it was told was taken is ever dropped.

#include <ox_pending_bytes.h>

#include <QString>

#include <limits>
#include <string>

namespace VornPHPX {
class IPhpReal;
class IMonitorReal;
} // namespace VornPHPX

namespace ZMQ {

class StorageGate {
public:
    enum class Kind { RequestData, MonitoringEvent };

    StorageGate();

    // Where the bounds are read from (the feeds' consumers set them there); the defaults without.
    void setBoundSources(const VornPHPX::IPhpReal* php, const VornPHPX::IMonitorReal* monitor);
    // The data bound in characters: a message's records keep at most that much of it (as UTF-16,
    // two bytes a character), whatever the size of the frame it came in, which goes once decoded.
    // A message is charged what its records may keep, not its frame.
    void setDataBound(qint64 max_chars);

    // The peer that the message in hand came from (PeerFilter::shareOf); its messages count
    // against its share of the bounds. Set on the thread that handles the message, before it does:
    // a handler lets go of the link's lock around a decode, and another thread's message may come
    // in meanwhile.
    static void setPeer(QString share);

    // The charge of a message of `bytes`, or none when it is refused; `ends_request`: the message
    // that ends a request, which lets go of what its request holds, goes up to twice the bound.
    Orrery::Charge admit(Kind kind, qint64 bytes, bool ends_request = false);
    // The refusal's text for the node.
    std::string refusal(Kind kind) const;

    const Orrery::PendingBytes& pending(Kind kind) const { return kind == Kind::RequestData ? m_requests : m_events; }

private:
    const VornPHPX::IPhpReal* m_php = nullptr;
    const VornPHPX::IMonitorReal* m_monitor = nullptr;
    qint64 m_recordCap = std::numeric_limits<qint64>::max();
    Orrery::PendingBytes m_requests;
    Orrery::PendingBytes m_events;
};

// The record with the message's charge.
template <class Record> Record charged(Record record, const Orrery::Charge& charge)
{
    record.hold(charge);
    return record;
}

} // namespace ZMQ
