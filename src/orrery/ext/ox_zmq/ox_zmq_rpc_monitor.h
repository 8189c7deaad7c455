#pragma once
// The monitoring service of version-3 nodes: monitoring events as the shared event record.

#include "data/monitor_event.h"

#include <vrpc_services.h>

#include <QObject>

namespace ZMQ {
class RequestTracker;
}

namespace ZMQ::rpc {

class MonitorService : public QObject, public orrery::rpc::monitor::v1::MonitorService {
    Q_OBJECT
public:
    explicit MonitorService(RequestTracker& tracker, QObject* parent = nullptr) : QObject(parent), m_tracker(tracker) {}

    orrery::rpc::Status notify(orrery::rpc::CallContext& context, const orrery::rpc::monitor::v1::NotifyRequest& request,
                               orrery::rpc::monitor::v1::NotifyReply& reply) override;

signals:
    void monitor_event(const orrery::data::monitor::Event& event);

private:
    RequestTracker& m_tracker;
};

} // namespace ZMQ::rpc
