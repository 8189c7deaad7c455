#include "ox_zmq_request_tracker.h"

#include <QVarLengthArray>

#include <VLogger.h>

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
    return *it;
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
