#pragma once
// One entry of a request's call tree: the request itself, a call, an include, an output write, or
// an instant event. A node keeps its opening and closing checkpoints and computes its position in
// time and memory relative to the request's start; the kind-specific data stay in the checkpoints.

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace CT {

class StrRef;
namespace Checkpoint {
class Base;
}

namespace Node {

enum class Kind : int32_t {
    Startup = 0,
    FunctionCall = 1,
    MethodCall = 2,
    IncludeCall = 3,
    SapiWrite = 4,
    SapiFlush = 5,
    SapiHeader = 6,
    SapiSendHeaders = 7,
    ScriptExit = 8,
    ScriptError = 9,
    Crash = 10,
    UserEvent = 11,
};

// The kind's name as the JSON and the builder's messages show it; "INVALID" outside 0 to 11.
const char* kindName(int32_t kind);

// The request's base time: the time stamp of its STARTUP checkpoint.
struct Time {
    int64_t seconds = 0;
    int32_t nanoseconds = 0;
};

// Milliseconds from one time stamp to a later one.
double timeDifference(int64_t seconds, int32_t nanoseconds, int64_t fromSeconds, int32_t fromNanoseconds);

class Base
{
public:
    using CheckpointPtr = std::shared_ptr<Checkpoint::Base>;

    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // A node has its opening checkpoint.
    virtual bool isValid() const;
    // Instant nodes are complete at once; the kinds that span wait for their closing checkpoint.
    virtual bool isComplete() const;
    // Inserts the members of the processed trace.
    virtual bool toJson(QJsonObject& o) const;
    // Appends the node's one-line text.
    virtual bool toString(QString& s) const;

    void setEndCheckpoint(CheckpointPtr checkpoint);

    // The node's JSON object, with "incomplete": true while it is open; empty when not valid.
    std::optional<QJsonObject> jsonValue() const;
    // The node's text, prefixed "? " while it is open; empty when not valid.
    std::optional<QString> text() const;

    int32_t kind() const { return m_kind; }
    int32_t id() const { return m_id; }
    int32_t parentId() const { return m_parentId; }
    int64_t relativeMemory() const { return m_relativeMemory; }
    int64_t memoryDelta() const { return m_memoryDelta; }
    double relativeMs() const { return m_relativeMs; }
    double durationMs() const { return m_durationMs; }
    const CheckpointPtr& startCheckpoint() const { return m_startCheckpoint; }
    const CheckpointPtr& endCheckpoint() const { return m_endCheckpoint; }

protected:
    Base(Kind kind, CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId);

    // Both checkpoints are there: the test of the kinds that span.
    bool hasBothCheckpoints() const { return m_startCheckpoint && m_endCheckpoint; }
    // The member with the string's JSON form, only when the string has text.
    static void insertText(QJsonObject& o, const QString& key, const StrRef& s);

private:
    int32_t m_kind;
    int32_t m_id;
    int32_t m_parentId;
    int64_t m_relativeMemory = 0;
    int64_t m_memoryDelta = 0;
    double m_relativeMs = 0;
    double m_durationMs = 0;
    CheckpointPtr m_startCheckpoint;
    CheckpointPtr m_endCheckpoint;
};

} // namespace Node
} // namespace CT
