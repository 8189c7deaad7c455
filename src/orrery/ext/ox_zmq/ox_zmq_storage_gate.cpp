#include "ox_zmq_storage_gate.h"

#include <ikitereal.h>
#include <imonitorreal.h>
#include <iphpreal.h>
#include <ox_memory_limit.h>

#include <VLogger.h>

#include <algorithm>

namespace ZMQ {

namespace {

// The byte charge that also holds one item of the queue until its last record goes.
Orrery::Charge withItem(Orrery::Charge bytes, const std::shared_ptr<std::atomic<qint64>>& held)
{
    held->fetch_add(1);
    const void* key = bytes.get();
    return Orrery::Charge(key, [bytes = std::move(bytes), held](const void*) mutable {
        held->fetch_sub(1);
        bytes.reset();
    });
}

const char* kindName(StorageGate::Kind kind)
{
    return kind == StorageGate::Kind::RequestData ? "inspected requests" : "monitoring events";
}
} // namespace

StorageGate::StorageGate()
    : m_requests(QStringLiteral("inspected requests"), VornPHPX::IPhpReal::DefaultStorageBound),
      m_events(QStringLiteral("monitoring events"), VornPHPX::IMonitorReal::DefaultStorageBound)
{
}

void StorageGate::setBoundSources(const VornPHPX::IPhpReal* php, const VornPHPX::IMonitorReal* monitor,
                                  const VornPHPX::IKiteReal* kite)
{
    m_php = php;
    m_monitor = monitor;
    m_kite = kite;
}

void StorageGate::setDataBound(qint64 max_chars)
{
    m_recordCap = max_chars > std::numeric_limits<qint64>::max() / 2 ? std::numeric_limits<qint64>::max() : 2 * max_chars;
}

qint64 StorageGate::itemBound(Kind kind) const
{
    if (kind == Kind::RequestData)
        return m_kite ? m_kite->storageItems() : VornPHPX::IKiteReal::DefaultStorageItems;
    return m_monitor ? m_monitor->storageItems() : VornPHPX::IMonitorReal::DefaultStorageItems;
}

Orrery::PendingBytes& StorageGate::bytes(Kind kind)
{
    if (kind == Kind::RequestData) {
        if (m_php)
            m_requests.setBound(m_php->storageBound());
        return m_requests;
    }
    if (m_monitor)
        m_events.setBound(m_monitor->storageBound());
    return m_events;
}

qint64 StorageGate::itemsHeld(Kind kind) const
{
    qint64 held = 0;
    for (const auto& count : items(kind).held)
        held += count->load();
    return held;
}

void StorageGate::refuseItem(Kind kind, qint64 held, qint64 bound)
{
    const QString key = QStringLiteral("Messages refused at the storage queue of %1").arg(QLatin1String(kindName(kind)));
    VLOG_RATED(m_refusals, key, VLogger::Warning,
               "The storage queue of {} is full ({} items waiting, bound {}); a message refused", kindName(kind), held,
               bound);
}

static_assert(VornPHPX::IMonitorReal::StorageQueues <= 2, "one item counter for each storage queue");

Orrery::Charge StorageGate::admit(Kind kind, qint64 bytes_in, const QString& peer, qint64 request_id)
{
    // Past the daemon's soft memory limit nothing new is taken: the node sends it again.
    if (Orrery::MemoryLimit::refuses_new_data())
        return {};
    const qint64 bound = itemBound(kind);
    // The history stores requests on one thread; monitoring shares them out by id.
    const std::size_t queue =
        kind == Kind::RequestData ? 0 : std::size_t(std::max<qint64>(request_id, 0) % VornPHPX::IMonitorReal::StorageQueues);
    const std::shared_ptr<std::atomic<qint64>>& held = items(kind).held[queue];
    // The queue's items first: a message that has no place there takes no bytes either.
    if (const qint64 waiting = held->load(); waiting >= bound) {
        refuseItem(kind, waiting, bound);
        return {};
    }
    const qint64 charged = std::clamp<qint64>(bytes_in, 0, m_recordCap);
    Orrery::Charge charge;
    if (kind == Kind::RequestData && !peer.isEmpty()) {
        Orrery::PendingBytes& requests = bytes(kind);
        // Under the bound every address is below its share: a request is taken. Past it, one of
        // an address below its share is taken as far as roomFor leaves room.
        if (requests.held() >= requests.bound()) {
            const Orrery::PendingBytes::Share share = requests.shareOf(peer);
            if (share.held >= share.share || requests.held() + charged > roomFor(share, charged)) {
                requests.refuse(peer);
                return {};
            }
        }
        charge = requests.take(charged, peer);
    } else {
        charge = bytes(kind).admit(charged, false, peer);
    }
    if (!charge)
        return {};
    return withItem(std::move(charge), held);
}

qint64 StorageGate::requestBound() const
{
    return m_recordCap > std::numeric_limits<qint64>::max() / 4 ? std::numeric_limits<qint64>::max() / 4
                                                                 : 2 * m_recordCap;
}

qint64 StorageGate::ceiling()
{
    return 2 * bytes(Kind::RequestData).bound() + requestBound();
}

qint64 StorageGate::roomFor(const Orrery::PendingBytes::Share& share, qint64 bytes_in)
{
    if (share.held + bytes_in <= share.share)
        return ceiling();
    return bytes(Kind::RequestData).bound() + requestBound();
}

qint64 StorageGate::shortAtCeiling(const QString& peer, qint64 bytes_in)
{
    if (peer.isEmpty())
        return 0;
    Orrery::PendingBytes& requests = bytes(Kind::RequestData);
    const qint64 charged = std::clamp<qint64>(bytes_in, 0, m_recordCap);
    const Orrery::PendingBytes::Share share = requests.shareOf(peer);
    if (share.held + charged > share.share)
        return 0;
    return std::max<qint64>(0, requests.held() + charged - ceiling());
}

Orrery::Charge StorageGate::later(qint64 bytes_in, const QString& peer, qint64 in_progress, bool ends, Later& verdict)
{
    Orrery::PendingBytes& requests = bytes(Kind::RequestData);
    const qint64 charged = std::clamp<qint64>(bytes_in, 0, m_recordCap);
    // Within the bound, the address is within its share with all it holds, its requests in
    // progress among it: nothing to weigh.
    if (requests.held() + charged <= requests.bound()) {
        verdict = Later::Take;
        return requests.take(charged, peer);
    }
    qint64 room = ceiling();
    if (!peer.isEmpty()) {
        const Orrery::PendingBytes::Share share = requests.shareOf(peer);
        const qint64 may_hold = std::max<qint64>(share.share, requestBound());
        if (in_progress + charged > may_hold) {
            verdict = Later::End;
            return {};
        }
        // The rest is its ended requests' data waiting for storage: it goes once stored, so the
        // node sends again rather than lose the request.
        if (share.held + charged > may_hold) {
            requests.refuse(peer);
            verdict = Later::Wait;
            return {};
        }
        if (!ends)
            room = roomFor(share, charged);
    }
    if (requests.held() + charged > room) {
        // Past its fair share while others hold the room: told like the refusals above.
        if (room < ceiling())
            requests.refuse(peer);
        verdict = Later::Wait;
        return {};
    }
    verdict = Later::Take;
    return requests.take(charged, peer);
}

Orrery::Charge StorageGate::start(const QString& peer, qint64 cost)
{
    if (Orrery::MemoryLimit::refuses_new_data())
        return {};
    Orrery::PendingBytes& requests = bytes(Kind::RequestData);
    // Without an address there is no share to hold it to: charged only. Within the bound, the
    // address is within its share.
    if (!peer.isEmpty() && requests.held() + cost > requests.bound()) {
        const Orrery::PendingBytes::Share share = requests.shareOf(peer);
        if (share.held + cost > share.share || requests.held() + cost > ceiling()) {
            requests.refuse(peer);
            return {};
        }
    }
    return requests.take(cost, peer);
}

bool StorageGate::roomShortFor(const QString& peer, qint64 in_progress)
{
    Orrery::PendingBytes& requests = bytes(Kind::RequestData);
    if (requests.held() < requests.bound())
        return false;
    if (peer.isEmpty())
        return true;
    // Only what its requests in progress hold is given back by ending one of them.
    return in_progress >= requests.shareOf(peer).share;
}

std::string StorageGate::refusal(Kind kind) const
{
    return pending(kind).refusal().toStdString();
}

} // namespace ZMQ
