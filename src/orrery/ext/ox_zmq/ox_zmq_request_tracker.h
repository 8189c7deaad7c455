#pragma once
// The PHP requests in progress on the nodes, from request start to request end. Data for a request
// that is not tracked is kept out of the feeds; a request in progress longer than the time-out is
// ended and announced like a request end. It also holds the code-trace dumps being uploaded for
// the requests, which end with them, and the gate of the data they send on its way to storage.
// A tracked start costs its address what it holds in memory (startCost), counted against the room
// and its share of the gate, so a start past the share of a full gate is refused before its answer.
// A request is admitted (or refused) at its first message that carries data; once admitted, its
// later data and its end are taken while its address holds no more than it may and the gate has
// room for it (StorageGate::later). Past what it may hold with what its requests in progress hold,
// the request ends and is stored as far as it came: an address pays with its own requests,
// whatever the number it starts. Past it only with its ended requests' data waiting for storage,
// or past its fair share while others hold the room, the message is refused and comes again. A
// request that was refused and went on without sending that message again, or whose end data
// came, has nothing more taken.
// An admitted request that sends nothing for the idle time-out gives its room back when the room
// is short and its address's requests in progress hold its share: it ends as at the request
// time-out. A message told to wait counts as hearing from its request: a node that sends again as
// told is never ended for being quiet, and what the quiet ones give back makes its room. Data that
// keeps its address within its fair share and meets the ceiling has the addresses most above their
// shares pay first: their requests in progress end, biggest first, until what waits for storage
// makes its room (makeRoom). Used by the socket worker thread only, so no lock.

#include "ox_zmq_dump_intake.h"
#include "ox_zmq_storage_gate.h"

#include "data/kite_sql.h"
#include "data/php_request_id.h"

#include <QHash>
#include <QObject>
#include <QVarLengthArray>

#include <VTime.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace ZMQ {

// What the requests in progress of one address hold, counted in the total of all addresses too:
// the rest of the gate's request data is what ended requests leave waiting for storage.
struct InProgressBytes {
    explicit InProgressBytes(std::shared_ptr<std::atomic<qint64>> total) : all(std::move(total)) {}
    void add(qint64 n)
    {
        bytes.fetch_add(n);
        all->fetch_add(n);
    }
    std::atomic<qint64> bytes{0};
    const std::shared_ptr<std::atomic<qint64>> all;
};

// What one request's records hold now. Shared with their charges, which let go of it on whatever
// thread drops the last record, so locked; `address` (its address's requests in progress) is
// dropped once the request ends, when what it still holds waits for storage.
struct Holding {
    std::mutex lock;
    qint64 bytes = 0;
    std::shared_ptr<InProgressBytes> address;
    // The request ended: what it holds no longer counts as in progress.
    void detach();
};

class RequestTracker : public QObject {
    Q_OBJECT
public:
    enum Flag : quint8 {
        // The request's initial superglobals went out; later ones are only changes.
        SuperglobalsEmitted = 0x01,
        // Its start data was taken and handed on. A code trace is catalogued with what that start
        // tells, so a dump's header is taken only after it: a dump acknowledged without it would
        // be dropped behind the node link.
        StartTaken = 0x02,
    };

    // Where a request stands with the storage gate.
    enum class Admission : quint8 {
        Open,     // no data yet
        Admitted, // its data is taken
        Refused,  // its first data was refused; that message may come again
        Closed,   // its end data came, or it went on past a refusal: nothing more is taken
    };

    struct TrackedRequest {
        orrery::data::php::RequestId request_id;
        VTime::Timestamp start;
        // Its last message.
        VTime::Timestamp last;
        quint8 flags = 0;
        Admission admission = Admission::Open;
        // The kind of message refused as its first data (Refused).
        int refused_kind = 0;
        // What its records taken hold now, counted in its address's inProgress until it ends.
        std::shared_ptr<Holding> holding;
        // The node name of the request's start data; empty until it arrives.
        QString node;
        // The share (address) that started it, and what its tracking costs that share.
        QString peer;
        Orrery::Charge start_charge;
        qint64 start_cost = 0;
        orrery::data::kite::SqlConnections sql_connections;
        orrery::data::kite::SqlTransactions sql_transactions;
        // What the two above cost the bound of request data while they are kept here.
        Orrery::Charge sql_connections_charge;
        Orrery::Charge sql_transactions_charge;
        // Its place in the order of the starts (RequestTracker::m_startOrder).
        std::list<qint64>::iterator in_start_order;
    };

    using QObject::QObject;

    // The outcome of a request's data message at the gate: its charge, or the refusal's text.
    struct Admitted {
        Orrery::Charge charge;
        std::string refusal;
    };

    // A message of request data of `kind` (the message's type: a message sent again has the same)
    // for the request, `ends`: its end data; refused as unknown when the request is not tracked,
    // or ends here because its address holds more than it may. Pointers to tracked requests found
    // before do not hold past it. `peer`: the share it came from (StorageGate::admit).
    Admitted admitData(orrery::data::php::RequestId id, int kind, qint64 bytes, bool ends, const QString& peer);
    // Whether a monitoring event of the request may be taken: false (the node is told "Unknown
    // request ID") when the request is not tracked, or went on without its refused data, which
    // then closes it.
    bool acceptsEvents(orrery::data::php::RequestId id);
    // An admitted request without a message for this long gives its room back when room is short.
    void setIdleTimeout(const VTime::Duration& timeout) { m_idleTimeout = timeout; }
    // Ends the admitted requests without a message for longer than the idle time-out whose address
    // holds its share of a full gate (emitting `expired` for each). Returns how many ended.
    int expireIdle(const VTime::Timestamp& now);

    // Starts tracking the request for `peer` (empty: no share), or restarts one tracked already (a
    // warning, told once per interval with its count). Null when the start is refused: its address
    // is at its share of the gate (the node gets StorageGate::refusal).
    TrackedRequest* track(orrery::data::php::RequestId id, const QString& peer = {});
    bool untrack(orrery::data::php::RequestId id);
    TrackedRequest* find(orrery::data::php::RequestId id);
    // The request, noted as heard from now, or null: the parts of its code trace, which are no
    // request data, keep it from going quiet while its dump uploads.
    TrackedRequest* heard(orrery::data::php::RequestId id);
    // Marks the request's start data taken and handed on, from the node named in it.
    static void started(TrackedRequest& request, const QString& node)
    {
        request.node = node;
        request.flags |= StartTaken;
    }
    bool contains(orrery::data::php::RequestId id) const { return m_requests.contains(id.value()); }
    // What a tracked start of `peer` holds in memory while it is tracked, and so what it costs its
    // address's share: its entry in the table, its place in the start order, its holding, its
    // charge and its address text.
    static qint64 startCost(const QString& peer);
    // What the requests of `peer` still in progress hold now: their tracked starts and their
    // records not yet let go. Their address's data beyond it belongs to ended requests waiting for
    // storage.
    qint64 inProgress(const QString& peer) const;
    // What the requests in progress of all addresses hold.
    qint64 allInProgress() const { return m_allInProgress->load(); }
    qsizetype size() const { return m_requests.size(); }
    DumpIntake& dumps() { return m_dumps; }
    StorageGate& storage() { return m_storage; }

    // The requests whose data is taken and whose records hold the most now, at most `count`, the
    // largest first: the holders that the daemon's hard memory limit lets go.
    using Holdings = QVarLengthArray<std::pair<qint64, orrery::data::php::RequestId>, 16>;
    Holdings largestHoldings(qsizetype count) const;
    // Ends the request for the daemon's hard memory limit (`why`), stored as far as it came; false
    // when it is not tracked.
    bool endForMemory(orrery::data::php::RequestId id, const std::string& why);

    // Ends the requests in progress longer than `timeout` (one exactly at it stays), oldest first
    // and at most `budget` of them, then emits `expired` for each. Costs what it ends, whatever the
    // number tracked. Returns whether expired ones are left for the next call.
    static constexpr int ExpirySlice = 2000;
    bool expireRequests(const VTime::Duration& timeout, int budget = ExpirySlice);
    bool expireRequests(const VTime::Duration& timeout, const VTime::Timestamp& now, int budget = ExpirySlice);

signals:
    void expired(orrery::data::php::RequestId id);

private:
    using Requests = QHash<qint64, TrackedRequest>;
    // Ends the request now (its address pays for holding past what it may): emits `expired`.
    void end(Requests::iterator it);
    // `bytes` of request data of `peer` were refused although they keep it within its fair share:
    // when that is because all request data is at the ceiling, and what ended requests leave
    // waiting for storage will not make room for them, ends the requests in progress of the
    // addresses that hold most above their shares, stored as far as they came, until it will.
    // The message itself comes again: the room is there once storage has taken what ended.
    void makeRoom(const QString& peer, qint64 bytes);
    // The charge of `bytes` taken of the request, counted in what it and its address's requests in
    // progress hold until its records let it go, on whatever thread, or the request ends.
    static Orrery::Charge held(const TrackedRequest& request, Orrery::Charge charge, qint64 bytes);
    // Lets the request go from the table, and what it held from its address's requests in progress.
    Requests::iterator erase(Requests::iterator it);
    // Ends the requests, then emits `expired` for each: nobody sees the table mid-way. Returns how
    // many ended.
    using Ended = QVarLengthArray<orrery::data::php::RequestId, 4>;
    int endAll(const Ended& ids);
    // Emits `expired` for each of the requests ended.
    int announce(const Ended& ids);

    Requests m_requests;
    // What each address's tracked requests hold (inProgress), how many there are, and what their
    // starts cost of it (the rest is their data).
    struct Address {
        std::shared_ptr<InProgressBytes> bytes;
        qsizetype requests = 0;
        qint64 starts = 0;
    };
    QHash<QString, Address> m_inProgress;
    // What all of them hold.
    const std::shared_ptr<std::atomic<qint64>> m_allInProgress = std::make_shared<std::atomic<qint64>>(0);
    // A new holding for a request of `peer` that costs `cost` while tracked, counted in its address.
    std::shared_ptr<Holding> holdingFor(const QString& peer, qint64 cost);
    // The tracked requests' ids, oldest start first: starts (and restarts) come in the clock's
    // order, so the expiry stops at the first request that has not expired.
    std::list<qint64> m_startOrder;
    VTime::Duration m_idleTimeout{30, 0};
    // Lines a node can repeat (starts sent again, requests ended), each kind told once per
    // interval with the count of the others.
    Orrery::RateWarning m_warnings{std::string(), Orrery::RateWarning::DEFAULT_INTERVAL_MS};
    DumpIntake m_dumps;
    StorageGate m_storage;
};

} // namespace ZMQ
