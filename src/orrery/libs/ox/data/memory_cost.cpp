#include "data/memory_cost.h"

#include "data/node_message_shapes.h"
#include "data/php_cut_budget.h"
#include "data/wire_reader.h"
#include "ox_legacy_message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orrery::data {

namespace {

constexpr qsizetype E = php::CutBudget::EntryChars;

// A walk that keeps what the decoders keep: entries and texts while the characters counted (as
// CutBudget counts them) are under the bound, then nothing but the marker of the cut.
struct Walk {
    qsizetype max = 0;
    qsizetype chars = 0;
    qint64 cost = 0;

    bool past() const { return chars >= max; }
    void text(qsizetype bytes)
    {
        if (past())
            return;
        cost += MemoryCost::text(std::min(bytes, max - chars));
        chars = bytes > max - chars ? max : chars + bytes;
    }
    bool entry(qsizetype own_chars)
    {
        if (past())
            return false;
        cost += MemoryCost::Entry;
        chars = E > max - chars ? max : chars + E;
        text(own_chars);
        return true;
    }
};

void walk(std::string_view bytes, const WireShape& shape, int depth, Walk& w)
{
    WireReader reader(bytes, depth);
    WireReader::Field f;
    while (!w.past() && reader.next(f)) {
        if (f.type != WireReader::Bytes)
            continue;
        const WireShape::Field* known = shape.find(f.number);
        if (!known) {
            w.text(qsizetype(f.bytes.size()));
            continue;
        }
        switch (known->kind) {
        case WireShape::Text:
            w.text(qsizetype(f.bytes.size()));
            break;
        case WireShape::Opaque:
            break;
        case WireShape::Child:
            w.cost += MemoryCost::Child;
            walk(f.bytes, *known->shape, depth + 1, w);
            break;
        case WireShape::Entries:
            if (w.entry(0))
                walk(f.bytes, *known->shape, depth + 1, w);
            break;
        case WireShape::TextEntries:
            w.entry(qsizetype(f.bytes.size()));
            break;
        }
    }
}

const WireShape* legacyShape(Orrery::MessageType type)
{
    namespace s = shapes;
    using T = Orrery::MessageType;
    switch (type) {
    case T::RINIT_DATA:
        return &s::legacyRequestStart();
    case T::RSHUTDOWN_DATA:
        return &s::legacyRequestEnd();
    case T::KITE_FUNCTIONS:
        return &s::legacyFunctions();
    case T::KITE_ERROR:
        return &s::legacyError();
    case T::KITE_STORAGE:
        return &s::legacyStorage();
    case T::KITE_SUPERGLOBALS:
        return &s::legacySuperglobals();
    case T::KITE_RESPONSE_HEADERS:
    case T::KITE_REQUEST_HEADERS:
        return &s::legacyHeaders();
    case T::KITE_RAW_POST_DATA:
    case T::KITE_RESPONSE_BODY:
        return &s::legacyBody();
    case T::KITE_SQL_CONNECTIONS:
        return &s::legacySqlConnections();
    case T::KITE_SQL_TRANSACTIONS:
        return &s::legacySqlTransactions();
    case T::KITE_SQL_QUERIES:
        return &s::legacySqlQueries();
    case T::MON_SERVER_VARS:
        return &s::legacyServerVariables();
    case T::MON_FUNCTION_ERROR:
    case T::MON_FUNCTION_SLOW_EXEC:
    case T::MON_PHP_ERROR:
    case T::MON_REQUEST_SLOW_EXEC:
    case T::MON_REQUEST_HIGH_MEM_USAGE:
    case T::MON_CUSTOM:
        return &s::legacyMonitorEvent();
    default:
        return nullptr;
    }
}

} // namespace

qint64 memoryCost(std::string_view bytes, const WireShape& shape, qsizetype max_chars)
{
    // The record itself, and the marker of a cut.
    Walk w{std::max<qsizetype>(max_chars, 0), 0, MemoryCost::Entry + MemoryCost::text(E)};
    walk(bytes, shape, 0, w);
    return w.cost;
}

qint64 memoryCost(const Orrery::Message& frame, qsizetype max_chars)
{
    const QByteArrayView payload = frame.payload();
    const WireShape* shape = legacyShape(frame.type());
    if (!shape)
        return qint64(frame.size());
    return memoryCost({payload.data(), std::size_t(payload.size())}, *shape, max_chars);
}

qint64 memoryCost(const google::protobuf::Message& message)
{
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection& r = *message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    r.ListFields(message, &fields);
    qint64 cost = 0;
    std::string scratch;
    for (const FieldDescriptor* field : fields) {
        const int n = field->is_repeated() ? r.FieldSize(message, field) : 1;
        switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE:
            for (int i = 0; i < n; ++i) {
                const google::protobuf::Message& child =
                    field->is_repeated() ? r.GetRepeatedMessage(message, field, i) : r.GetMessage(message, field);
                cost += (field->is_repeated() ? MemoryCost::Entry : MemoryCost::Child) + memoryCost(child);
            }
            break;
        case FieldDescriptor::CPPTYPE_STRING:
            for (int i = 0; i < n; ++i) {
                const std::string& text = field->is_repeated() ? r.GetRepeatedStringReference(message, field, i, &scratch)
                                                               : r.GetStringReference(message, field, &scratch);
                cost += (field->is_repeated() ? MemoryCost::Entry : 0) + MemoryCost::text(qint64(text.size()));
            }
            break;
        default:
            if (field->is_repeated())
                cost += 8 * qint64(n);
            break;
        }
    }
    return cost;
}

} // namespace orrery::data
