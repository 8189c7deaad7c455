// Node bytes parsed without the fields their message does not know, and the memory that the
// records of a node message cost. Protobuf keeps each unknown field as an object, so that one
// group of millions of empty fields became millions of objects whatever the data bound; and the
// storage bounds charged a message its bytes, a fraction of what its records hold.

#include "data/known_fields.h"
#include "data/memory_cost.h"
#include "data/node_message_shapes.h"
#include "data/php_bounded_decoder.h"
#include "data/wire_cutter.h"
#include "known_fields_check.h"
#include "ox_data_bound.h"
#include "ox_legacy_message.h"

#include "orrery/kite.pb.h"
#include "vorn/kite.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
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
    EXPECT_GE(orrery::data::memoryCost(request), 1000 * MemoryCost::Entry);
}
