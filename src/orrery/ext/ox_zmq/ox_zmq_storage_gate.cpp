#include "ox_zmq_storage_gate.h"

#include <imonitorreal.h>
#include <iphpreal.h>

#include <algorithm>

namespace ZMQ {

namespace {
thread_local QString t_peer;
} // namespace

void StorageGate::setPeer(QString share)
{
    t_peer = std::move(share);
}

StorageGate::StorageGate()
    : m_requests(QStringLiteral("inspected requests"), VornPHPX::IPhpReal::DefaultStorageBound),
      m_events(QStringLiteral("monitoring events"), VornPHPX::IMonitorReal::DefaultStorageBound)
{
}

void StorageGate::setBoundSources(const VornPHPX::IPhpReal* php, const VornPHPX::IMonitorReal* monitor)
{
    m_php = php;
    m_monitor = monitor;
}

void StorageGate::setDataBound(qint64 max_chars)
{
    m_recordCap = max_chars > std::numeric_limits<qint64>::max() / 2 ? std::numeric_limits<qint64>::max() : 2 * max_chars;
}

Orrery::Charge StorageGate::admit(Kind kind, qint64 bytes, bool ends_request)
{
    bytes = std::min(bytes, m_recordCap);
    if (kind == Kind::RequestData) {
        if (m_php)
            m_requests.setBound(m_php->storageBound());
        return m_requests.admit(bytes, ends_request, t_peer);
    }
    if (m_monitor)
        m_events.setBound(m_monitor->storageBound());
    return m_events.admit(bytes, ends_request, t_peer);
}

std::string StorageGate::refusal(Kind kind) const
{
    return pending(kind).refusal().toStdString();
}

} // namespace ZMQ
