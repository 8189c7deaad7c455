#pragma once
// The PHP requests in progress on the nodes, from request start to request end. Data for a request
// that is not tracked is kept out of the feeds; a request in progress longer than the time-out is
// dropped and announced like a request end. It also holds the code-trace dumps being uploaded for
// the requests, which end with them, and the gate of the data they send on its way to storage. Used by the socket worker thread only, so no lock.

#include "ox_zmq_dump_intake.h"
#include "ox_zmq_storage_gate.h"

#include "data/kite_sql.h"
#include "data/php_request_id.h"

#include <QHash>
#include <QObject>

#include <VTime.h>

namespace ZMQ {

class RequestTracker : public QObject {
    Q_OBJECT
public:
    enum Flag : quint8 {
        // The request's initial superglobals went out; later ones are only changes.
        SuperglobalsEmitted = 0x01,
    };

    struct TrackedRequest {
        orrery::data::php::RequestId request_id;
        VTime::Timestamp start;
        quint8 flags = 0;
        // The node name of the request's start data; empty until it arrives.
        QString node;
        orrery::data::kite::SqlConnections sql_connections;
        orrery::data::kite::SqlTransactions sql_transactions;
        // What the two above cost the bound of request data while they are kept here.
        Orrery::Charge sql_connections_charge;
        Orrery::Charge sql_transactions_charge;
    };

    using QObject::QObject;

    // Starts tracking, or restarts a request that is tracked already (with a warning).
    TrackedRequest& track(orrery::data::php::RequestId id);
    bool untrack(orrery::data::php::RequestId id);
    TrackedRequest* find(orrery::data::php::RequestId id);
    bool contains(orrery::data::php::RequestId id) const { return m_requests.contains(id.value()); }
    qsizetype size() const { return m_requests.size(); }
    DumpIntake& dumps() { return m_dumps; }
    StorageGate& storage() { return m_storage; }

    // Drops every request in progress longer than `timeout` (one exactly at it stays), then emits
    // `expired` for each, in the order dropped.
    void expireRequests(const VTime::Duration& timeout);
    void expireRequests(const VTime::Duration& timeout, const VTime::Timestamp& now);

signals:
    void expired(orrery::data::php::RequestId id);

private:
    QHash<qint64, TrackedRequest> m_requests;
    DumpIntake m_dumps;
    StorageGate m_storage;
};

} // namespace ZMQ
