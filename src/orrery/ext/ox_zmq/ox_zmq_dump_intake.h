#pragma once
// The code-trace dumps that the nodes are uploading, as the node link sees them: which requests
// have one open, from which node and from which peer, what each part declared and what arrived.
// It bounds what a node can make the daemon hold: open dumps in total, per node name and per peer
// address (the name is the node's say, and connections are free to open; the address is not), the
// size a header may declare, bytes past a declaration, bytes handed on but not yet written, dumps
// without a chunk for too long and dumps open for too long, whatever trickles in. An address's share
// of the open dumps shrinks as more addresses upload, and a header from an address below its share
// that meets a full pool closes the dump idle the longest of the address that holds the most. Used
// by the socket worker thread only, so no lock; the chunks give their bytes back to the in-flight count
// from whichever thread drops them.

#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"

#include <icodetracingreal.h>
#include <ox_pool_shares.h>
#include <ox_rate_warning.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>

#include <VTime.h>

#include <optional>
#include <string>

namespace ZMQ {

class DumpIntake {
public:
    using Limits = VornPHPX::CodeTraceIntakeLimits;

    // The verdict on a part of a dump: refused with the text for the node, or taken. A refused
    // part that ends an open dump sets `rollBack`: the consumer must drop what it has of it.
    struct Verdict {
        std::optional<std::string> refusal;
        bool rollBack = false;
        // A dump closed to make room for the header: the consumer must drop what it has of it.
        std::optional<qint64> evicted;
        // A taken header's place among the dumps waiting for their catalogue row: its record holds
        // it, and the consumer keeps it until the row is committed or the dump dropped.
        std::shared_ptr<const void> place;
    };

    DumpIntake();

    // Where the bounds are read from (the feed's consumer sets them there); the defaults without.
    void setLimitSource(const VornPHPX::ICodeTracingReal* source) { m_source = source; }
    // The header of a request in progress on `node`, which declares its two parts' sizes. A second
    // header for an open dump is taken and changes nothing.
    // `peer` is the share it came from (PeerFilter::shareOf): a header counts against the peer's
    // share; empty counts against none.
    Verdict admitHeader(const QString& node, const orrery::data::codetrace::Header& header, const QString& peer);
    // A chunk of `size` bytes of DATA or ADD DATA; `last` ends its part. Taken bytes count as in
    // flight until their record goes: it must be built with `inFlight()`.
    Verdict admitChunk(qint64 request_id, bool add_data, qint64 size, bool last);
    // Refuses a part of a dump for a request that is not in progress (never started, or ended).
    Verdict refuseUnknown(qint64 request_id) { return refuse(request_id, "Unknown request ID", false); }
    // The request ended: its dump, if any, is no longer open here. True when it was.
    bool close(qint64 request_id);
    // Closes the dumps without a chunk for longer than the idle time-out, and those open for longer
    // than the life time-out, and returns their ids.
    QList<qint64> expire(const VTime::Timestamp& now);

    const orrery::data::codetrace::InFlight& inFlight() const { return m_in_flight; }
    qsizetype openCount() const { return m_dumps.size(); }
    // Dumps taken and not yet let go by their consumer (open, or waiting for their catalogue row).
    qint64 cataloguing() const { return m_cataloguing->load(); }

private:
    struct OpenDump {
        QString node;
        QString peer;
        qint64 declared[2] = {0, 0};
        qint64 received[2] = {0, 0};
        VTime::Timestamp opened;
        VTime::Timestamp last_chunk;
    };

    Limits limits() const;
    // Closes the peer's dump without a chunk for the longest time, and returns its id.
    std::optional<qint64> evictIdlest(const QString& peer);
    // Closes the dump and refuses with `text`, warned about at most once per interval.
    Verdict refuse(qint64 request_id, const std::string& text, bool roll_back);
    void warn(qint64 request_id, const std::string& text);

    const VornPHPX::ICodeTracingReal* m_source = nullptr;
    QHash<qint64, OpenDump> m_dumps;
    QHash<QString, int> m_per_node;
    VornPHPX::PoolShares m_per_peer{Limits{}.max_open_dumps, Limits{}.max_open_dumps_per_address};
    orrery::data::codetrace::InFlight m_in_flight;
    std::shared_ptr<std::atomic<qint64>> m_cataloguing = std::make_shared<std::atomic<qint64>>(0);
    // Refusals told once per interval, the others counted.
    Orrery::RateWarning m_refusals{"Code Trace uploads refused"};
};

} // namespace ZMQ
