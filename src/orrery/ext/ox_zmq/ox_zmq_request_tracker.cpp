#include "ox_zmq_request_tracker.h"

#include <QVarLengthArray>

#include <VLogger.h>

#include <algorithm>
#include <limits>

namespace ZMQ {

using orrery::data::php::RequestId;

RequestTracker::TrackedRequest& RequestTracker::track(RequestId id)
{
    auto it = m_requests.find(id.value());
    if (it == m_requests.end()) {
        it = m_requests.insert(id.value(), TrackedRequest{});
    } else {
        VLOG(VLogger::Warning, "PHP request with ID {} is already being tracked; replacing it", id.value());
        *it = TrackedRequest{};
        m_dumps.close(id.value());
    }
    it->request_id = id;
    it->start = VTime::monotonicClock();
    it->last = it->start;
    return *it;
}

qint64 RequestTracker::requestBound() const
{
    const qint64 cap = m_storage.recordCap();
    return cap > std::numeric_limits<qint64>::max() / 2 ? cap : 2 * cap;
}

RequestTracker::Admitted RequestTracker::admitData(RequestId id, int kind, qint64 bytes, bool ends, const QString& peer)
{
    using Kind = StorageGate::Kind;
    if (m_sweepWanted) {
        m_sweepWanted = false;
        expireIdle();
    }
    TrackedRequest* found = find(id);
    if (!found)
        return {{}, "Unknown request ID"};
    TrackedRequest& request = *found;
    request.last = VTime::monotonicClock();
    const qint64 charged = std::min(std::max<qint64>(bytes, 0), m_storage.recordCap());
    switch (request.admission) {
    case Admission::Closed:
        VLOG(VLogger::Debug, "Request data {} refused for the request with ID {}, which takes no more", kind,
             request.request_id.value());
        return {{}, "Unknown request ID"};
    case Admission::Admitted:
        // Its end is always taken, and so is what stays within its own bound.
        if (ends || request.taken + charged <= requestBound()) {
            request.taken += charged;
            if (ends)
                request.admission = Admission::Closed;
            return {m_storage.take(Kind::RequestData, bytes, peer), {}};
        }
        // Past its own bound it waits for room like a new request.
        if (Orrery::Charge charge = m_storage.admit(Kind::RequestData, bytes, peer)) {
            request.taken += charged;
            return {std::move(charge), {}};
        }
        return {{}, m_storage.refusal(Kind::RequestData)};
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
        // Room held by requests gone quiet comes back once their data is stored.
        m_sweepWanted = true;
        return {{}, m_storage.refusal(Kind::RequestData)};
    }
    request.admission = ends ? Admission::Closed : Admission::Admitted;
    request.taken = charged;
    return {std::move(charge), {}};
}

int RequestTracker::expireIdle()
{
    const VTime::Timestamp now = VTime::monotonicClock();
    if (now < m_nextIdleSweep)
        return 0;
    m_nextIdleSweep = now + VTime::Duration(1, 0);
    return expireIdle(now);
}

int RequestTracker::expireIdle(const VTime::Timestamp& now)
{
    QVarLengthArray<RequestId, 4> dropped;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->admission == Admission::Admitted && now - it->last > m_idleTimeout) {
            dropped.append(it->request_id);
            m_dumps.close(it->request_id.value());
            it = m_requests.erase(it);
        } else {
            ++it;
        }
    }
    if (!dropped.isEmpty())
        warnIdle(int(dropped.size()));
    for (const RequestId& id : dropped)
        emit expired(id);
    return int(dropped.size());
}

void RequestTracker::warnIdle(int ended)
{
    m_idleUnreported += ended;
    const VTime::Timestamp now = VTime::monotonicClock();
    if (now < m_nextIdleWarning)
        return;
    m_nextIdleWarning = now + VTime::Duration(10, 0);
    VLOG(VLogger::Warning,
         "Ended {} PHP requests that sent nothing for {} seconds while their data held room for storage; they are "
         "stored as far as they came",
         m_idleUnreported, m_idleTimeout.sec);
    m_idleUnreported = 0;
}

bool RequestTracker::untrack(RequestId id)
{
    if (!m_requests.remove(id.value()))
        return false;
    m_dumps.close(id.value());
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
    QVarLengthArray<RequestId, 4> dropped;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        const VTime::Duration elapsed = now - it->start;
        if (elapsed > timeout) {
            VLOG(VLogger::Warning, "Dropping PHP request with ID {} that has been in progress for {} seconds",
                 it->request_id.value(), elapsed.sec);
            dropped.append(it->request_id);
            m_dumps.close(it->request_id.value());
            it = m_requests.erase(it);
        } else {
            ++it;
        }
    }
    for (const RequestId& id : dropped)
        emit expired(id);
}

} // namespace ZMQ
