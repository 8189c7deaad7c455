#include "ox_zmq_request_tracker.h"

#include <QVarLengthArray>

#include <VLogger.h>

#include <algorithm>

namespace ZMQ {

using orrery::data::php::RequestId;

RequestTracker::TrackedRequest* RequestTracker::track(RequestId id, const QString& peer)
{
    auto it = m_requests.find(id.value());
    if (it == m_requests.end()) {
        Orrery::Charge charge = m_storage.start(peer);
        if (!charge)
            return nullptr;
        it = m_requests.insert(id.value(), TrackedRequest{});
        it->peer = peer;
        it->start_charge = std::move(charge);
        m_inProgress[peer] += StorageGate::StartCost;
    } else {
        VLOG_RATED(m_warnings, "PHP requests already being tracked", VLogger::Warning,
                   "PHP request with ID {} is already being tracked; replacing it", id.value());
        // What its tracking costs stays with the address that started it; its data goes on to storage.
        hold(*it, -it->taken);
        TrackedRequest fresh;
        fresh.peer = std::move(it->peer);
        fresh.start_charge = std::move(it->start_charge);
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
    switch (request.admission) {
    case Admission::Closed:
        VLOG(VLogger::Debug, "Request data {} refused for the request with ID {}, which takes no more", kind,
             request.request_id.value());
        return {{}, "Unknown request ID"};
    case Admission::Admitted: {
        StorageGate::Later verdict = StorageGate::Later::Take;
        Orrery::Charge charge = m_storage.later(bytes, peer, inProgress(peer), verdict);
        switch (verdict) {
        case StorageGate::Later::Take:
            request.last = VTime::monotonicClock();
            hold(request, charged);
            if (ends)
                request.admission = Admission::Closed;
            return {std::move(charge), {}};
        case StorageGate::Later::Wait:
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
        return {{}, m_storage.refusal(Kind::RequestData)};
    }
    request.last = VTime::monotonicClock();
    request.admission = ends ? Admission::Closed : Admission::Admitted;
    hold(request, charged);
    return {std::move(charge), {}};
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
    const RequestId id = it->request_id;
    erase(it);
    emit expired(id);
}

void RequestTracker::hold(TrackedRequest& request, qint64 bytes)
{
    request.taken += bytes;
    m_inProgress[request.peer] += bytes;
}

RequestTracker::Requests::iterator RequestTracker::erase(Requests::iterator it)
{
    const auto held = m_inProgress.find(it->peer);
    if (held != m_inProgress.end() && (*held -= StorageGate::StartCost + it->taken) <= 0)
        m_inProgress.erase(held);
    m_dumps.close(it->request_id.value());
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
    QVarLengthArray<RequestId, 4> ended;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->admission == Admission::Admitted && now - it->last > m_idleTimeout) {
            auto room = short_for.find(it->peer);
            if (room == short_for.end())
                room = short_for.insert(it->peer, m_storage.roomShortFor(it->peer, inProgress(it->peer)));
            if (*room) {
                VLOG_RATED(m_warnings, "PHP requests that sent nothing for the idle time-out", VLogger::Warning,
                           "PHP request with ID {} sent nothing for {} seconds while its data held room for storage; "
                           "it is ended and stored as far as it came",
                           it->request_id.value(), m_idleTimeout.sec);
                ended.append(it->request_id);
                it = erase(it);
                continue;
            }
        }
        ++it;
    }
    for (const RequestId& id : ended)
        emit expired(id);
    return int(ended.size());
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

void RequestTracker::expireRequests(const VTime::Duration& timeout)
{
    if (m_requests.isEmpty())
        return;
    expireRequests(timeout, VTime::monotonicClock());
}

void RequestTracker::expireRequests(const VTime::Duration& timeout, const VTime::Timestamp& now)
{
    // Collected first and announced afterwards, so that nobody sees the table mid-walk.
    QVarLengthArray<RequestId, 4> ended;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        const VTime::Duration elapsed = now - it->start;
        if (elapsed > timeout) {
            // Stored as far as it came: no loss, but a node may start many such requests.
            VLOG_RATED(m_warnings, "PHP requests ended at php_request_timeout", VLogger::Warning,
                       "PHP request with ID {} ended after {} seconds in progress (php_request_timeout); it is stored "
                       "as far as it came",
                       it->request_id.value(), elapsed.sec);
            ended.append(it->request_id);
            it = erase(it);
        } else {
            ++it;
        }
    }
    for (const RequestId& id : ended)
        emit expired(id);
}

} // namespace ZMQ
