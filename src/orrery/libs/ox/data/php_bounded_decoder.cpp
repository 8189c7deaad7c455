#include "data/php_bounded_decoder.h"

#include "data/known_fields.h"
#include "data/php_cut_budget.h"
#include "data/wire_reader.h"

#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"

#include <google/protobuf/stubs/common.h>

#include <climits>
#include <string>
#include <vector>

namespace orrery::data::php {

namespace {

namespace v1 = orrery::rpc::php::v1;
using Field = WireReader::Field;
using Fit = CutBudget::Fit;
using LegacyValue = vorn::protobuf::VornPHP::VVal;
constexpr qsizetype E = CutBudget::EntryChars;
constexpr int Bytes = WireReader::Bytes;

// Calls `fn` with every field of the message that `bytes` holds, `depth` deep in the message that
// is parsed (see WireReader); false when the bytes are malformed or `fn` answers false.
template <class Fn> bool eachField(std::string_view bytes, int depth, Fn&& fn)
{
    WireReader reader(bytes, depth);
    Field field;
    while (reader.next(field)) {
        if (!fn(field))
            return false;
    }
    return !reader.failed();
}

// Fields the message does not know are left out (see parseKnownFields).
template <class Message> bool parse(Message& message, std::string_view bytes)
{
    return parseKnownFields(message, bytes);
}

// What protobuf checks of a proto3 string field.
bool utf8(std::string_view text)
{
    return text.size() <= std::size_t(INT_MAX) &&
           google::protobuf::internal::IsStructurallyValidUTF8(text.data(), int(text.size()));
}

VVal newValue(detail::VVal::Value v)
{
    return VVal(new detail::VVal(std::move(v)));
}

// Legacy superglobals --------------------------------------------------------------------------

// The text of a legacy string value, which a cut may shorten; none for the other types.
std::optional<std::string_view> legacyText(const LegacyValue& value)
{
    if (value.type() == 3 && value.value_case() == LegacyValue::kStringValue)
        return std::string_view(value.string_value());
    return std::nullopt;
}

qsizetype legacyChars(const LegacyValue& value)
{
    if (value.type() == 6 && value.value_case() == LegacyValue::kJsonValue)
        return qsizetype(value.json_value().size());
    const auto text = legacyText(value);
    return text ? qsizetype(text->size()) : 0;
}

// A legacy variable as one walk over its bytes finds it, for one past the bound, which is counted
// and not parsed: its name and, of its value and old value, what protobuf would make of the type
// and the one-of (the last of each), enough for legacyChars.
struct ScannedValue {
    int32_t type = 0;
    uint32_t member = 0;
    qsizetype text = 0;

    qsizetype chars() const { return (type == 6 && member == 6) || (type == 3 && member == 3) ? text : 0; }
};

struct ScannedVariable {
    std::string_view name;
    bool has_old_value = false;
    ScannedValue value, old_value;
};

// Where the parts of a legacy superglobals message stand in it: its entries, their variables, the
// variables' values.
constexpr int LegacyEntryDepth = 1, LegacyVariableDepth = 2, LegacyValueDepth = 3;

bool scanValue(std::string_view bytes, ScannedValue& value)
{
    return eachField(bytes, LegacyValueDepth, [&](const Field& f) {
        if (f.is(1, WireReader::Varint)) {
            value.type = int32_t(f.value);
        } else if ((f.number == 2 || f.number == 4) && f.type == WireReader::Varint) { // bool, integer
            value.member = f.number;
        } else if (f.is(5, WireReader::Fixed64)) { // double
            value.member = f.number;
        } else if ((f.number == 3 || f.number == 6) && f.type == Bytes) { // string, JSON
            value.member = f.number;
            value.text = qsizetype(f.bytes.size());
        } else if (f.is(7, Bytes)) { // time stamp, a message of its own
            value.member = f.number;
            return WireReader::valid(f.bytes, LegacyValueDepth + 1);
        }
        return true;
    });
}

// `old_values`: whether the variable has them (Kite form); for one that has not (Monitor form) its
// field 3 is an unknown field, which protobuf keeps whatever it holds.
bool scanVariable(std::string_view bytes, ScannedVariable& var, bool old_values)
{
    var = {};
    return eachField(bytes, LegacyVariableDepth, [&](const Field& f) {
        if (f.is(1, Bytes)) {
            var.name = f.bytes;
        } else if (f.is(2, Bytes)) {
            return scanValue(f.bytes, var.value);
        } else if (old_values && f.is(3, Bytes)) {
            var.has_old_value = true;
            return scanValue(f.bytes, var.old_value);
        }
        return true;
    });
}

// Which value of a variable a record takes.
enum class Pick {
    Start,   // the old value of one that changed, else the value (Kite form)
    Changed, // the value of one that changed, else none (Kite form)
    Value,   // the value (Monitor form, whose variables have no old value)
};

template <class Variable> const LegacyValue* picked(const Variable& var, Pick pick)
{
    if constexpr (requires { var.has_old_value(); }) {
        if (pick == Pick::Start)
            return var.has_old_value() ? &var.old_value() : &var.value();
        if (pick == Pick::Changed)
            return var.has_old_value() ? &var.value() : nullptr;
    }
    return &var.value();
}

const ScannedValue* picked(const ScannedVariable& var, Pick pick)
{
    if (pick == Pick::Start)
        return var.has_old_value ? &var.old_value : &var.value;
    if (pick == Pick::Changed)
        return var.has_old_value ? &var.value : nullptr;
    return &var.value;
}

// The entries of a legacy superglobals message (Kite or Monitor form: entries of a name and
// variables), each variable's value as `pick` chooses it, as far as `max_chars` goes. Every
// variable is scanned; only one that may be kept is parsed, one at a time into the same message.
template <class Variable>
std::optional<VornArray> legacyVariables(std::string_view payload, qsizetype max_chars, Pick pick)
{
    constexpr bool old_values = requires(const Variable& v) { v.has_old_value(); };
    CutBudget budget(max_chars);
    VornArray variables;
    Variable var;
    ScannedVariable scanned;
    const bool ok = eachField(payload, 0, [&](const Field& entry) {
        if (!entry.is(1, Bytes))
            return true;
        std::string_view name;
        if (!eachField(entry.bytes, LegacyEntryDepth, [&](const Field& f) {
                if (f.is(1, Bytes))
                    name = f.bytes;
                return true;
            }))
            return false;
        const Fit head = budget.take(E + qsizetype(name.size()));
        VornArray vars;
        if (head == Fit::Cut) {
            const VVal cut_name = budget.cutName(name);
            // A head that does not fit holds one variable: the marker.
            vars.push_back(VVal(std::string_view()), budget.cutValue(nullptr));
            variables.push_back(cut_name, newValue(vars));
        }
        const bool read = eachField(entry.bytes, LegacyEntryDepth, [&](const Field& f) {
            if (!f.is(2, Bytes))
                return true;
            // The scan checks the variable as protobuf parses it where it stands; the parse of it
            // alone, below, only reads it.
            if (!scanVariable(f.bytes, scanned, old_values))
                return false;
            const ScannedValue* chosen = picked(scanned, pick);
            if (!chosen)
                return true;
            if (budget.past()) {
                budget.take(E + qsizetype(scanned.name.size()) + chosen->chars());
                return true;
            }
            if (!parse(var, f.bytes))
                return false;
            const LegacyValue* value = picked(var, pick);
            if (!value)
                return true;
            const Fit fit = budget.take(E + qsizetype(var.name().size()) + legacyChars(*value));
            if (fit == Fit::Whole) {
                vars.push_back(VVal(var.name()), VVal(new detail::VVal(*value)));
            } else if (fit == Fit::Cut) {
                const VVal cut_name = budget.cutName(var.name());
                const auto text = legacyText(*value);
                vars.push_back(cut_name, budget.cutValue(text ? &*text : nullptr));
            }
            return true;
        });
        if (!read)
            return false;
        if (head == Fit::Whole)
            variables.push_back(VVal(name), newValue(std::move(vars)));
        return true;
    });
    if (!ok)
        return std::nullopt;
    budget.finish();
    return variables;
}

// Version-3 arrays -------------------------------------------------------------------------------
//
// `depth` is always how deep the message that the bytes hold stands in the notification: an
// array's elements stand one deeper, their values two, a value's array, object, resource or time
// stamp three.

// A member of a value's one-of, with the wire type that sets it (any other is an unknown field).
bool isMember(const Field& f)
{
    switch (f.number) {
    case v1::VVal::kNullValue:
    case v1::VVal::kBoolValue:
    case v1::VVal::kIntValue:
        return f.type == WireReader::Varint;
    case v1::VVal::kDoubleValue:
        return f.type == WireReader::Fixed64;
    case v1::VVal::kStringValue:
    case v1::VVal::kArrayValue:
    case v1::VVal::kObjectValue:
    case v1::VVal::kResourceValue:
    case v1::VVal::kJsonValue:
    case v1::VVal::kTimestampValue:
        return f.type == Bytes;
    default:
        return false;
    }
}

// An array element as one walk over it finds it. Its value is what protobuf makes of every value
// field of the element (it merges them): the last member of the one-of that was set, its text for a
// string, and for an array the array members after the last member of another kind.
struct ElementInfo {
    enum KeyKind { NoKey, IntKey, StrKey } key_kind = NoKey;
    int64_t int_key = 0;
    std::string_view str_key;
    int kind = v1::VVal::VALUE_NOT_SET;
    std::string_view text;
    uint64_t members = 0;
    // The ordinal (from 1) of the last member that is not an array; 0 for none.
    uint64_t last_reset = 0;
};

template <class Fn> bool eachValue(std::string_view element, int depth, Fn&& fn)
{
    return eachField(element, depth, [&](const Field& f) { return !f.is(3, Bytes) || fn(f.bytes); });
}

// What values and arrays count under the bound (see CutBudget), walked on the wire: every text
// and every element that the bytes hold, so never less than what a parse of them keeps (the same
// for a message that sets each field once). The walk checks what protobuf's parse checks, so that
// what lies past the bound is refused exactly when the parse would refuse it.
bool arrayChars(std::string_view array, int depth, qsizetype& chars);
bool valueChars(std::string_view value, int depth, qsizetype& chars);

// A member of the one-of of a value `depth` deep.
bool memberChars(const Field& m, int depth, qsizetype& chars)
{
    if (m.type != Bytes)
        return true;
    switch (m.number) {
    case v1::VVal::kStringValue:
    case v1::VVal::kJsonValue:
        chars += qsizetype(m.bytes.size());
        return true;
    case v1::VVal::kArrayValue:
        return arrayChars(m.bytes, depth + 1, chars);
    case v1::VVal::kObjectValue:
        // class name (a proto3 string), properties, value
        return eachField(m.bytes, depth + 1, [&](const Field& f) {
            if (f.is(1, Bytes)) {
                chars += qsizetype(f.bytes.size());
                return utf8(f.bytes);
            }
            if (f.is(2, Bytes))
                return arrayChars(f.bytes, depth + 2, chars);
            if (f.is(3, Bytes))
                return valueChars(f.bytes, depth + 2, chars);
            return true;
        });
    case v1::VVal::kResourceValue:
        // type name (a proto3 string), value
        return eachField(m.bytes, depth + 1, [&](const Field& f) {
            if (f.is(1, Bytes)) {
                chars += qsizetype(f.bytes.size());
                return utf8(f.bytes);
            }
            if (f.is(2, Bytes))
                return valueChars(f.bytes, depth + 2, chars);
            return true;
        });
    case v1::VVal::kTimestampValue:
        return WireReader::valid(m.bytes, depth + 1);
    default:
        return true;
    }
}

bool valueChars(std::string_view value, int depth, qsizetype& chars)
{
    return eachField(value, depth, [&](const Field& m) { return memberChars(m, depth, chars); });
}

bool arrayChars(std::string_view array, int depth, qsizetype& chars)
{
    return eachField(array, depth, [&](const Field& e) {
        if (!e.is(1, Bytes))
            return true;
        chars += E;
        return eachField(e.bytes, depth + 1, [&](const Field& f) {
            if (f.is(2, Bytes))
                chars += qsizetype(f.bytes.size());
            else if (f.is(3, Bytes))
                return valueChars(f.bytes, depth + 2, chars);
            return true;
        });
    });
}

// With `chars`, also what its value counts (see valueChars), in the same walk.
bool readElement(std::string_view element, ElementInfo& info, int depth, qsizetype* chars)
{
    return eachField(element, depth, [&](const Field& f) {
        if (f.is(1, WireReader::Varint)) {
            info.key_kind = ElementInfo::IntKey;
            info.int_key = int64_t(f.value);
        } else if (f.is(2, Bytes)) {
            info.key_kind = ElementInfo::StrKey;
            info.str_key = f.bytes;
        } else if (f.is(3, Bytes)) {
            return eachField(f.bytes, depth + 1, [&](const Field& m) {
                if (chars && !memberChars(m, depth + 1, *chars))
                    return false;
                if (!isMember(m))
                    return true;
                ++info.members;
                info.kind = int(m.number);
                if (m.number == v1::VVal::kStringValue)
                    info.text = m.bytes;
                if (m.number != v1::VVal::kArrayValue)
                    info.last_reset = info.members;
                return true;
            });
        }
        return true;
    });
}

// The array members that protobuf merges into the element's array value; the members that a later
// one replaced are only checked, as protobuf parsed them before it replaced them.
template <class Fn> bool eachArrayPart(std::string_view element, const ElementInfo& info, int depth, Fn&& fn)
{
    uint64_t ordinal = 0;
    qsizetype replaced = 0;
    return eachValue(element, depth, [&](std::string_view value) {
        return eachField(value, depth + 1, [&](const Field& m) {
            if (!isMember(m))
                return true;
            ++ordinal;
            if (m.number == v1::VVal::kArrayValue && ordinal > info.last_reset)
                return fn(m.bytes);
            return memberChars(m, depth + 1, replaced);
        });
    });
}

VVal keyValue(const ElementInfo& info)
{
    switch (info.key_kind) {
    case ElementInfo::IntKey:
        return newValue(info.int_key);
    case ElementInfo::StrKey:
        return VVal(info.str_key);
    case ElementInfo::NoKey:
        break;
    }
    return newValue(Undefined{});
}

// The elements of `array` appended to `out` as far as the budget goes: kept whole while they fit
// (only these are parsed), the one that does not cut and marked, the later ones only counted.
bool decodeArray(std::string_view array, CutBudget& budget, int levels, VornArray& out, int depth)
{
    v1::VornArrayElement parsed;
    return eachField(array, depth, [&](const Field& ef) {
        if (!ef.is(1, Bytes))
            return true;
        const std::string_view element = ef.bytes;
        // An element of the last level counts its value in the same walk; one above may be a head,
        // whose entries count one by one.
        ElementInfo info;
        qsizetype value_chars = 0;
        if (!readElement(element, info, depth + 1, levels > 1 ? nullptr : &value_chars))
            return false;
        const bool head = levels > 1 && info.kind == v1::VVal::kArrayValue;
        if (levels > 1 && !head &&
            !eachValue(element, depth + 1, [&](std::string_view v) { return valueChars(v, depth + 2, value_chars); }))
            return false;
        const qsizetype key_chars = info.key_kind == ElementInfo::StrKey ? qsizetype(info.str_key.size()) : 0;
        auto countHead = [&] {
            qsizetype chars = 0;
            const bool ok = eachArrayPart(element, info, depth + 1,
                                          [&](std::string_view part) { return arrayChars(part, depth + 3, chars); });
            budget.take(chars);
            return ok;
        };
        const Fit fit = budget.take(E + key_chars + value_chars);
        if (fit == Fit::Past)
            return !head || countHead();
        const VVal key = fit == Fit::Cut && info.key_kind == ElementInfo::StrKey ? budget.cutName(info.str_key) : keyValue(info);
        if (fit == Fit::Whole && head) {
            VornArray entries;
            if (!eachArrayPart(element, info, depth + 1, [&](std::string_view part) {
                    return decodeArray(part, budget, levels - 1, entries, depth + 3);
                }))
                return false;
            out.push_back(key, newValue(std::move(entries)));
        } else if (fit == Fit::Whole) {
            // Checked where it stands by the walks above; the parse of it alone only reads it.
            if (!parse(parsed, element))
                return false;
            out.push_back(key, VVal(new detail::VVal(parsed.value())));
        } else if (head) {
            // A head that does not fit holds one entry: the marker.
            VornArray marked;
            marked.push_back(VVal(std::string_view()), budget.cutValue(nullptr));
            out.push_back(key, newValue(std::move(marked)));
            return countHead();
        } else {
            out.push_back(key, budget.cutValue(info.kind == v1::VVal::kStringValue ? &info.text : nullptr));
        }
        return true;
    });
}

// Notifications ----------------------------------------------------------------------------------

// Where the arrays stand in a notification: the headers of its request or response (notification,
// event, request or response, array) and its superglobals (notification, event, array).
constexpr int HeadersDepth = BoundedDecoder::HeadersDepth;
constexpr int SuperglobalsDepth = BoundedDecoder::SuperglobalsDepth;

// The occurrences of one array field, which protobuf merges into one array: each must parse on its
// own, and the elements of all of them are the array's.
using Occurrences = std::vector<std::string_view>;

// Whether every occurrence parses, as an array `depth` deep.
bool parses(const Occurrences& arrays, int depth)
{
    qsizetype chars = 0;
    for (std::string_view array : arrays) {
        if (!arrayChars(array, depth, chars))
            return false;
    }
    return true;
}

// What a notification's walk leaves apart from the message.
struct Parts {
    uint32_t event = 0;
    Occurrences request_headers, superglobals, response_headers, superglobals_changed;
    std::optional<std::string_view> post_data, body;

    // For another member of the event one-of, which replaces the last one: protobuf parsed that one
    // before, so its parts must parse even though nothing of them is kept.
    bool replace(uint32_t member)
    {
        if (!parses(request_headers, HeadersDepth) || !parses(superglobals, SuperglobalsDepth) ||
            !parses(response_headers, HeadersDepth) || !parses(superglobals_changed, SuperglobalsDepth))
            return false;
        request_headers.clear();
        superglobals.clear();
        response_headers.clear();
        superglobals_changed.clear();
        post_data.reset();
        body.reset();
        event = member;
        return true;
    }
};

enum class Taken { No, Yes, Failed };

// Copies the fields of `bytes` (a message `depth` deep) to `out`, but those that `take` (called
// with the field and `out`) takes.
template <class Take> bool copyFields(std::string_view bytes, int depth, std::string& out, Take&& take)
{
    return eachField(bytes, depth, [&](const Field& f) {
        switch (take(f, out)) {
        case Taken::No:
            out.append(f.raw);
            return true;
        case Taken::Yes:
            return true;
        case Taken::Failed:
            break;
        }
        return false;
    });
}

// A message field (its message `depth` deep) copied to `out` with the fields inside it that `take`
// takes left out.
template <class Take> Taken nested(const Field& f, int depth, std::string& out, Take&& take)
{
    std::string inner;
    if (!copyFields(f.bytes, depth, inner, take))
        return Taken::Failed;
    WireReader::appendBytes(out, f.number, inner);
    return Taken::Yes;
}

// The text of a proto3 string field, which protobuf refuses unless it is UTF-8.
Taken text(const Field& f, std::optional<std::string_view>& into)
{
    if (!utf8(f.bytes))
        return Taken::Failed;
    into = f.bytes;
    return Taken::Yes;
}

// The elements of every occurrence of an array `depth` deep (see decodeArray), under one bound.
std::optional<VornArray> decodeArrays(const Occurrences& arrays, qsizetype max_chars, int levels, int depth)
{
    CutBudget budget(max_chars);
    VornArray out;
    for (std::string_view array : arrays) {
        if (!decodeArray(array, budget, levels, out, depth))
            return std::nullopt;
    }
    budget.finish();
    return out;
}

// A legacy body message: its text (field 2) is left where it stands, the rest parsed.
template <class Message> std::optional<Message> bodyMessage(std::string_view payload, std::string_view& body)
{
    std::string rest;
    const bool walked = copyFields(payload, 0, rest, [&](const Field& f, std::string&) {
        if (!f.is(2, Bytes))
            return Taken::No;
        body = f.bytes;
        return Taken::Yes;
    });
    Message msg;
    if (!walked || !parse(msg, rest))
        return std::nullopt;
    return msg;
}

} // namespace

std::optional<VornArray> BoundedDecoder::headerLines(std::string_view payload) const
{
    CutBudget budget(m_max);
    VornArray headers;
    const bool ok = eachField(payload, 0, [&](const Field& f) {
        if (!f.is(1, Bytes))
            return true;
        const std::string_view line = f.bytes;
        const auto p = line.find(": ");
        const std::string_view name = line.substr(0, p);
        const std::optional<std::string_view> value =
            p == std::string_view::npos ? std::nullopt : std::optional(line.substr(p + 2));
        const Fit fit = budget.take(E + qsizetype(name.size()) + qsizetype(value ? value->size() : 0));
        if (fit == Fit::Whole) {
            headers.push_back(VVal(name), value ? VVal(*value) : VVal());
        } else if (fit == Fit::Cut) {
            const VVal cut_name = budget.cutName(name);
            headers.push_back(cut_name, budget.cutValue(value ? &*value : nullptr));
        }
        return true;
    });
    if (!ok)
        return std::nullopt;
    budget.finish();
    return headers;
}

std::optional<VornArray> BoundedDecoder::array(std::string_view bytes, int levels, int depth) const
{
    return decodeArrays({bytes}, m_max, levels, depth);
}

std::optional<RequestHeaders> BoundedDecoder::requestHeaders(std::string_view payload, RequestId id) const
{
    auto lines = headerLines(payload);
    return lines ? std::optional(RequestHeaders(id, std::move(*lines))) : std::nullopt;
}

std::optional<ResponseHeaders> BoundedDecoder::responseHeaders(std::string_view payload, RequestId id) const
{
    auto lines = headerLines(payload);
    return lines ? std::optional(ResponseHeaders(id, std::move(*lines))) : std::nullopt;
}

// At request start a variable that changed later reports its old value, which is the start value.
std::optional<Superglobals> BoundedDecoder::superglobals(std::string_view payload, RequestId id,
                                                         Superglobals::init_t) const
{
    auto variables = legacyVariables<vorn::protobuf::Kite::SuperglobalVariable>(payload, m_max, Pick::Start);
    return variables ? std::optional(Superglobals(id, std::move(*variables))) : std::nullopt;
}

std::optional<Superglobals> BoundedDecoder::superglobals(std::string_view payload, RequestId id,
                                                         Superglobals::change_t) const
{
    auto variables = legacyVariables<vorn::protobuf::Kite::SuperglobalVariable>(payload, m_max, Pick::Changed);
    return variables ? std::optional(Superglobals(id, std::move(*variables))) : std::nullopt;
}

std::optional<Superglobals> BoundedDecoder::serverVariables(std::string_view payload, RequestId id) const
{
    auto variables = legacyVariables<vorn::protobuf::Monitor::Variable>(payload, m_max, Pick::Value);
    return variables ? std::optional(Superglobals(id, std::move(*variables))) : std::nullopt;
}

std::optional<PostData> BoundedDecoder::postData(std::string_view payload, RequestId id) const
{
    std::string_view data;
    const auto msg = bodyMessage<vorn::protobuf::Kite::RawPostData>(payload, data);
    return msg ? std::optional(PostData(*msg, data, id, m_max)) : std::nullopt;
}

std::optional<ResponseBody> BoundedDecoder::responseBody(std::string_view payload, RequestId id) const
{
    std::string_view body;
    const auto msg = bodyMessage<vorn::protobuf::Kite::ResponseBody>(payload, body);
    return msg ? std::optional(ResponseBody(*msg, body, id, m_max)) : std::nullopt;
}

std::optional<BoundedDecoder::Notification> BoundedDecoder::notification(std::string_view bytes) const
{
    // The message is copied without its large parts, which are decoded apart, from where they stand.
    // Depths: the notification 0, its event 1, a request or response 2, posted data or a body 3.
    Parts parts;
    auto takePostData = [&](const Field& f, std::string&) -> Taken {
        return f.is(2, Bytes) ? text(f, parts.post_data) : Taken::No; // data
    };
    auto takeRequest = [&](const Field& f, std::string& out) -> Taken {
        if (f.is(5, Bytes)) { // headers
            parts.request_headers.push_back(f.bytes);
            return Taken::Yes;
        }
        return f.is(6, Bytes) ? nested(f, 3, out, takePostData) : Taken::No;
    };
    auto takeRInit = [&](const Field& f, std::string& out) -> Taken {
        if (f.is(3, Bytes)) { // superglobals
            parts.superglobals.push_back(f.bytes);
            return Taken::Yes;
        }
        return f.is(2, Bytes) ? nested(f, 2, out, takeRequest) : Taken::No; // request
    };
    auto takeBody = [&](const Field& f, std::string&) -> Taken {
        return f.is(2, Bytes) ? text(f, parts.body) : Taken::No; // body
    };
    auto takeResponse = [&](const Field& f, std::string& out) -> Taken {
        if (f.is(1, Bytes)) { // headers
            parts.response_headers.push_back(f.bytes);
            return Taken::Yes;
        }
        return f.is(2, Bytes) ? nested(f, 3, out, takeBody) : Taken::No; // body
    };
    auto takeRShutdown = [&](const Field& f, std::string& out) -> Taken {
        if (f.is(4, Bytes)) { // superglobals
            parts.superglobals_changed.push_back(f.bytes);
            return Taken::Yes;
        }
        return f.is(2, Bytes) ? nested(f, 2, out, takeResponse) : Taken::No; // response
    };
    std::string rest;
    const bool walked = copyFields(bytes, 0, rest, [&](const Field& f, std::string& out) -> Taken {
        if (f.type != Bytes)
            return Taken::No;
        // A member of the event one-of clears what another member set before it.
        if (f.number >= v1::NotifyRequest::kRinit && f.number <= v1::NotifyRequest::kJobScheduled &&
            f.number != parts.event && !parts.replace(f.number))
            return Taken::Failed;
        if (f.number == v1::NotifyRequest::kRinit)
            return nested(f, 1, out, takeRInit);
        if (f.number == v1::NotifyRequest::kRshutdown)
            return nested(f, 1, out, takeRShutdown);
        return Taken::No;
    });
    Notification n;
    if (!walked || !parse(n.message, rest))
        return std::nullopt;

    const RequestId id = n.message.has_request_id() ? RequestId(n.message.request_id()) : RequestId();
    auto decoded = [&](const Occurrences& arrays, int levels, int depth) {
        return decodeArrays(arrays, m_max, levels, depth);
    };
    if (n.message.has_rinit()) {
        const auto& data = n.message.rinit();
        if (!parts.request_headers.empty()) {
            auto headers = decoded(parts.request_headers, 1, HeadersDepth);
            if (!headers)
                return std::nullopt;
            n.request_headers = RequestHeaders(id, std::move(*headers));
        }
        if (data.has_request() && data.request().has_post_data())
            n.post_data = PostData(n.message, parts.post_data.value_or(std::string_view()), m_max);
        if (!parts.superglobals.empty()) {
            auto variables = decoded(parts.superglobals, 2, SuperglobalsDepth);
            if (!variables)
                return std::nullopt;
            n.superglobals = Superglobals(id, std::move(*variables));
        }
    } else if (n.message.has_rshutdown()) {
        const auto& data = n.message.rshutdown();
        if (!parts.response_headers.empty()) {
            auto headers = decoded(parts.response_headers, 1, HeadersDepth);
            if (!headers)
                return std::nullopt;
            n.response_headers = ResponseHeaders(id, std::move(*headers));
        }
        if (data.has_response() && data.response().has_body())
            n.response_body = ResponseBody(n.message, parts.body.value_or(std::string_view()), m_max);
        if (!parts.superglobals_changed.empty()) {
            auto variables = decoded(parts.superglobals_changed, 2, SuperglobalsDepth);
            if (!variables)
                return std::nullopt;
            n.superglobals_changed = Superglobals(id, std::move(*variables));
        }
    }
    return n;
}

} // namespace orrery::data::php
