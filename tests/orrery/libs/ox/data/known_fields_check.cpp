/*
 * Runs the same bytes through protobuf's parse, parseKnownFields, WireCutter and memoryCost, and
 * gathers in an Outcome whether they agree. A Kind selects both an empty message and the shape to
 * walk it with, so the two switches have to stay matched. The small writers build wire bytes by
 * hand, so that seeds can carry fields that the message classes do not have. seeds() packs the
 * kind and the bound into the first byte, and compare(input) unpacks them with the same k_kinds
 * and k_bounds.
 */
#include "known_fields_check.h"

#include "data/known_fields.h"
#include "data/memory_cost.h"
#include "data/node_message_shapes.h"
#include "data/wire_cutter.h"
#include "ox_data_bound.h"

#include "orrery/kite.pb.h"
#include "orrery/monitor.pb.h"
#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"

#include <climits>
#include <iterator>
#include <memory>

namespace walkcheck {

namespace {

namespace shapes = orrery::data::shapes;
using orrery::data::WireCutter;
using Message = google::protobuf::Message;

// Count stands last in the enum, so this is the number of kinds, 12. Adding a kind changes which
// message and bound a given first byte picks, and so the meaning of stored inputs.
constexpr int k_kinds = int(Kind::Count);
// The order matters, as the first byte of an input selects a bound by its index here.
constexpr qsizetype k_bounds[] = {Orrery::DataBound::Unbounded, 0, 100};

// The default serves PhpNotification and PhpWhole, which share a message class and differ only in
// shape. A new kind without a case of its own would also become a PHP notification.
std::unique_ptr<Message> make(Kind kind)
{
    switch (kind) {
    case Kind::LegacyFunctions:
        return std::make_unique<vorn::protobuf::Kite::Functions>();
    case Kind::LegacyStorage:
        return std::make_unique<vorn::protobuf::Kite::Storage>();
    case Kind::LegacySqlQueries:
        return std::make_unique<vorn::protobuf::Kite::SqlQueries>();
    case Kind::LegacyError:
        return std::make_unique<vorn::protobuf::Kite::Error>();
    case Kind::LegacyMonitorEvent:
        return std::make_unique<vorn::protobuf::Monitor::Event>();
    case Kind::LegacySuperglobals:
        return std::make_unique<vorn::protobuf::Kite::Superglobals>();
    case Kind::KiteNotification:
        return std::make_unique<orrery::rpc::kite::v1::NotifyRequest>();
    case Kind::MonitorNotification:
        return std::make_unique<orrery::rpc::monitor::v1::NotifyRequest>();
    case Kind::LegacyBody:
        return std::make_unique<vorn::protobuf::Kite::ResponseBody>();
    case Kind::LegacyHeaders:
        return std::make_unique<vorn::protobuf::Kite::RequestHeaders>();
    default:
        return std::make_unique<orrery::rpc::php::v1::NotifyRequest>();
    }
}

// Here PhpWhole has its own case and the default is left for PhpNotification, whose shape does not
// describe the start and end data.
const orrery::data::WireShape& shapeOf(Kind kind)
{
    switch (kind) {
    case Kind::LegacyFunctions:
        return shapes::legacyFunctions();
    case Kind::LegacyStorage:
        return shapes::legacyStorage();
    case Kind::LegacySqlQueries:
        return shapes::legacySqlQueries();
    case Kind::LegacyError:
        return shapes::legacyError();
    case Kind::LegacyMonitorEvent:
        return shapes::legacyMonitorEvent();
    case Kind::LegacySuperglobals:
        return shapes::legacySuperglobals();
    case Kind::KiteNotification:
        return shapes::kiteNotification();
    case Kind::MonitorNotification:
        return shapes::monitorNotification();
    case Kind::LegacyBody:
        return shapes::legacyBody();
    case Kind::LegacyHeaders:
        return shapes::legacyHeaders();
    case Kind::PhpWhole:
        return shapes::phpNotification();
    default:
        return shapes::phpErrorNotification();
    }
}

// Whether the message holds an unknown field at any depth: discarding them changes its bytes.
bool holdsUnknown(Message& m)
{
    const std::string before = m.SerializeAsString();
    // This changes the caller's message: its unknown fields are gone afterwards, so anything that
    // should still show them has to be serialized before the call.
    m.DiscardUnknownFields();
    return m.SerializeAsString() != before;
}

// A PHP notification without its start and end data.
void decodedApart(Message& m)
{
    // The cast is unchecked. It holds only for a message that make() built for a PHP kind, so the
    // caller tests the kind first.
    auto& notification = static_cast<orrery::rpc::php::v1::NotifyRequest&>(m);
    if (notification.has_rinit())
        notification.clear_rinit();
    if (notification.has_rshutdown())
        notification.clear_rshutdown();
}

// Seven bits go into each byte, lowest first, with the high bit set while more bytes follow: 300
// gives ac 02. Zero still gives one byte.
std::string varint(uint64_t v)
{
    std::string out;
    while (v >= 0x80) {
        out.push_back(char(uint8_t(v) | 0x80));
        v >>= 7;
    }
    out.push_back(char(v));
    return out;
}

// The wire type takes the low three bits: field 1 of type 2 is 0a, and field 99 of type 0 is 792,
// written 98 06. The shift is done in 64 bits so that a large number loses no high bits.
std::string key(uint32_t number, int type)
{
    return varint((uint64_t(number) << 3) | uint32_t(type));
}

// Wire type 2, for texts, bytes and nested messages alike: field(1, "md5") is 0a 03 and the three
// letters.
std::string field(uint32_t number, const std::string& bytes)
{
    return key(number, 2) + varint(bytes.size()) + bytes;
}

std::string number(uint32_t n, uint64_t v)
{
    return key(n, 0) + varint(v);
}

// A group carries no length. It ends at the end key with its own number, so a reader has to walk
// the content, nested groups included, to find that end.
std::string group(uint32_t n, const std::string& inner)
{
    return key(n, 3) + inner + key(n, 4);
}

// Fields that none of the messages knows, of every wire type, and a known number (1, a text or
// a message everywhere) sent as a number.
std::string unknowns()
{
    // The fixed values need exactly 8 bytes for type 1 and 4 for type 5; with another count, the
    // bytes after them would be read as the wrong fields.
    return number(99, 5) + key(98, 1) + std::string(8, '\x01') + key(97, 5) + std::string(4, '\x02') +
           group(96, group(95, field(1, "") + number(2, 3)) + field(1, "")) + field(94, "x") + number(1, 300);
}

// `extra` is put at the top level and, where the message has entries, inside an entry too, so that
// unknown fields are met at several depths. When it is empty, the result is a message of known
// fields only.
std::string messageSeed(Kind kind, const std::string& extra)
{
    switch (kind) {
    case Kind::LegacyFunctions:
        return field(1, field(1, "strlen") + field(2, "/srv/a.php") + extra) + field(1, field(1, "md5")) + extra;
    case Kind::LegacyStorage:
        return field(1, field(1, "k") + field(2, "\"v\"") + field(2, "1") + extra) + field(2, "ns") + extra;
    case Kind::LegacySqlQueries:
        return field(1, field(1, "SELECT 1") + number(2, 1) + extra) + field(1, field(1, "SELECT 2")) + extra;
    case Kind::LegacyError:
        return field(1, "E_WARNING") + field(4, "message") +
               field(6, field(1, field(1, "fn") + field(2, "/srv/a.php") + extra)) + extra;
    case Kind::LegacyMonitorEvent:
        return field(1, "event") + number(2, 1) + field(10, field(1, "fn") + extra) + extra;
    case Kind::LegacySuperglobals:
        return field(1, field(1, "_SERVER") + field(2, field(1, "X") + field(2, number(1, 3) + field(3, "v") + extra))) +
               extra;
    case Kind::KiteNotification:
        return field(1, number(1, 7)) + field(3, field(1, field(1, "strlen") + extra) + field(1, field(1, "md5"))) + extra;
    case Kind::MonitorNotification:
        return field(1, "event") + field(2, number(1, 7)) + field(10, field(1, "type") + field(2, "text") + extra) + extra;
    // Here `extra` stands between two known fields, so the walk has to find its place again after
    // skipping it. The header lines below do the same.
    case Kind::LegacyBody:
        return field(1, "text/plain") + extra + field(2, "0123456789");
    case Kind::LegacyHeaders:
        return field(1, "Host: a") + extra + field(1, "Accept: */*");
    default:
        return field(1, number(1, 7)) +
               field(3, field(2, field(1, "GET") + field(5, field(1, field(2, "Host") + field(3, field(5, "a")) + extra)))) +
               extra;
    }
}

} // namespace

Outcome compare(Kind kind, std::string_view bytes, qsizetype max_chars)
{
    Outcome out;
    // ParseFromArray takes its length as an int, so longer input cannot be compared. The untouched
    // Outcome counts as agreement.
    if (bytes.size() > std::size_t(INT_MAX))
        return out;
    auto parsed = make(kind);
    out.parsed = parsed->ParseFromArray(bytes.data(), int(bytes.size()));
    auto walked = make(kind);
    out.walked = orrery::data::parseKnownFields(*walked, bytes);
    // If only one side accepts, both texts stay empty and same() fails on the verdicts alone.
    if (out.parsed && out.walked) {
        parsed->DiscardUnknownFields();
        out.parsed_message = parsed->SerializeAsString();
        // The text is taken before holdsUnknown() strips the message; otherwise a leftover unknown
        // field would not show in it.
        out.walked_message = walked->SerializeAsString();
        if (holdsUnknown(*walked))
            out.cutter_agrees = false;
    }

    const orrery::data::WireShape& shape = shapeOf(kind);
    WireCutter cutter(max_chars);
    std::string copy;
    const WireCutter::Result result = cutter.cut(bytes, shape, copy);
    if (result == WireCutter::Result::Malformed) {
        // The cutter may call malformed only what the parse refuses too. The reverse is allowed:
        // bytes that the parse refuses may pass the cutter, and the checks below then still run.
        if (out.parsed)
            out.cutter_agrees = false;
        return out;
    }
    // One walk: the cutter's charge is memoryCost's, and within the bound it is at least what the
    // parse's message costs (as much, but for a field given twice, which the parse keeps once).
    if (cutter.cost() != orrery::data::memoryCost(bytes, shape, max_chars))
        out.cutter_agrees = false;
    // The walk's message is used only if the walk accepted the bytes, since a refused one may be
    // partly filled.
    if (out.walked && cutter.received() <= max_chars &&
        orrery::data::memoryCost(walked->SerializeAsString(), shape, max_chars) > cutter.cost())
        out.cutter_agrees = false;
    // This goes through the static parse, which does its own cutting, so it needs a fresh message
    // and does not use `copy`.
    auto cut = make(kind);
    const bool cut_parsed = WireCutter::parse(*cut, bytes, shape, max_chars);
    // Unknown fields inside the start and end data may still be in the cut message but not in the
    // walked one. Both lose that data here, before the comparisons below, which would otherwise
    // report a difference. PhpWhole keeps it, as its shape covers that data.
    if (kind == Kind::PhpNotification) {
        // Its start and end data are the bounded decoder's, kept by the cutter as they came.
        decodedApart(*cut);
        decodedApart(*walked);
    }
    // Only when nothing was cut must the verdict and the bytes equal the walk's. A shortened
    // message rightly differs, and is checked just for unknown fields.
    if (result == WireCutter::Result::Whole &&
        (cut_parsed != out.walked || (cut_parsed && cut->SerializeAsString() != walked->SerializeAsString())))
        out.cutter_agrees = false;
    if (cut_parsed && holdsUnknown(*cut))
        out.cutter_agrees = false;
    return out;
}

Outcome compare(std::string_view input)
{
    // Without a first byte there is no kind to pick, and the default Outcome counts as agreement.
    if (input.empty())
        return {};
    // char may be signed; without the cast, a byte from 0x80 up could give a negative remainder
    // and no valid kind.
    const int pick = uint8_t(input.front());
    const Kind kind = Kind(pick % k_kinds);
    // Byte 29 gives kind 29 % 12 = 5, LegacySuperglobals, and bound index 29 / 12 = 2, which is
    // 100. Byte 40 gives kind 4 and index 3, which wraps to 0, Unbounded, so every byte value is
    // usable.
    const qsizetype bound = k_bounds[std::size_t(pick / k_kinds) % std::size(k_bounds)];
    return compare(kind, input.substr(1), bound);
}

std::vector<std::string> seeds()
{
    std::vector<std::string> out;
    for (int kind = 0; kind < k_kinds; ++kind) {
        for (std::size_t bound = 0; bound < std::size(k_bounds); ++bound) {
            // The inverse of the split in compare(input): kind 5 with bound index 2 gives 5 + 12 *
            // 2 = 29. The largest value is 11 + 24 = 35, which fits a char of either sign.
            const char pick = char(kind + k_kinds * int(bound));
            // Two seeds for each pair, one with known fields only and one with unknown fields
            // added: 12 kinds and 3 bounds make 72.
            out.push_back(pick + messageSeed(Kind(kind), {}));
            out.push_back(pick + messageSeed(Kind(kind), unknowns()));
        }
    }
    return out;
}

} // namespace walkcheck
