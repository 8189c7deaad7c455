// Request data decoded from a message's bytes under the data bound: the records are what a parse of
// the whole message gives (protobuf merges a message field that comes more than once, a one-of
// keeps its last member, a text its last value), and bytes that the parse refuses are refused.

#include "bounded_decoder_check.h"
#include "data/php_bounded_decoder.h"
#include "data/records.h"

#include "orrery/php.pb.h"
#include "record_text.h"
#include "vorn/kite.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace orrery::data::php;
using recordtext::text;
namespace v1 = orrery::rpc::php::v1;

namespace {

std::string varint(uint64_t v)
{
    std::string out;
    for (; v >= 0x80; v >>= 7)
        out.push_back(char(uint8_t(v) | 0x80));
    out.push_back(char(v));
    return out;
}

// A length-delimited field, and a varint one.
std::string field(uint32_t number, std::string_view value)
{
    return varint(uint64_t(number) << 3 | 2) + varint(value.size()) + std::string(value);
}
std::string number(uint32_t number, uint64_t value)
{
    return varint(uint64_t(number) << 3) + varint(value);
}

// Wire forms of the version-3 messages: an element of a key and values (each a VVal's bytes).
std::string element(std::string_view key, std::initializer_list<std::string> values = {})
{
    std::string out = field(2, key);
    for (const std::string& value : values)
        out += field(3, value);
    return field(1, out);
}
std::string text_value(std::string_view text)
{
    return field(5, text);
}
std::string array_value(std::string_view elements)
{
    return field(6, elements);
}
// A notification's events: a start of a request part and superglobals, an end of a response part.
std::string rinit(std::string_view request, std::string_view superglobals = {})
{
    return field(3, field(2, request) + (superglobals.empty() ? std::string() : field(3, superglobals)));
}
std::string rshutdown(std::string_view response)
{
    return field(4, field(2, response));
}
const std::string k_id = field(1, number(1, 7));
// Fields that none of these messages has: a varint, bytes and a group.
const std::string k_unknown = number(99, 5) + field(98, "x") + varint(97 << 3 | 3) + number(1, 1) + varint(97 << 3 | 4);

// A value of `arrays` arrays nested in one another around a text, and `deep` groups nested in one
// another (of a field that none of these messages has).
std::string nested_arrays(int arrays)
{
    std::string value = text_value("x");
    for (int i = 0; i < arrays; ++i)
        value = array_value(element("k", {value}));
    return value;
}
std::string groups(int deep)
{
    std::string out;
    for (int i = 0; i < deep; ++i)
        out = varint(97 << 3 | 3) + out + varint(97 << 3 | 4);
    return out;
}
// A legacy superglobal "_SERVER" of one variable, given as its fields.
std::string legacy_variable(std::string_view fields)
{
    return field(1, field(1, "_SERVER") + field(2, fields));
}

// The records of a notification as its parse gives them, as text; a part that is absent is "-".
struct Parts {
    std::string request_headers, post_data, superglobals, response_headers, response_body, superglobals_changed;
    bool operator==(const Parts&) const = default;
};

template <class Record> std::string part(const std::optional<Record>& record)
{
    return record ? text(*record) : "-";
}

Parts parsed(const std::string& bytes)
{
    v1::NotifyRequest m;
    EXPECT_TRUE(m.ParseFromString(bytes));
    const bool start = m.has_rinit() && m.rinit().has_request();
    const bool end = m.has_rshutdown() && m.rshutdown().has_response();
    return {start && m.rinit().request().has_headers() ? text(RequestHeaders(m)) : "-",
            start && m.rinit().request().has_post_data() ? text(PostData(m)) : "-",
            m.has_rinit() && m.rinit().has_superglobals() ? text(Superglobals(m, Superglobals::init_t{})) : "-",
            end && m.rshutdown().response().has_headers() ? text(ResponseHeaders(m)) : "-",
            end && m.rshutdown().response().has_body() ? text(ResponseBody(m)) : "-",
            m.has_rshutdown() && m.rshutdown().has_superglobals() ? text(Superglobals(m, Superglobals::change_t{})) : "-"};
}

Parts decoded(const std::string& bytes)
{
    const auto n = BoundedDecoder().notification(bytes);
    EXPECT_TRUE(n);
    if (!n)
        return {};
    return {part(n->request_headers), part(n->post_data), part(n->superglobals),
            part(n->response_headers), part(n->response_body), part(n->superglobals_changed)};
}

} // namespace

TEST(BoundedDecoder, ANotificationDecodesAsItsWholeParse)
{
    const std::string a = element("A", {text_value("1")});
    const std::string b = element("B", {text_value("2")});
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"headers in two starts", k_id + rinit(field(5, a)) + rinit(field(5, b))},
        {"headers twice in one request", k_id + rinit(field(5, a) + field(5, b))},
        {"a start, an end, a start again: the last start alone",
         k_id + rinit(field(5, a), element("_GET", {array_value(a)})) + rshutdown(field(1, a)) + rinit(field(5, b))},
        {"a start then an end", k_id + rinit(field(5, a)) + rshutdown(field(1, b) + field(2, field(2, "body")))},
        {"a value given twice: the later text",
         k_id + rinit(field(5, element("A", {text_value("first"), text_value("second")})))},
        {"a value's kinds in turn", k_id + rinit(field(5, element("A", {array_value(a), text_value("t"), number(3, 5)})))},
        {"a superglobal's array, a text, an array: the last array",
         k_id + rinit({}, element("_GET", {array_value(a), text_value("t"), array_value(b)}))},
        {"a superglobal's array in two values", k_id + rinit({}, element("_GET", {array_value(a), array_value(b)}))},
        {"posted data twice: the last text, the type kept",
         k_id + rinit(field(6, field(1, "text/plain") + field(2, "first")) + field(6, field(2, "second")))},
        {"a response body twice", k_id + rshutdown(field(2, field(2, "first")) + field(2, field(1, "t") + field(2, "last")))},
        {"unknown fields everywhere",
         k_id + k_unknown +
             rinit(field(5, a + k_unknown + field(1, field(2, "C") + k_unknown + field(3, k_unknown + text_value("3")))) + k_unknown,
                   element("_GET", {array_value(b + k_unknown)}) + k_unknown)},
        {"an integer key, then a text key", k_id + rinit(field(5, field(1, number(1, 4) + field(2, "K") + field(3, text_value("v")))))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decoded(c.bytes), parsed(c.bytes)) << c.name;
}

TEST(BoundedDecoder, LegacyPayloadsDecodeAsTheirWholeParse)
{
    const RequestId id(3);
    // Header lines among unknown fields.
    const std::string lines = field(1, "A: 1") + k_unknown + field(1, "B");
    vorn::protobuf::Kite::RequestHeaders headers;
    ASSERT_TRUE(headers.ParseFromString(lines));
    EXPECT_EQ(text(*BoundedDecoder().requestHeaders(lines, id)), text(RequestHeaders(headers, id)));

    // A variable whose name and value come twice (the value merged: its type from the first, its
    // text from the second) and one with an old value.
    const std::string variables = field(
        1, field(1, "_SERVER") + k_unknown +
               field(2, field(1, "x") + field(1, "NAME") + field(2, number(1, 3) + field(3, "a")) + field(2, field(3, "b"))) +
               field(2, field(1, "OLD") + field(2, number(1, 3) + field(3, "new")) + field(3, number(1, 3) + field(3, "old"))));
    vorn::protobuf::Kite::Superglobals superglobals;
    ASSERT_TRUE(superglobals.ParseFromString(variables));
    for (const qsizetype bound : {qsizetype(10000), qsizetype(70), qsizetype(140)}) {
        SCOPED_TRACE(bound);
        const BoundedDecoder decoder(bound);
        EXPECT_EQ(text(*decoder.superglobals(variables, id, Superglobals::init_t{})),
                  text(Superglobals(superglobals, id, Superglobals::init_t{}, bound)));
        EXPECT_EQ(text(*decoder.superglobals(variables, id, Superglobals::change_t{})),
                  text(Superglobals(superglobals, id, Superglobals::change_t{}, bound)));
    }
}

TEST(BoundedDecoder, BytesThatTheParseRefusesAreRefused)
{
    const std::string deep = [] {
        std::string value = text_value("x");
        for (int i = 0; i < 120; ++i)
            value = array_value(element("k", {value}));
        return value;
    }();
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"a cut varint", "\x0A\x80"},
        {"a length past the end", "\x0A\x05" "ab"},
        {"field number 0", std::string("\x02\x00", 2)},
        {"an end of group without its start", "\x0C"},
        {"wire type 6", "\x0E"},
        {"a group without its end", "\x0B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        v1::NotifyRequest m;
        vorn::protobuf::Kite::Superglobals legacy;
        EXPECT_FALSE(m.ParseFromString(k_id + c.bytes));
        EXPECT_FALSE(legacy.ParseFromString(c.bytes));
        EXPECT_FALSE(BoundedDecoder().notification(k_id + c.bytes));
        EXPECT_FALSE(BoundedDecoder().requestHeaders(c.bytes, RequestId(1)));
        EXPECT_FALSE(BoundedDecoder().superglobals(c.bytes, RequestId(1), Superglobals::init_t{}));
        EXPECT_FALSE(BoundedDecoder().serverVariables(c.bytes, RequestId(1)));
        EXPECT_FALSE(BoundedDecoder().postData(c.bytes, RequestId(1)));
    }
    // Inside the parts taken apart from the message, and texts that a proto3 string refuses.
    const Case parts[] = {
        {"an element cut short", rinit(field(5, field(1, "\x12\x05" "a")))},
        {"a superglobal's entry cut short", rinit({}, element("_GET", {array_value("\x0A\x09")}))},
        {"posted data that is not UTF-8", rinit(field(6, field(2, "\xFF")))},
        {"a body that is not UTF-8", rshutdown(field(2, field(2, "\xC3")))},
        {"values nested past the parse's limit", rinit(field(5, element("A", {deep})))},
    };
    for (const Case& c : parts) {
        SCOPED_TRACE(c.name);
        v1::NotifyRequest m;
        EXPECT_FALSE(m.ParseFromString(k_id + c.bytes));
        EXPECT_FALSE(BoundedDecoder().notification(k_id + c.bytes));
    }
}

// Whatever protobuf's parse accepts the decoder accepts and the other way round, under any bound;
// where both accept, the records are the same. Depths count from the message, as the parse does: a
// request's headers stand three deep (notification, start, request, array), its superglobals two,
// a legacy variable two.
TEST(BoundedDecoder, AcceptsExactlyWhatTheParseAccepts)
{
    // The parse logs every string that is not UTF-8.
    const google::protobuf::LogSilencer quiet;
    using boundedcheck::Kind;
    using namespace std::string_literals;
    const std::string a = element("A", {text_value("1")});
    const std::string b = element("B", {text_value("2")});
    const std::string cut_element = "\x0A\x05" "ab";
    const std::string legacy_value = field(2, number(1, 3) + field(3, "v"));
    struct Case {
        const char* name;
        Kind kind;
        std::string bytes;
        bool accepted;
    };
    const Case cases[] = {
        // Nesting of messages and groups, counted across the whole message.
        {"a superglobal nesting 32 arrays", Kind::Notification, k_id + rinit({}, element("_GET", {nested_arrays(32)})), true},
        {"a superglobal nesting 33 arrays", Kind::Notification, k_id + rinit({}, element("_GET", {nested_arrays(33)})), false},
        {"a header nesting 31 arrays", Kind::Notification, k_id + rinit(field(5, element("A", {nested_arrays(31)}))), true},
        {"a header nesting 32 arrays", Kind::Notification, k_id + rinit(field(5, element("A", {nested_arrays(32)}))), false},
        {"groups 96 deep in a header", Kind::Notification, k_id + rinit(field(5, field(1, field(2, "A") + groups(96)))), true},
        {"groups 97 deep in a header", Kind::Notification, k_id + rinit(field(5, field(1, field(2, "A") + groups(97)))), false},
        {"groups 98 deep in a legacy variable", Kind::Superglobals, legacy_variable(field(1, "X") + groups(98)), true},
        {"groups 99 deep in a legacy variable", Kind::Superglobals, legacy_variable(field(1, "X") + groups(99)), false},
        {"groups 100 deep in the message", Kind::RequestHeaders, field(1, "A") + groups(100), true},
        {"groups 101 deep in the message", Kind::RequestHeaders, field(1, "A") + groups(101), false},
        // An array given in several occurrences: each must parse on its own.
        {"an element across two starts", Kind::Notification, k_id + rinit(field(5, a.substr(0, 3))) + rinit(field(5, a.substr(3))), false},
        {"an element across two header fields", Kind::Notification, k_id + rinit(field(5, a.substr(0, 3)) + field(5, a.substr(3))), false},
        {"an element across two superglobal fields", Kind::Notification,
         k_id + rinit({}, element("_GET", {array_value(a)}).substr(0, 4)) + rinit({}, element("_GET", {array_value(a)}).substr(4)), false},
        {"headers in two starts", Kind::Notification, k_id + rinit(field(5, a)) + rinit(field(5, b)), true},
        // What a later member of a one-of replaced was parsed before.
        {"a start with a cut header, then an end", Kind::Notification, k_id + rinit(field(5, cut_element)) + rshutdown(field(1, a)), false},
        {"a start with a cut superglobal, then an error", Kind::Notification,
         k_id + rinit({}, element("_GET", {array_value(cut_element)})) + field(5, ""), false},
        {"an end with cut headers, then a start", Kind::Notification, k_id + rshutdown(field(1, cut_element)) + rinit(field(5, a)), false},
        {"a start, an end, a start", Kind::Notification, k_id + rinit(field(5, a)) + rshutdown(field(1, b)) + rinit(field(5, b)), true},
        {"a superglobal's cut array replaced by a text and an array", Kind::Notification,
         k_id + rinit({}, element("_GET", {array_value(cut_element), text_value("t"), array_value(a)})), false},
        {"a superglobal's object replaced by an array", Kind::Notification,
         k_id + rinit({}, element("_GET", {field(7, field(1, "\xFF")), array_value(a)})), false},
        // Tags and lengths: at most five bytes, a tag's bits past 32 dropped.
        {"a tag of six bytes", Kind::RequestHeaders, field(1, "A") + "\x98\x80\x80\x80\x80\x00\x01"s, false},
        {"a tag of five bytes past 32 bits", Kind::RequestHeaders, field(1, "A") + "\x8A\x80\x80\x80\x10\x01" "B", true},
        {"a key's tag of five bytes past 32 bits", Kind::Notification,
         k_id + rinit(field(5, field(1, "\x92\x80\x80\x80\x70\x01K" + field(3, text_value("v"))))), true},
        {"a tag of ten bytes", Kind::Notification, k_id + rinit(field(5, field(1, "\x92\x80\x80\x80\x80\x80\x80\x80\x80\x00\x01K"s))), false},
        {"a length of six bytes", Kind::RequestHeaders, "\x0A\x81\x80\x80\x80\x80\x00" "A"s, false},
        {"a length of five bytes", Kind::RequestHeaders, "\x0A\x81\x80\x80\x80\x00" "A"s, true},
        {"a length of five bytes past 32 bits", Kind::RequestHeaders, "\x0A\x81\x80\x80\x80\x10" "A", false},
        {"a header's length of six bytes", Kind::Notification,
         k_id + rinit(field(5, field(1, "\x12\x81\x80\x80\x80\x80\x00K"s))), false},
        {"a varint of ten bytes", Kind::RequestHeaders, field(1, "A") + "\x18\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", true},
        {"a varint of eleven bytes", Kind::RequestHeaders, field(1, "A") + "\x18\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x81\x00"s, false},
        // Unknown fields are kept whatever they hold; known messages and proto3 strings are checked.
        {"server variables with a field 3", Kind::ServerVariables, legacy_variable(field(1, "X") + legacy_value + field(3, "\xFF")), true},
        {"superglobals with a cut old value", Kind::Superglobals, legacy_variable(field(1, "X") + legacy_value + field(3, "\xFF")), false},
        {"a legacy value with a cut time stamp", Kind::Superglobals, legacy_variable(field(1, "X") + field(2, field(7, "\x08"))), false},
        {"a value with a cut time stamp", Kind::Notification, k_id + rinit(field(5, element("A", {field(10, "\x08")}))), false},
        {"an object's class name that is not UTF-8", Kind::Notification,
         k_id + rinit({}, element("_GET", {field(7, field(1, "\xFF"))})), false},
        {"a resource's type name that is not UTF-8", Kind::Notification,
         k_id + rinit(field(5, element("A", {field(8, field(1, "\xC3"))}))), false},
    };
    for (const Case& c : cases) {
        for (const qsizetype bound : {Orrery::DataBound::Unbounded, qsizetype(0), qsizetype(100)}) {
            SCOPED_TRACE(std::string(c.name) + ", bound " + std::to_string(bound));
            const auto out = boundedcheck::compare(c.kind, c.bytes, bound);
            EXPECT_EQ(out.parsed, c.accepted);
            EXPECT_EQ(out.decoded, out.parsed);
            EXPECT_EQ(out.decoded_records, out.parsed_records);
        }
    }
}

// The fuzz target's check, run briefly here: its seeds and a few thousand changes of them.
TEST(BoundedDecoder, ChangedMessagesAsTheParse)
{
    const google::protobuf::LogSilencer quiet;
    std::mt19937 random(20261216);
    int accepted = 0, refused = 0;
    for (const std::string& seed : boundedcheck::seeds()) {
        for (int i = 0; i < 2000; ++i) {
            const std::string input = i == 0 ? seed : boundedcheck::mutated(seed, random);
            const auto out = boundedcheck::compare(input);
            ASSERT_EQ(out.decoded, out.parsed) << testing::PrintToString(input);
            ASSERT_EQ(out.decoded_records, out.parsed_records) << testing::PrintToString(input);
            ++(out.parsed ? accepted : refused);
        }
    }
    // Both verdicts are exercised.
    EXPECT_GT(accepted, 5000);
    EXPECT_GT(refused, 5000);
}
