// Node bytes parsed without the fields their message does not know, and the memory that the
// records of a node message cost. Protobuf keeps each unknown field as an object, so that one
// group of millions of empty fields became millions of objects whatever the data bound; and the
// storage bounds charged a message its bytes, a fraction of what its records hold.

#include "data/known_fields.h"
#include "data/memory_cost.h"
#include "data/node_message_shapes.h"
#include "data/php_bounded_decoder.h"
#include "data/php_cut_budget.h"
#include "data/wire_cutter.h"
#include "known_fields_check.h"
#include "ox_data_bound.h"
#include "ox_legacy_message.h"

#include "orrery/kite.pb.h"
#include "orrery/monitor.pb.h"
#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"

#include <google/protobuf/descriptor.pb.h>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace std::string_literals;
using walkcheck::Kind;
namespace shapes = orrery::data::shapes;
namespace php = orrery::data::php;

namespace {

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

std::string key(uint32_t number, int type)
{
    return varint((uint64_t(number) << 3) | uint32_t(type));
}

std::string field(uint32_t number, const std::string& bytes)
{
    return key(number, 2) + varint(bytes.size()) + bytes;
}

std::string group(uint32_t number, const std::string& inner)
{
    return key(number, 3) + inner + key(number, 4);
}

// A group of `n` empty fields: `7b` + `0a 00`... + `7c`.
std::string emptyFieldsGroup(std::size_t n)
{
    std::string g = key(15, 3);
    g.reserve(2 * n + 2);
    for (std::size_t i = 0; i < n; ++i)
        g += "\x0a\x00"s;
    return g + key(15, 4);
}

// Heap bytes in use, mapped blocks included.
std::size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

Orrery::Message legacyFrame(Orrery::MessageType type, const std::string& payload)
{
    Orrery::Message frame(type, 4 + payload.size());
    const int32_t id = 7;
    std::memcpy(frame.data() + Orrery::Message::HeaderSize, &id, 4);
    std::memcpy(frame.data() + Orrery::Message::HeaderSize + 4, payload.data(), payload.size());
    return frame;
}

const std::string k_function = field(1, field(1, "strlen") + field(2, "/srv/a.php"));

} // namespace

// Hand-made cases: the walk accepts what the parse accepts, and its message is the parse's without
// the unknown fields, at any depth and of every wire type.
TEST(KnownFields, AsTheParseWithoutTheUnknownFields)
{
    const google::protobuf::LogSilencer quiet;
    const std::string nested100 = [] {
        std::string g;
        for (int i = 0; i < 100; ++i)
            g = group(20, g);
        return g;
    }();
    struct Case {
        const char* name;
        Kind kind;
        std::string bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"known fields only", Kind::LegacyFunctions, k_function + k_function, true},
        {"an unknown number, fixed values, bytes", Kind::LegacyFunctions,
         k_function + key(99, 0) + "\x05"s + key(98, 1) + std::string(8, 'x') + key(97, 5) + "abcd"s + field(96, "x"), true},
        {"an unknown group holding a group", Kind::LegacyFunctions,
         group(15, group(16, field(1, "") + key(2, 0) + "\x01"s) + field(1, "")) + k_function, true},
        {"unknown fields inside an entry", Kind::LegacyFunctions,
         field(1, field(1, "strlen") + group(30, field(1, "")) + key(31, 0) + "\x01"s), true},
        {"a known number as the wrong wire type", Kind::LegacyFunctions, key(1, 0) + "\x05"s + k_function, true},
        {"a known text as a group", Kind::LegacyStorage, group(2, field(1, "x")) + field(2, "ns"), true},
        {"unknown fields in a version-3 array", Kind::PhpNotification,
         field(3, field(2, field(5, field(1, field(2, "Host") + group(9, "") + field(3, field(5, "a")))))), true},
        {"groups 100 deep", Kind::LegacyFunctions, nested100, true},
        {"groups 101 deep", Kind::LegacyFunctions, group(20, nested100), false},
        {"a group without its end", Kind::LegacyFunctions, key(15, 3) + field(1, ""), false},
        {"a group ended by another", Kind::LegacyFunctions, key(15, 3) + key(16, 4), false},
        {"a cut varint after an unknown group", Kind::LegacyFunctions, group(15, "") + key(99, 0) + "\x80"s, false},
        {"a cut entry after an unknown field", Kind::LegacyFunctions, key(99, 0) + "\x01"s + field(1, "x").substr(0, 3),
         false},
        {"a text that is not UTF-8 beside an unknown field", Kind::MonitorNotification,
         field(1, "\xFF") + key(99, 0) + "\x01"s, false},
    };
    for (const Case& c : cases) {
        for (const qsizetype bound : {Orrery::DataBound::Unbounded, qsizetype(0), qsizetype(100)}) {
            SCOPED_TRACE(std::string(c.name) + ", bound " + std::to_string(bound));
            const auto out = walkcheck::compare(c.kind, c.bytes, bound);
            EXPECT_EQ(out.parsed, c.accepted);
            EXPECT_EQ(out.walked, out.parsed);
            EXPECT_EQ(out.walked_message, out.parsed_message);
            EXPECT_TRUE(out.cutter_agrees);
        }
    }
}

// The fuzz target's check, run briefly here: its seeds and a few thousand changes of them.
TEST(KnownFields, ChangedMessagesAsTheParse)
{
    const google::protobuf::LogSilencer quiet;
    std::mt19937 random(20261217);
    int accepted = 0, refused = 0;
    for (const std::string& seed : walkcheck::seeds()) {
        for (int i = 0; i < 300; ++i) {
            const std::string input = i == 0 ? seed : walkcheck::mutated(seed, random);
            const auto out = walkcheck::compare(input);
            ASSERT_TRUE(out.same()) << testing::PrintToString(input);
            ++(out.parsed ? accepted : refused);
        }
    }
    // Both verdicts are exercised.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
}

// One frame of an unknown group of empty fields: the parse keeps none of them, by either path.
TEST(KnownFields, AnUnknownGroupOfEmptyFieldsIsNotKept)
{
    const std::string bytes = emptyFieldsGroup(2'000'000) + k_function;
    vorn::protobuf::Kite::Functions cut;
    ASSERT_TRUE(orrery::data::WireCutter::parse(cut, bytes, shapes::legacyFunctions(), Orrery::DataBound::chars(16)));
    EXPECT_EQ(cut.function_size(), 1);
    EXPECT_LT(cut.SpaceUsedLong(), 4096u);

    // A variable of legacy superglobals, within the bound, parsed by the bounded decoder.
    const std::string variable = field(1, "X") + field(2, key(1, 0) + "\x03"s + field(3, "v")) + emptyFieldsGroup(2'000'000);
    const std::string payload = field(1, field(1, "_SERVER") + field(2, variable));
    const std::size_t before = heapInUse();
    const auto sg = php::BoundedDecoder(Orrery::DataBound::chars(16)).superglobals(payload, php::RequestId(7),
                                                                                      php::Superglobals::init_t{});
    ASSERT_TRUE(sg.has_value());
    EXPECT_LT(heapInUse() - before, std::size_t(1) << 20);
}

// A frame of one-byte headers is charged what its record holds, many times its bytes, and no more
// than a few times that; the data bound caps the charge as it caps the record.
TEST(MemoryCost, ChargesWhatTheRecordsHold)
{
    std::string payload;
    for (int i = 0; i < 20'000; ++i)
        payload += field(1, "a");
    const Orrery::Message frame = legacyFrame(Orrery::MessageType::KITE_REQUEST_HEADERS, payload);
    const qint64 cost = orrery::data::memoryCost(frame, Orrery::DataBound::chars(16));

    const std::size_t before = heapInUse();
    auto headers = php::BoundedDecoder(Orrery::DataBound::chars(16)).requestHeaders(payload, php::RequestId(7));
    ASSERT_TRUE(headers.has_value());
    const qint64 held = qint64(heapInUse() - before);
    EXPECT_GT(held, 20 * qint64(frame.size()));
    EXPECT_GE(cost, held);
    EXPECT_LE(cost, 3 * held);

    // Under a bound of 64 KiB: some 1000 entries of 65 characters are kept.
    using orrery::data::MemoryCost;
    const qint64 bounded = orrery::data::memoryCost(frame, 64 << 10);
    EXPECT_LE(bounded, 1100 * (MemoryCost::Entry + MemoryCost::text(1)));
    EXPECT_GE(bounded, 1000 * (MemoryCost::Entry + MemoryCost::text(1)));
}

// Texts count as the records hold them (UTF-16), cut to the bound; parsed messages count the same
// way, and fields that the parse leaves out count nothing.
TEST(MemoryCost, TextsEntriesAndUnknownFields)
{
    using orrery::data::MemoryCost;
    const std::string body(1 << 20, 'x');
    const std::string payload = field(1, "text/plain") + field(2, body);
    const qint64 whole = orrery::data::memoryCost(legacyFrame(Orrery::MessageType::KITE_RESPONSE_BODY, payload), Orrery::DataBound::chars(16));
    EXPECT_GE(whole, 2 * qint64(body.size()));
    EXPECT_LT(whole, 2 * qint64(body.size()) + 4096);
    const qint64 cut = orrery::data::memoryCost(legacyFrame(Orrery::MessageType::KITE_RESPONSE_BODY, payload), 1000);
    EXPECT_LT(cut, 4096);

    const qint64 plain = orrery::data::memoryCost(k_function, shapes::legacyFunctions(), Orrery::DataBound::chars(16));
    EXPECT_EQ(orrery::data::memoryCost(k_function + emptyFieldsGroup(1000), shapes::legacyFunctions(), Orrery::DataBound::chars(16)),
              plain);

    orrery::rpc::kite::v1::NotifyRequest request;
    for (int i = 0; i < 1000; ++i)
        request.mutable_functions()->add_function()->set_name("f");
    EXPECT_GE(orrery::data::memoryCost(request.SerializeAsString(), shapes::kiteNotification(), Orrery::DataBound::chars(16)),
              1000 * MemoryCost::Entry);
}

// The cutter, the charge and the parse without unknown fields read a message through one walk with
// one shape, taken from its descriptor: whatever unknown fields a message holds, of every wire type
// and at every depth, its charge, its count against the bound and its parse are those of the message
// without them, within the bound and past it; and within the bound the charge is that of the message
// the parse gives.
TEST(OneWalk, CutterChargeAndKnownFieldParseAgree)
{
    using Message = google::protobuf::Message;
    const std::string vval = field(3, "v");
    struct Frame {
        const char* name;
        const orrery::data::WireShape& shape;
        std::function<std::unique_ptr<Message>()> make;
        // The frame with `x` (unknown fields) in each of its messages.
        std::function<std::string(const std::string& x)> build;
    };
    auto make = [](auto* prototype) {
        return [prototype] { return std::unique_ptr<Message>(prototype->New()); };
    };
    const Frame frames[] = {
        {"legacy body", shapes::legacyBody(), make(&vorn::protobuf::Kite::ResponseBody::default_instance()),
         [](const std::string& x) { return field(1, "text/plain") + x + field(2, "0123456789"); }},
        {"legacy headers", shapes::legacyHeaders(), make(&vorn::protobuf::Kite::RequestHeaders::default_instance()),
         [](const std::string& x) { return field(1, "Host: a") + x + field(1, "Accept: */*") + field(1, ""); }},
        {"legacy superglobals", shapes::legacySuperglobals(), make(&vorn::protobuf::Kite::Superglobals::default_instance()),
         [&](const std::string& x) {
             const std::string variable = field(1, "id") + field(2, vval + x) + x + field(3, field(6, "{}") + x);
             return field(1, field(1, "_GET") + x + field(2, variable) + field(2, variable)) + x + field(1, field(1, "_POST"));
         }},
        {"legacy error with frames and arguments", shapes::legacyError(), make(&vorn::protobuf::Kite::Error::default_instance()),
         [&](const std::string& x) {
             const std::string args = field(1, field(1, "k") + field(3, vval + x) + x) + x;
             const std::string frame = field(1, "f") + x + field(2, "/srv/a.php") + field(3, args);
             return field(4, "message") + field(5, key(1, 0) + "\x05"s + x) + field(6, field(1, frame) + field(1, frame) + x) + x;
         }},
        {"legacy monitoring event", shapes::legacyMonitorEvent(), make(&vorn::protobuf::Monitor::Event::default_instance()),
         [&](const std::string& x) {
             return field(1, "slow") + x + field(5, field(1, "f") + field(3, field(1, field(1, "k") + field(3, vval) + x))) +
                    field(10, field(1, "f") + x);
         }},
        {"version-3 PHP start", shapes::phpNotification(), make(&orrery::rpc::php::v1::NotifyRequest::default_instance()),
         [](const std::string& x) {
             const std::string headers = field(1, field(2, "Host") + field(3, field(5, "a") + x) + x) + field(1, field(2, "X"));
             return field(1, key(1, 0) + "\x07"s + x) + x +
                    field(3, field(2, field(1, "GET") + field(5, headers) + x) + field(3, field(1, field(2, "_GET") + x)));
         }},
        {"version-3 functions", shapes::kiteNotification(), make(&orrery::rpc::kite::v1::NotifyRequest::default_instance()),
         [](const std::string& x) {
             return field(1, key(1, 0) + "\x07"s) + field(3, field(1, field(1, "strlen") + x + field(3, x)) + field(1, field(1, "md5"))) + x;
         }},
        {"version-3 monitoring event", shapes::monitorNotification(), make(&orrery::rpc::monitor::v1::NotifyRequest::default_instance()),
         [](const std::string& x) {
             return field(1, "event") + x + field(10, field(1, "type") + field(2, "text") + field(3, field(6, field(1, field(2, "k") + x))) + x);
         }},
    };
    // Unknown fields of every wire type: a number, fixed values, bytes, a group holding a group, and
    // a known number with the wire type of none of the message's fields.
    const std::string unknowns[] = {
        "",
        key(50, 0) + varint(300),
        key(51, 1) + std::string(8, 'x') + key(52, 5) + "abcd"s,
        field(53, std::string(1000, 'u')),
        group(54, group(55, field(1, "x") + key(2, 0) + "\x01"s)),
        key(1, 5) + "abcd"s,
    };
    for (const Frame& f : frames) {
        const std::string base = f.build("");
        for (const qsizetype bound : {Orrery::DataBound::Unbounded, qsizetype(4 * php::CutBudget::EntryChars)}) {
            orrery::data::WireCutter plain(bound);
            std::string plain_copy;
            const auto plain_result = plain.cut(base, f.shape, plain_copy);
            ASSERT_NE(plain_result, orrery::data::WireCutter::Result::Malformed) << f.name;
            auto expected = f.make();
            ASSERT_TRUE(orrery::data::WireCutter::parseAs(*expected, plain_result, base, plain_copy)) << f.name;
            for (const std::string& x : unknowns) {
                SCOPED_TRACE(std::string(f.name) + ", bound " + std::to_string(bound) + ", unknown " +
                             testing::PrintToString(x.substr(0, 12)));
                const std::string bytes = f.build(x);
                orrery::data::WireCutter cutter(bound);
                std::string copy;
                const auto result = cutter.cut(bytes, f.shape, copy);
                ASSERT_NE(result, orrery::data::WireCutter::Result::Malformed);
                // The charge: the cutter's is memoryCost's, and the unknown fields add nothing.
                EXPECT_EQ(cutter.cost(), orrery::data::memoryCost(bytes, f.shape, bound));
                EXPECT_EQ(cutter.cost(), plain.cost());
                EXPECT_EQ(cutter.received(), plain.received());
                EXPECT_EQ(cutter.kept(), plain.kept());
                // The cut's parse is the one without them, and holds none.
                auto cut = f.make();
                ASSERT_TRUE(orrery::data::WireCutter::parseAs(*cut, result, bytes, copy));
                EXPECT_EQ(cut->SerializeAsString(), expected->SerializeAsString());
                const std::string kept = cut->SerializeAsString();
                cut->DiscardUnknownFields();
                EXPECT_EQ(cut->SerializeAsString(), kept);
                if (bound != Orrery::DataBound::Unbounded)
                    continue;
                // Within the bound: the parse without unknown fields is the same message, and the
                // charge is that of the message it gives.
                auto walked = f.make();
                ASSERT_TRUE(orrery::data::parseKnownFields(*walked, bytes));
                EXPECT_EQ(walked->SerializeAsString(), expected->SerializeAsString());
                EXPECT_EQ(orrery::data::memoryCost(walked->SerializeAsString(), f.shape, bound), cutter.cost());
            }
        }
    }
}

// A small body with a large field the message does not know is charged what its known fields hold.
TEST(OneWalk, AnUnknownFieldCostsNothing)
{
    using orrery::data::MemoryCost;
    const std::string body = field(2, "0123456789");
    const std::string payload = body + field(9, std::string(1 << 20, 'u'));
    const qint64 cost = orrery::data::memoryCost(legacyFrame(Orrery::MessageType::KITE_RESPONSE_BODY, payload),
                                                 Orrery::DataBound::chars(16));
    // The record with room for the marker of a cut, and its text of 10 bytes.
    EXPECT_EQ(cost, MemoryCost::Entry + MemoryCost::text(php::CutBudget::EntryChars) + MemoryCost::text(10));
    EXPECT_EQ(cost, 372);
    EXPECT_EQ(orrery::data::memoryCost(legacyFrame(Orrery::MessageType::KITE_RAW_POST_DATA, payload), Orrery::DataBound::chars(16)),
              cost);
}

// A repeated number costs its slot, packed or not, in the charge as in the message the parse gives.
TEST(OneWalk, RepeatedNumbersCostTheSamePackedOrNot)
{
    using orrery::data::MemoryCost;
    // google.protobuf.SourceCodeInfo.Location: repeated int32 path = 1 [packed]; span = 2 [packed].
    const auto& shape = shapes::of(*google::protobuf::SourceCodeInfo::Location::descriptor());
    std::string unpacked, numbers;
    for (const uint64_t n : {1u, 300u, 70000u}) {
        unpacked += key(1, 0) + varint(n);
        numbers += varint(n);
    }
    const std::string packed = field(1, numbers);
    const qint64 bound = Orrery::DataBound::chars(16);
    const qint64 empty = orrery::data::memoryCost("", shape, bound);
    EXPECT_EQ(orrery::data::memoryCost(unpacked, shape, bound), empty + 3 * MemoryCost::Slot);
    EXPECT_EQ(orrery::data::memoryCost(packed, shape, bound), empty + 3 * MemoryCost::Slot);
    for (const std::string& bytes : {unpacked, packed}) {
        google::protobuf::SourceCodeInfo::Location parsed;
        ASSERT_TRUE(orrery::data::parseKnownFields(parsed, bytes));
        EXPECT_EQ(parsed.path_size(), 3);
        orrery::data::WireCutter cutter(bound);
        std::string copy;
        EXPECT_EQ(cutter.cut(bytes, shape, copy), orrery::data::WireCutter::Result::Whole);
        EXPECT_EQ(cutter.cost(), empty + 3 * MemoryCost::Slot);
        EXPECT_EQ(orrery::data::memoryCost(parsed.SerializeAsString(), shape, bound), cutter.cost());
    }
}
