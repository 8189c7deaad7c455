/*
 * Decides which Code Trace dumps may be uploaded and keeps the books on those in progress.
 * admitHeader() opens a dump and counts it for its node and address, admitChunk() holds its data
 * against the declared sizes, and close() undoes the counts, whether the dump ended, was refused
 * midway, was evicted or expired. The number of dumps being catalogued and the bytes in flight are
 * atomic counters on the heap, held by shared pointers.
 */
#include "ox_zmq_dump_intake.h"

#include <VLogger.h>

namespace ZMQ {

namespace {

// Each byte is widened before its shift, as a first byte of 0x80 or more would not fit a signed
// int; 00 00 01 00 gives 256 on any host.
uint32_t bigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

} // namespace

DumpIntake::DumpIntake() : m_in_flight(std::make_shared<std::atomic<int64_t>>(0)) {}

DumpIntake::Limits DumpIntake::limits() const
{
    // Asked for at each use and not stored; without a source the defaults of Limits apply.
    return m_source ? m_source->intakeLimits() : Limits{};
}

DumpIntake::Verdict DumpIntake::admitHeader(const QString& node, const orrery::data::codetrace::Header& header,
                                            const QString& peer)
{
    const qint64 request_id = header->request_id.value();
    const uint32_t data_size = bigEndian32(&header->header[12]);
    const uint32_t add_data_size = bigEndian32(&header->header[16]);
    // A repeated header for an open dump passes without being counted twice, and the sizes
    // declared first stay in force.
    if (m_dumps.contains(request_id))
        return {};
    const Limits bounds = limits();
    // Summed in 64 bits: as 32-bit values, 0xFFFFFFFF and 1 would wrap to 0 and pass.
    if (qint64(data_size) + qint64(add_data_size) > bounds.max_dump_size)
        return refuse(request_id, "The Code Trace dump is larger than the daemon takes", false);
    // A peer may claim a new node name for every request, and open a new connection for each, but
    // not take a new address.
    using Kind = VornPHPX::PoolShares::Verdict::Kind;
    VornPHPX::PoolShares::Verdict place;
    if (peer.isEmpty()) {
        // Without an address there is no share to judge, so only the total number of open dumps
        // counts.
        place.kind = m_dumps.size() >= bounds.max_open_dumps ? Kind::PoolFull : Kind::Take;
    } else {
        m_per_peer.set_bounds(bounds.max_open_dumps, bounds.max_open_dumps_per_address);
        place = m_per_peer.ask(peer, int(m_dumps.size()));
    }
    if (place.kind == Kind::PoolFull)
        return refuse(request_id, "Too many Code Trace dumps in progress", false);
    if (place.kind == Kind::ShareFull)
        return refuse(request_id, "Too many Code Trace dumps in progress from this address", false);
    if (m_per_node.value(node) >= bounds.max_open_dumps_per_node)
        return refuse(request_id, "Too many Code Trace dumps in progress on this node", false);
    // The catalogue's queue drops no dump that was taken: past its room the header is refused.
    if (m_cataloguing->load() >= bounds.max_cataloguing)
        return refuse(request_id, "The Code Trace intake is full", false);
    Verdict verdict;
    m_cataloguing->fetch_add(1);
    // The pointer is merely a handle whose deleter lowers the count once the last copy of the
    // place is gone. The deleter holds the counter itself, so the place may outlive this object.
    verdict.place = std::shared_ptr<const void>(m_cataloguing.get(), [count = m_cataloguing](const void*) { count->fetch_sub(1); });
    // Evicts only now that every check has passed, so a header that is refused costs no other dump
    // its place.
    if (place.kind == Kind::TakeFrom)
        verdict.evicted = evictIdlest(place.from);
    ++m_per_node[node];
    if (!peer.isEmpty())
        m_per_peer.take(peer);
    OpenDump dump;
    dump.node = node;
    dump.peer = peer;
    dump.declared[0] = data_size;
    dump.declared[1] = add_data_size;
    // Both clocks start with the header, so a dump that never receives a chunk runs into the idle
    // time-out too.
    dump.opened = dump.last_chunk = VTime::monotonicClock();
    m_dumps.insert(request_id, dump);
    return verdict;
}

std::optional<qint64> DumpIntake::evictIdlest(const QString& peer)
{
    auto idlest = m_dumps.cend();
    for (auto it = m_dumps.cbegin(); it != m_dumps.cend(); ++it)
        if (it->peer == peer && (idlest == m_dumps.cend() || it->last_chunk < idlest->last_chunk))
            idlest = it;
    if (idlest == m_dumps.cend())
        return std::nullopt;
    // Copied out first, because close() erases the entry that the iterator points to.
    const qint64 id = idlest.key();
    warn(id, "its place went to a dump from an address that held fewer; rolling it back");
    close(id);
    return id;
}

DumpIntake::Verdict DumpIntake::admitChunk(qint64 request_id, bool add_data, qint64 size, bool last)
{
    const auto it = m_dumps.find(request_id);
    if (it == m_dumps.end())
        return refuse(request_id, "No Code Trace dump in progress for the request", false);
    const int part = add_data ? 1 : 0;
    // The two parts are counted apart: with 100 bytes declared and 90 received, a chunk of 10
    // still fits and one of 11 closes the dump.
    if (it->received[part] + size > it->declared[part])
        return refuse(request_id, "Code Trace data past the size its header declared", true);
    if (m_in_flight->load() + size > limits().max_pending_size)
        return refuse(request_id, "The Code Trace intake is full", true);
    // Nothing is counted until both bounds have been passed, so a refused chunk leaves no bytes in
    // flight behind.
    it->received[part] += size;
    it->last_chunk = VTime::monotonicClock();
    m_in_flight->fetch_add(size);
    // The last ADD DATA chunk ends the upload; what follows is refused as without a dump.
    if (add_data && last)
        close(request_id);
    return {};
}

bool DumpIntake::close(qint64 request_id)
{
    const auto it = m_dumps.constFind(request_id);
    if (it == m_dumps.cend())
        return false;
    const auto node = m_per_node.find(it->node);
    // An entry that falls to zero is removed, else the map would grow with each new node name a
    // peer claims.
    if (node != m_per_node.end() && --*node <= 0)
        m_per_node.erase(node);
    // The peer is read from the entry, so this must come before the erase.
    if (!it->peer.isEmpty())
        m_per_peer.give_back(it->peer);
    m_dumps.erase(it);
    return true;
}

QList<qint64> DumpIntake::expire(const VTime::Timestamp& now)
{
    QList<qint64> expired;
    if (m_dumps.isEmpty())
        return expired;
    const Limits bounds = limits();
    const VTime::Duration idle(bounds.idle_timeout_sec, 0);
    const VTime::Duration life(bounds.life_timeout_sec, 0);
    for (auto it = m_dumps.cbegin(); it != m_dumps.cend(); ++it) {
        // The whole life is tested first: a dump that keeps sending small chunks still ends, and
        // one past both limits is listed once.
        if (now - it->opened > life) {
            VLOG(VLogger::Warning,
                 "Code Trace dump for the request with ID {} was not finished within {} seconds; rolling it back",
                 it.key(), life.sec);
            expired.append(it.key());
        } else if (now - it->last_chunk > idle) {
            VLOG(VLogger::Warning, "Code Trace dump for the request with ID {} had no data for {} seconds; rolling it back",
                 it.key(), idle.sec);
            expired.append(it.key());
        }
    }
    // Closed only after the walk, since erasing from the map during it would invalidate the
    // iterator.
    for (const qint64 id : std::as_const(expired))
        close(id);
    return expired;
}

DumpIntake::Verdict DumpIntake::refuse(qint64 request_id, const std::string& text, bool roll_back)
{
    warn(request_id, text);
    // close() runs only when a rollback is asked for, and the flag is true only if a dump was
    // really open.
    return {text, roll_back && close(request_id), std::nullopt, nullptr};
}

void DumpIntake::warn(qint64 request_id, const std::string& text)
{
    // Refusals beyond the warning's rate are still logged, at debug level.
    if (m_refusals.warn())
        VLOG(VLogger::Warning, "Code Trace upload for the request with ID {} refused: {}", request_id, text);
    else
        VLOG(VLogger::Debug, "Code Trace upload for the request with ID {} refused: {}", request_id, text);
}

} // namespace ZMQ
