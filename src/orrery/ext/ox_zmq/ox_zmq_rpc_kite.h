#pragma once
// The request-inspection service of version-3 nodes: function statistics, user storage and SQL
// activity as the shared records.

#include "data/kite_functions.h"
#include "data/kite_sql.h"
#include "data/kite_storage.h"

#include "ox_data_bound.h"

#include <ox_refusal_log.h>
#include <vrpc_services.h>

#include <QObject>

namespace ZMQ {
class RequestTracker;
}

namespace ZMQ::rpc {

class KiteService : public QObject, public orrery::rpc::kite::v1::KiteService {
    Q_OBJECT
public:
    explicit KiteService(RequestTracker& tracker, QObject* parent = nullptr) : QObject(parent), m_tracker(tracker) {}

    orrery::rpc::Status notify(orrery::rpc::CallContext& context, const orrery::rpc::kite::v1::NotifyRequest& request,
                               orrery::rpc::kite::v1::NotifyReply& reply) override;
    // The same, with the charge of the request's records (see memoryCost) that its decode found.
    orrery::rpc::Status notify(orrery::rpc::CallContext& context, const orrery::rpc::kite::v1::NotifyRequest& request,
                               qint64 cost, orrery::rpc::kite::v1::NotifyReply& reply);
    // Entries past this many characters are cut while the request is decoded (see WireCutter).
    void setMaxRequestDataChars(qsizetype chars) { m_maxRequestDataChars = chars; }

signals:
    void functions(const orrery::data::kite::Functions& data);
    void storage(const orrery::data::kite::Storage& data);
    void sql_queries(const orrery::data::kite::SqlQueries& data);

protected:
    // Notify decodes its request held to the data bound.
    std::unordered_map<uint32_t, orrery::rpc::Registry::Handler> methods() override;

private:
    RequestTracker& m_tracker;
    qsizetype m_maxRequestDataChars = Orrery::DataBound::Unbounded;
};

} // namespace ZMQ::rpc
