/*
 * Turns a dump record into a checkpoint object. create() picks the class from the low five bits of
 * the record word; that class's constructor first runs the Base constructor, which reads the
 * common part, and then takes its own fields from the same cursor. A record without payload leaves
 * the cursor null, which needsPayload() turns into an invalid checkpoint, and finish() does the
 * same for a cursor that has failed. create() returns the object even when it is invalid, so
 * callers have to ask isValid().
 */
#include "ct_checkpoint.h"

#include "ct_cp_function_call.h"
#include "ct_cp_function_exception.h"
#include "ct_cp_function_return.h"
#include "ct_cp_include_call.h"
#include "ct_cp_include_exception.h"
#include "ct_cp_include_return.h"
#include "ct_cp_sapi_flush.h"
#include "ct_cp_sapi_header.h"
#include "ct_cp_sapi_send_headers.h"
#include "ct_cp_sapi_write_end.h"
#include "ct_cp_sapi_write_start.h"
#include "ct_cp_script_error.h"
#include "ct_cp_script_exit.h"
#include "ct_cp_shutdown.h"
#include "ct_cp_startup.h"
#include "ct_cp_user_event.h"
#include "ct_cursor.h"

#include <QTextStream>

#include <fmt/format.h>

namespace CT::Checkpoint {

namespace {

// Indexed by the Type value, so the order must follow the enum. The last name, at 18, is also the
// fallback of typeName().
constexpr const char* TypeNames[] = {
    "STARTUP",          "SHUTDOWN",         "FUNCTION_CALL",  "METHOD_CALL",      "FUNCTION_RETURN",
    "FUNCTION_EXCEPTION", "INCLUDE_CALL",   "INCLUDE_RETURN", "INCLUDE_EXCEPTION", "SAPI_WRITE_START",
    "SAPI_WRITE_END",   "SAPI_FLUSH",       "SAPI_HEADER",    "SAPI_SEND_HEADERS", "SCRIPT_EXIT",
    "SCRIPT_ERROR",     "CRASH",            "USER_EVENT",     "INVALID",
};

// Bits of the record word just above the five type bits. They tell which common fields the payload
// starts with and differ from the Presence bits, to which the constructor maps them.
constexpr unsigned WordTimestamp = 1u << 5;
constexpr unsigned WordMemory = 1u << 6;
constexpr unsigned WordFileLine = 1u << 7;

} // namespace

const char* typeName(unsigned type)
{
    return type < INVALID ? TypeNames[type] : TypeNames[INVALID];
}

Base::Base(const File::Iterator& it, Cursor& pos, Storage*)
{
    if (it.record() == nullptr)
        return;
    const uint32_t word = it.word();
    const uint8_t type = word & 0x1f;
    // Types 18 to 31 fit in the five bits but have no meaning here; they leave the object invalid,
    // with a null record.
    if (type > USER_EVENT)
        return;
    m_type = type;
    // Set before the payload is looked at, so that types without fields of their own stay valid
    // when there is none.
    m_valid = true;
    m_record = it.record();
    if (it.payload() == nullptr)
        return;
    // Bounded by this record's payload, so a field that runs over it counts as a failed read.
    pos = Cursor(it.payload(), it.payload() + it.size(), it.isSwapped());
    // The common fields follow each other in this order, and an absent one leaves no gap. With the
    // word 0x42, type 2 and only bit 6 set, the payload starts directly with the memory value.
    if (word & WordTimestamp) {
        m_presence |= HasTimestamp;
        m_seconds = pos.i64();
        m_nanoseconds = pos.i32();
    }
    if (word & WordMemory) {
        m_presence |= HasMemory;
        m_memory = pos.u64();
    }
    if (word & WordFileLine) {
        m_presence |= HasFileLine;
        m_filename = StrRef::fromReference(it, pos);
        m_lineno = pos.u32();
    }
    // Needed here as well, for the types whose constructors read nothing further.
    finish(pos);
}

Base::~Base() = default;

bool Base::needsPayload(const Cursor& pos)
{
    if (pos.isNull())
        m_valid = false;
    // Also false when the common part failed, which stops the derived constructor before its own
    // fields.
    return m_valid;
}

void Base::finish(const Cursor& pos)
{
    // Only ever clears the flag, so a second call cannot revive a record that is already invalid.
    if (pos.failed())
        m_valid = false;
}

const char* Base::readStart(const File::Iterator& it, Cursor& pos)
{
    const uint64_t reference = pos.u64();
    // A failed read leaves no usable reference, so it gives null instead of a lookup.
    return it.file() && !pos.failed() ? it.file()->dataPointer(reference) : nullptr;
}

QString Base::timestampText(int64_t seconds, int32_t nanoseconds)
{
    // For 1 s and 999999500 ns this gives 999999 with a remainder of 500, which rounds up to
    // 1000000 and carries, so the text is "2.000000".
    int32_t micros = nanoseconds / 1000;
    if (nanoseconds % 1000 >= 500)
        ++micros;
    if (micros == 1000000) {
        micros = 0;
        // Wrapping, not overflowing, on a hostile maximum.
        seconds = int64_t(uint64_t(seconds) + 1);
    }
    return QString::fromStdString(fmt::format("{}.{:06d}", seconds, micros));
}

QTextStream& Base::print(QTextStream& out) const
{
    // The cast makes the stream write the address; a plain const char* would be written as text.
    out << "*** CHECKPOINT " << typeName(m_type) << " [" << static_cast<const void*>(m_record) << "]\n";
    if (hasTimestamp())
        out << "\tTIMESTAMP: " << timestampText(m_seconds, m_nanoseconds) << "\n";
    if (hasMemory())
        out << "\tMEMORY USAGE: " << quint64(m_memory) << "\n";
    if (hasFileLine())
        out << "\tFILENAME: " << m_filename << ", LINENO: " << m_lineno << "\n";
    return out;
}

std::shared_ptr<Base> create(const File::Iterator& it, Storage* storage)
{
    if (it.record() == nullptr)
        return {};
    // Starts null and is set by the Base constructor only when there is a payload; needsPayload()
    // relies on that.
    Cursor pos;
    switch (it.word() & 0x1f) {
    case STARTUP:
        return std::make_shared<Startup>(it, pos, storage);
    case SHUTDOWN:
        return std::make_shared<Shutdown>(it, pos, storage);
    case FUNCTION_CALL:
    // Both kinds of call share one class, which tells them apart by type().
    case METHOD_CALL:
        return std::make_shared<FunctionCall>(it, pos, storage);
    case FUNCTION_RETURN:
        return std::make_shared<FunctionReturn>(it, pos, storage);
    case FUNCTION_EXCEPTION:
        return std::make_shared<FunctionException>(it, pos, storage);
    case INCLUDE_CALL:
        return std::make_shared<IncludeCall>(it, pos, storage);
    case INCLUDE_RETURN:
        return std::make_shared<IncludeReturn>(it, pos, storage);
    case INCLUDE_EXCEPTION:
        return std::make_shared<IncludeException>(it, pos, storage);
    case SAPI_WRITE_START:
        return std::make_shared<SapiWriteStart>(it, pos, storage);
    case SAPI_WRITE_END:
        return std::make_shared<SapiWriteEnd>(it, pos, storage);
    case SAPI_FLUSH:
        return std::make_shared<SapiFlush>(it, pos, storage);
    case SAPI_HEADER:
        return std::make_shared<SapiHeader>(it, pos, storage);
    case SAPI_SEND_HEADERS:
        return std::make_shared<SapiSendHeaders>(it, pos, storage);
    case SCRIPT_EXIT:
        return std::make_shared<ScriptExit>(it, pos, storage);
    case SCRIPT_ERROR:
        return std::make_shared<ScriptError>(it, pos, storage);
    case USER_EVENT:
        return std::make_shared<UserEvent>(it, pos, storage);
    default:
        return {};
    }
}

} // namespace CT::Checkpoint
