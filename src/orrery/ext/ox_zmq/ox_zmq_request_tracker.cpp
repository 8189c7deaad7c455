#include "ox_zmq_request_tracker.h"

#include <VLogger.h>

#include <algorithm>
#include <utility>

namespace ZMQ {

using orrery::data::php::RequestId;

RequestTracker::TrackedRequest* RequestTracker::track(RequestId id, const QString& peer)
{
    auto it = m_requests.find(id.value());
    if (it == m_requests.end()) {
        const qint64 cost = startCost(peer);
        Orrery::Charge charge = m_storage.start(peer, cost);
        if (!charge)
            return nullptr;
        it = m_requests.insert(id.value(), TrackedRequest{});
        it->peer = peer;
        it->start_charge = std::move(charge);
        it->start_cost = cost;
        it->in_start_order = m_startOrder.insert(m_startOrder.end(), id.value());
        it->holding = holdingFor(peer, cost);
    } else {
        VLOG_RATED(m_warnings, "PHP requests already being tracked", VLogger::Warning,
                   "PHP request with ID {} is already being tracked; replacing it", id.value());
        // What its tracking costs stays with the address that started it; its data goes on to storage.
        it->holding->detach();
        TrackedRequest fresh;
        fresh.holding = std::make_shared<Holding>();
        if (const auto address = m_inProgress.constFind(it->peer); address != m_inProgress.cend())
            fresh.holding->address = address->bytes;
        fresh.peer = std::move(it->peer);
        fresh.start_charge = std::move(it->start_charge);
        fresh.start_cost = it->start_cost;
        // Its clock starts again: it goes after every start before it.
        m_startOrder.splice(m_startOrder.end(), m_startOrder, it->in_start_order);
        fresh.in_start_order = it->in_start_order;
        *it = std::move(fresh);
        m_dumps.close(id.value());
    }
    it->request_id = id;
    it->start = VTime::monotonicClock();
    it->last = it->start;
    return &*it;
}

RequestTracker::Admitted RequestTracker::admitData(RequestId id, int kind, qint64 bytes, bool ends, const QString& peer)
{
    using Kind = StorageGate::Kind;
    const auto it = m_requests.find(id.value());
    if (it == m_requests.end())
        return {{}, "Unknown request ID"};
    TrackedRequest& request = *it;
    const qint64 charged = std::min(std::max<qint64>(bytes, 0), m_storage.recordCap());
    // Taken or told to wait, its node is heard from: one that sends again as told is not quiet.
    request.last = VTime::monotonicClock();
    switch (request.admission) {
    case Admission::Closed:
        VLOG(VLogger::Debug, "Request data {} refused for the request with ID {}, which takes no more", kind,
             request.request_id.value());
        return {{}, "Unknown request ID"};
    case Admission::Admitted: {
        StorageGate::Later verdict = StorageGate::Later::Take;
        Orrery::Charge charge = m_storage.later(bytes, peer, inProgress(peer), ends, verdict);
        switch (verdict) {
        case StorageGate::Later::Take:
            charge = held(request, std::move(charge), charged);
            if (ends)
                request.admission = Admission::Closed;
            return {std::move(charge), {}};
        case StorageGate::Later::Wait:
            makeRoom(peer, charged);
            return {{}, m_storage.refusal(Kind::RequestData)};
        case StorageGate::Later::End:
            VLOG_RATED(m_warnings, QStringLiteral("PHP requests ended past the share of %1").arg(peer), VLogger::Warning,
                       "PHP request with ID {} ended: its address {} holds more request data than its share; it is "
                       "stored as far as it came",
                       request.request_id.value(), peer.toStdString());
            end(it);
            return {{}, "Unknown request ID"};
        }
        break;
    }
    case Admission::Refused:
        // The node went on without the refused message: the rest of the request would be taken
        // without its start, and dropped behind the gate.
        if (kind != request.refused_kind) {
            request.admission = Admission::Closed;
            VLOG(VLogger::Debug, "The request with ID {} went on without its refused data; nothing more is taken of it",
                 request.request_id.value());
            return {{}, "Unknown request ID"};
        }
        break;
    case Admission::Open:
        break;
    }
    Orrery::Charge charge = m_storage.admit(Kind::RequestData, bytes, peer);
    if (!charge) {
        request.admission = Admission::Refused;
        request.refused_kind = kind;
        // Ends other requests: `request` does not hold past it.
        makeRoom(peer, charged);
        return {{}, m_storage.refusal(Kind::RequestData)};
    }
    request.admission = ends ? Admission::Closed : Admission::Admitted;
    return {held(request, std::move(charge), charged), {}};
}

bool RequestTracker::acceptsEvents(RequestId id)
{
    TrackedRequest* request = find(id);
    if (!request)
        return false;
    switch (request->admission) {
    case Admission::Refused:
        // An event instead of the refused data: the request went on without it.
        request->admission = Admission::Closed;
        return false;
    case Admission::Closed:
        // Closed after its end data, its start was taken; closed past a refusal, it never was.
        return request->flags & StartTaken;
    default:
        return true;
    }
}

void RequestTracker::end(Requests::iterator it)
{
    endAll({it->request_id});
}

int RequestTracker::endAll(const Ended& ids)
{
    for (const RequestId& id : ids)
        if (const auto it = m_requests.find(id.value()); it != m_requests.end())
            erase(it);
    return announce(ids);
}

int RequestTracker::announce(const Ended& ids)
{
    for (const RequestId& id : ids)
        emit expired(id);
    return int(ids.size());
}

void RequestTracker::makeRoom(const QString& peer, qint64 bytes)
{
    const qint64 short_by = m_storage.shortAtCeiling(peer, bytes);
    if (short_by <= 0)
        return;
    const Orrery::PendingBytes& requests = m_storage.pending(StorageGate::Kind::RequestData);
    // Nothing more ends while what ended already will make the room once stored. Past that, the
    // requests in progress hold more than the bound, which the shares within it cannot: someone
    // holds past a share, and no walk is spent in vain.
    if (requests.held() - allInProgress() >= short_by)
        return;
    // The addresses in progress past the fair share with data of their requests to give, most first
    // (the same share for all that hold). Without any, the requests are not walked: starts alone
    // have nothing to store.
    const qint64 share = requests.shareOf(peer).share;
    QVarLengthArray<std::pair<qint64, QString>, 8> over;
    for (auto address = m_inProgress.cbegin(); address != m_inProgress.cend(); ++address)
        if (const qint64 holds = address->bytes->bytes.load(); holds > share && holds > address->starts)
            over.append({holds, address.key()});
    if (over.isEmpty())
        return;
    std::sort(over.begin(), over.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Their requests that hold data, biggest first within each address.
    QHash<QString, QVarLengthArray<std::pair<qint64, RequestId>, 4>> theirs;
    for (const auto& [holds, address] : over)
        theirs.insert(address, {});
    for (const TrackedRequest& request : std::as_const(m_requests)) {
        if (request.admission == Admission::Open || request.admission == Admission::Refused)
            continue;
        const auto found = theirs.find(request.peer);
        if (found == theirs.end())
            continue;
        std::lock_guard guard(request.holding->lock);
        if (request.holding->bytes > 0)
            found->append({request.holding->bytes, request.request_id});
    }
    Ended ended;
    for (const auto& [holds, address] : over) {
        auto& requestsOf = theirs[address];
        std::sort(requestsOf.begin(), requestsOf.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [bytes_held, id] : requestsOf) {
            if (requests.held() - allInProgress() >= short_by || inProgress(address) <= share)
                break;
            VLOG_RATED(m_warnings, "PHP requests ended for data within a fair share at the ceiling", VLogger::Warning,
                       "PHP request with ID {} ended: request data within the fair share of another address met the "
                       "ceiling while its address {} held {} bytes in progress, past its share of {}; it is stored "
                       "as far as it came",
                       id.value(), address.toStdString(), inProgress(address), share);
            if (const auto it = m_requests.find(id.value()); it != m_requests.end())
                erase(it);
            ended.append(id);
        }
        if (requests.held() - allInProgress() >= short_by)
            break;
    }
    announce(ended);
}

RequestTracker::Holdings RequestTracker::largestHoldings(qsizetype count) const
{
    Holdings largest;
    if (count <= 0)
        return largest;
    const auto larger = [](const auto& a, const auto& b) { return a.first > b.first; };
    for (const TrackedRequest& request : std::as_const(m_requests)) {
        if (request.admission == Admission::Open || request.admission == Admission::Refused)
            continue;
        qint64 bytes = 0;
        {
            std::lock_guard guard(request.holding->lock);
            bytes = request.holding->bytes;
        }
        if (bytes <= 0 || (largest.size() == count && bytes <= largest.back().first))
            continue;
        if (largest.size() == count)
            largest.removeLast();
        largest.insert(std::upper_bound(largest.begin(), largest.end(), std::pair{bytes, request.request_id}, larger),
                       {bytes, request.request_id});
    }
    return largest;
}

bool RequestTracker::endForMemory(RequestId id, const std::string& why)
{
    const auto it = m_requests.find(id.value());
    if (it == m_requests.end())
        return false;
    qint64 bytes = 0;
    {
        std::lock_guard guard(it->holding->lock);
        bytes = it->holding->bytes;
    }
    VLOG_RATED(m_warnings, "PHP requests ended at the memory limit", VLogger::Warning,
               "PHP request with ID {} ended: its records hold {} bytes, the most of any request, and {}; it is "
               "stored as far as it came",
               id.value(), bytes, why);
    end(it);
    return true;
}

void Holding::detach()
{
    std::lock_guard guard(lock);
    if (address)
        address->add(-bytes);
    address.reset();
}

qint64 RequestTracker::startCost(const QString& peer)
{
    using Orrery::PendingBytes;
    // The table keeps its entries in spans of slots that grow ahead of use, by 48 then 80 slots
    // for at most 64 entries: an entry holds up to five thirds of its slot, and a byte of the
    // span's index for each of its two buckets.
    const qint64 entry = qint64(sizeof(QHashPrivate::Node<qint64, TrackedRequest>)) * 5 / 3 + 2;
    // A list node holds its two links and the id.
    const qint64 order = PendingBytes::heapBlock(2 * sizeof(void*) + sizeof(qint64));
    // make_shared: the count's block with the holding in it.
    const qint64 holding = PendingBytes::heapBlock(2 * sizeof(void*) + sizeof(Holding));
    // The address text is the socket's own, shared by the entry and the charge.
    const qint64 text = peer.isNull() ? 0 : PendingBytes::heapBlock(sizeof(QArrayData) + (peer.size() + 1) * sizeof(QChar));
    return entry + order + holding + PendingBytes::chargeHeld() + text;
}

std::shared_ptr<Holding> RequestTracker::holdingFor(const QString& peer, qint64 cost)
{
    Address& address = m_inProgress[peer];
    if (!address.bytes)
        address.bytes = std::make_shared<InProgressBytes>(m_allInProgress);
    ++address.requests;
    address.starts += cost;
    address.bytes->add(cost);
    auto holding = std::make_shared<Holding>();
    holding->address = address.bytes;
    return holding;
}

qint64 RequestTracker::inProgress(const QString& peer) const
{
    const auto it = m_inProgress.constFind(peer);
    return it == m_inProgress.cend() ? 0 : it->bytes->bytes.load();
}

Orrery::Charge RequestTracker::held(const TrackedRequest& request, Orrery::Charge charge, qint64 bytes)
{
    const std::shared_ptr<Holding>& holding = request.holding;
    {
        std::lock_guard guard(holding->lock);
        holding->bytes += bytes;
        if (holding->address)
            holding->address->add(bytes);
    }
    const void* key = charge.get();
    return Orrery::Charge(key, [charge = std::move(charge), holding, bytes](const void*) mutable {
        {
            std::lock_guard guard(holding->lock);
            holding->bytes -= bytes;
            if (holding->address)
                holding->address->add(-bytes);
        }
        charge.reset();
    });
}

RequestTracker::Requests::iterator RequestTracker::erase(Requests::iterator it)
{
    it->holding->detach();
    if (const auto address = m_inProgress.find(it->peer); address != m_inProgress.end()) {
        address->bytes->add(-it->start_cost);
        address->starts -= it->start_cost;
        if (--address->requests == 0)
            m_inProgress.erase(address);
    }
    m_dumps.close(it->request_id.value());
    m_startOrder.erase(it->in_start_order);
    return m_requests.erase(it);
}

int RequestTracker::expireIdle(const VTime::Timestamp& now)
{
    // Run every second: no walk over the requests while the room is not short.
    if (!m_storage.roomShortFor({}))
        return 0;
    // Checked once per address, not per request: nothing is given back before the ended requests
    // are stored.
    QHash<QString, bool> short_for;
    Ended ended;
    for (const TrackedRequest& request : std::as_const(m_requests)) {
        if (request.admission != Admission::Admitted || !(now - request.last > m_idleTimeout))
            continue;
        auto room = short_for.find(request.peer);
        if (room == short_for.end())
            room = short_for.insert(request.peer, m_storage.roomShortFor(request.peer, inProgress(request.peer)));
        if (!*room)
            continue;
        VLOG_RATED(m_warnings, "PHP requests that sent nothing for the idle time-out", VLogger::Warning,
                   "PHP request with ID {} sent nothing for {} seconds while its data held room for storage; it "
                   "is ended and stored as far as it came",
                   request.request_id.value(), m_idleTimeout.sec);
        ended.append(request.request_id);
    }
    return endAll(ended);
}

bool RequestTracker::untrack(RequestId id)
{
    const auto it = m_requests.find(id.value());
    if (it == m_requests.end())
        return false;
    erase(it);
    VLOG(VLogger::Debug, "Cleaned up request with ID {}", id.value());
    return true;
}

RequestTracker::TrackedRequest* RequestTracker::find(RequestId id)
{
    const auto it = m_requests.find(id.value());
    return it == m_requests.end() ? nullptr : &*it;
}

RequestTracker::TrackedRequest* RequestTracker::heard(RequestId id)
{
    TrackedRequest* request = find(id);
    if (request)
        request->last = VTime::monotonicClock();
    return request;
}

bool RequestTracker::expireRequests(const VTime::Duration& timeout, int budget)
{
    if (m_requests.isEmpty())
        return false;
    return expireRequests(timeout, VTime::monotonicClock(), budget);
}

bool RequestTracker::expireRequests(const VTime::Duration& timeout, const VTime::Timestamp& now, int budget)
{
    // Ended as they are met, oldest first (one look-up each), and announced afterwards.
    Ended ended;
    while (!m_startOrder.empty()) {
        const auto it = m_requests.find(m_startOrder.front());
        const VTime::Duration elapsed = now - it->start;
        if (!(elapsed > timeout))
            break;
        // A node that started very many requests must not hold the worker from the other nodes
        // for the whole of their expiry: the rest waits for the next call.
        if (ended.size() >= budget) {
            announce(ended);
            return true;
        }
        // Stored as far as it came: no loss, but a node may start many such requests.
        VLOG_RATED(m_warnings, "PHP requests ended at php_request_timeout", VLogger::Warning,
                   "PHP request with ID {} ended after {} seconds in progress (php_request_timeout); it is stored "
                   "as far as it came",
                   it->request_id.value(), elapsed.sec);
        ended.append(it->request_id);
        erase(it);
    }
    announce(ended);
    return false;
}

} // namespace ZMQ
