/*
 * Computes what call tree nodes have in common and drives their output. The constructor places a
 * node relative to the request's start, and setEndCheckpoint() later adds duration and memory
 * change. jsonValue() and text() are the entry points for output: they check validity, mark open
 * nodes and then call the virtual toJson() or toString(), which a derived kind extends.
 */
#include "ct_node.h"

#include "ct_checkpoint.h"

namespace CT::Node {

namespace {

constexpr const char* KindNames[] = {
    "STARTUP",    "FUNCTION_CALL",     "FUNCTION_CALL", "INCLUDE_CALL", "SAPI_WRITE", "SAPI_FLUSH",
    "SAPI_HEADER", "SAPI_SEND_HEADERS", "SCRIPT_EXIT",  "SCRIPT_ERROR", "CRASH",      "USER_EVENT",
};

// Differences of hostile values wrap instead of overflowing.
int64_t wrappingDifference(int64_t a, int64_t b)
{
    return int64_t(uint64_t(a) - uint64_t(b));
}

} // namespace

// The unsigned cast lets one comparison reject negative kinds too, since -1 becomes the largest
// value. Function and method calls share one name.
const char* kindName(int32_t kind)
{
    const auto k = uint32_t(kind);
    return k < std::size(KindNames) ? KindNames[k] : "INVALID";
}

// Brings both parts to the same sign before converting. From 3 s 700000000 ns to 5 s 200000000 ns,
// ds 2 and dns -500000000 become 1 and 500000000, giving 1500 ms. For a stamp 300 ms earlier
// within the same second both steps run, 0 to -1 and back to 0, giving -300 ms.
double timeDifference(int64_t seconds, int32_t nanoseconds, int64_t fromSeconds, int32_t fromNanoseconds)
{
    int64_t ds = wrappingDifference(seconds, fromSeconds);
    int64_t dns = int64_t(nanoseconds) - int64_t(fromNanoseconds);
    if (ds >= 0 && dns < 0) {
        ds -= 1;
        dns += 1000000000;
    }
    if (ds < 0 && dns > 0) {
        ds += 1;
        dns -= 1000000000;
    }
    return double(ds) * 1000.0 + double(dns) / 1000000.0;
}

Base::Base(Kind kind, CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId)
    : m_kind(int32_t(kind)), m_id(id), m_parentId(parentId), m_startCheckpoint(std::move(checkpoint))
{
    if (!m_startCheckpoint)
        return;
    if (m_startCheckpoint->hasTimestamp())
        m_relativeMs = timeDifference(m_startCheckpoint->seconds(), m_startCheckpoint->nanoseconds(),
                                      baseTime.seconds, baseTime.nanoseconds);
    // The unsigned subtraction wraps and the cast restores the sign: 900 bytes against a base of
    // 1000 give -100.
    if (m_startCheckpoint->hasMemory())
        m_relativeMemory = int64_t(m_startCheckpoint->memory() - baseMemory);
}

Base::~Base() = default;

bool Base::isValid() const
{
    return m_startCheckpoint != nullptr;
}

bool Base::isComplete() const
{
    return isValid();
}

// Each difference needs its value in both checkpoints and otherwise stays as it was. toJson()
// tests the same conditions before it writes a delta, so an uncomputed zero is not shown.
void Base::setEndCheckpoint(CheckpointPtr checkpoint)
{
    m_endCheckpoint = std::move(checkpoint);
    if (!m_startCheckpoint || !m_endCheckpoint)
        return;
    if (m_startCheckpoint->hasTimestamp() && m_endCheckpoint->hasTimestamp())
        m_durationMs = timeDifference(m_endCheckpoint->seconds(), m_endCheckpoint->nanoseconds(),
                                      m_startCheckpoint->seconds(), m_startCheckpoint->nanoseconds());
    if (m_startCheckpoint->hasMemory() && m_endCheckpoint->hasMemory())
        m_memoryDelta = int64_t(m_endCheckpoint->memory() - m_startCheckpoint->memory());
}

bool Base::toJson(QJsonObject& o) const
{
    o.insert(QStringLiteral("id"), m_id);
    if (m_parentId >= 0)
        o.insert(QStringLiteral("parent_id"), m_parentId);
    o.insert(QStringLiteral("name"), QString::fromLatin1(kindName(m_kind)));
    // Dereferenced without a test: callers must have checked isValid(), as jsonValue() does.
    const Checkpoint::Base& start = *m_startCheckpoint;
    const bool ended = m_endCheckpoint != nullptr;
    if (start.hasTimestamp()) {
        o.insert(QStringLiteral("ts"), Checkpoint::Base::timestampText(start.seconds(), start.nanoseconds()));
        if (m_relativeMs > 0)
            o.insert(QStringLiteral("ms"), m_relativeMs);
        if (ended && m_endCheckpoint->hasTimestamp())
            o.insert(QStringLiteral("ms_delta"), m_durationMs);
    }
    if (start.hasMemory()) {
        if (m_kind == int32_t(Kind::Startup))
            o.insert(QStringLiteral("sys_mem"), qint64(start.memory()));
        else
            o.insert(QStringLiteral("mem"), qint64(m_relativeMemory));
        if (ended && m_endCheckpoint->hasMemory())
            o.insert(QStringLiteral("mem_delta"), qint64(m_memoryDelta));
    }
    if (start.hasFileLine()) {
        o.insert(QStringLiteral("filename"), start.filename().toQString());
        o.insert(QStringLiteral("line_no"), qint64(start.lineno()));
    }
    return true;
}

void Base::insertText(QJsonObject& o, const QString& key, const StrRef& s)
{
    if (s.hasText())
        o.insert(key, s.toJson());
}

bool Base::toString(QString&) const
{
    return false;
}

std::optional<QJsonObject> Base::jsonValue() const
{
    if (!isValid())
        return std::nullopt;
    QJsonObject o;
    if (!isComplete())
        o.insert(QStringLiteral("incomplete"), true);
    // A false result discards the whole object, including members already inserted.
    if (!toJson(o))
        return std::nullopt;
    return o;
}

std::optional<QString> Base::text() const
{
    if (!isValid())
        return std::nullopt;
    // The marker is already in the string when toString() runs, so an override must append to it
    // and not assign. The base version returns false, so a kind without an override has no text.
    QString s = isComplete() ? QString() : QStringLiteral("? ");
    if (!toString(s))
        return std::nullopt;
    return s;
}

} // namespace CT::Node
