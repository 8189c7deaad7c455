#include "data/known_fields.h"

#include "data/wire_reader.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format.h>

#include <climits>

namespace orrery::data {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using WireFormat = google::protobuf::internal::WireFormat;

// The field of `type` that `f` sets, as protobuf's parser takes it; null for one it keeps unknown.
const FieldDescriptor* knownField(const Descriptor& type, const WireReader::Field& f)
{
    const FieldDescriptor* field = type.FindFieldByNumber(int(f.number));
    if (!field)
        return nullptr;
    if (f.type == int(WireFormat::WireTypeForFieldType(field->type())))
        return field;
    // A repeated number is taken packed or not, whichever way it is declared.
    return field->is_packable() && f.type == WireReader::Bytes ? field : nullptr;
}

bool isMessage(const FieldDescriptor& field, const WireReader::Field& f)
{
    return field.type() == FieldDescriptor::TYPE_MESSAGE && f.type == WireReader::Bytes;
}

} // namespace

bool holdsUnknownFields(std::string_view bytes, const Descriptor& type, int depth)
{
    WireReader reader(bytes, depth);
    WireReader::Field f;
    while (reader.next(f)) {
        const FieldDescriptor* field = knownField(type, f);
        if (!field)
            return true;
        if (isMessage(*field, f) && holdsUnknownFields(f.bytes, *field->message_type(), depth + 1))
            return true;
    }
    return false;
}

bool appendKnownFields(std::string_view bytes, const Descriptor& type, std::string& out, int depth)
{
    WireReader reader(bytes, depth);
    WireReader::Field f;
    while (reader.next(f)) {
        const FieldDescriptor* field = knownField(type, f);
        if (!field)
            continue;
        if (!isMessage(*field, f)) {
            out.append(f.raw);
            continue;
        }
        std::string inner;
        if (!appendKnownFields(f.bytes, *field->message_type(), inner, depth + 1))
            return false;
        if (inner.size() == f.bytes.size())
            out.append(f.raw);
        else
            WireReader::appendBytes(out, f.number, inner);
    }
    return !reader.failed();
}

bool parseKnownFields(google::protobuf::Message& message, std::string_view bytes)
{
    if (bytes.size() > std::size_t(INT_MAX))
        return false;
    const Descriptor& type = *message.GetDescriptor();
    if (!holdsUnknownFields(bytes, type))
        return message.ParseFromArray(bytes.data(), int(bytes.size()));
    std::string known;
    if (!appendKnownFields(bytes, type, known))
        return false;
    return message.ParseFromArray(known.data(), int(known.size()));
}

} // namespace orrery::data
