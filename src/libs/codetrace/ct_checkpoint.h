#pragma once
// One record of a dump's DATA part read as the checkpoint that the traced request passed. The base
// holds the common part of every record (time stamp, memory, file and line); the classes beside it
// hold the fields of each type and are reached by a dynamic downcast.

#include "ct_file.h"
#include "ct_strref.h"

#include <QString>

#include <cstdint>
#include <memory>

class QTextStream;

namespace CT {

class Cursor;
class Storage;

namespace Checkpoint {

enum Type : uint8_t {
    STARTUP = 0,
    SHUTDOWN = 1,
    FUNCTION_CALL = 2,
    METHOD_CALL = 3,
    FUNCTION_RETURN = 4,
    FUNCTION_EXCEPTION = 5,
    INCLUDE_CALL = 6,
    INCLUDE_RETURN = 7,
    INCLUDE_EXCEPTION = 8,
    SAPI_WRITE_START = 9,
    SAPI_WRITE_END = 10,
    SAPI_FLUSH = 11,
    SAPI_HEADER = 12,
    SAPI_SEND_HEADERS = 13,
    SCRIPT_EXIT = 14,
    SCRIPT_ERROR = 15,
    CRASH = 16,
    USER_EVENT = 17,
    INVALID = 18,
};

// The name of a type, "INVALID" above 17.
const char* typeName(unsigned type);

class Base
{
public:
    // Bits of presence().
    enum Presence : uint8_t { HasTimestamp = 1, HasMemory = 2, HasFileLine = 4 };

    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    virtual QTextStream& print(QTextStream& out) const;

    bool isValid() const { return m_valid; }
    const char* record() const { return m_record; }
    uint8_t type() const { return m_type; }
    uint8_t presence() const { return m_presence; }
    bool hasTimestamp() const { return (m_presence & HasTimestamp) != 0; }
    bool hasMemory() const { return (m_presence & HasMemory) != 0; }
    bool hasFileLine() const { return (m_presence & HasFileLine) != 0; }
    int64_t seconds() const { return m_seconds; }
    int32_t nanoseconds() const { return m_nanoseconds; }
    uint64_t memory() const { return m_memory; }
    const StrRef& filename() const { return m_filename; }
    uint32_t lineno() const { return m_lineno; }

    // "seconds.micros" with six digits, the microseconds rounded half up and carried into seconds.
    static QString timestampText(int64_t seconds, int32_t nanoseconds);

protected:
    // Reads the common part and leaves pos on the type's own fields (null without payload).
    Base(const File::Iterator& it, Cursor& pos, Storage* storage);

    // Types with fields: a record without payload is not valid, and nothing more is read.
    bool needsPayload(const Cursor& pos);
    // Ends every constructor: a field that passed the end of its payload makes the record invalid.
    void finish(const Cursor& pos);
    void invalidate() { m_valid = false; }
    // A 64-bit DATA reference to the record that opened a span.
    static const char* readStart(const File::Iterator& it, Cursor& pos);

private:
    // Ordered to pack: a dump holds many checkpoints.
    const char* m_record = nullptr;
    int64_t m_seconds = 0;
    uint64_t m_memory = 0;
    StrRef m_filename;
    int32_t m_nanoseconds = 0;
    uint32_t m_lineno = 0;
    bool m_valid = false;
    uint8_t m_type = INVALID;
    uint8_t m_presence = 0;
};

// The checkpoint of the iterator's current record, or empty without one and for types 16 and
// above 17. Function and class entries come from the storage when one is given.
std::shared_ptr<Base> create(const File::Iterator& it, Storage* storage);

} // namespace Checkpoint
} // namespace CT
