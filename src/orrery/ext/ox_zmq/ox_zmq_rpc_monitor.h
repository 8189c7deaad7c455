#pragma once
// The monitoring service of version-3 nodes: monitoring events as the shared event record.

#include "data/monitor_event.h"

#include "ox_data_bound.h"

#include <ox_refusal_log.h>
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
    // The same, with the charge of the request's records (see memoryCost) that its decode found.
    orrery::rpc::Status notify(orrery::rpc::CallContext& context, const orrery::rpc::monitor::v1::NotifyRequest& request,
                               qint64 cost, orrery::rpc::monitor::v1::NotifyReply& reply);
    // Entries past this many characters are cut while the request is decoded (see WireCutter).
    void setMaxRequestDataChars(qsizetype chars) { m_maxRequestDataChars = chars; }

signals:
    void monitor_event(const orrery::data::monitor::Event& event);

protected:
    // Notify decodes its request held to the data bound.
    std::unordered_map<uint32_t, orrery::rpc::Registry::Handler> methods() override;

private:
    RequestTracker& m_tracker;
    qsizetype m_maxRequestDataChars = Orrery::DataBound::Unbounded;
};

} // namespace ZMQ::rpc
