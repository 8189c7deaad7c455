// Headers and superglobals decoded under the request-data bound: entries kept whole while they fit,
// the one that does not cut and marked, the later ones only counted; the same from every family.

#include "data/php_cut_budget.h"
#include "data/records.h"

#include "orrery/php.pb.h"
#include "record_text.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

using namespace orrery::data::php;
using recordtext::text;
namespace v1 = orrery::rpc::php::v1;

namespace {

constexpr qsizetype kWhole = 10000;
// What each header or variable counts besides its texts.
constexpr qsizetype E = CutBudget::EntryChars;

std::string marker(qsizetype at, qsizetype of)
{
    return "\n[Orrery: cut at " + std::to_string(at) + " of " + std::to_string(of) + " characters]";
}

// E + 15, E + 105, E + 9: 3 E + 129 in all.
const std::vector<std::pair<std::string, std::string>> kHeaders = {
    {"Host", "example.org"}, {"X-Big", std::string(100, 'b')}, {"Accept", "*/*"}};

std::string headersText(qsizetype bound)
{
    vorn::protobuf::Kite::RequestHeaders legacy;
    v1::NotifyRequest n;
    n.mutable_request_id()->set_value(5);
    for (const auto& [name, value] : kHeaders) {
        legacy.add_header(name + ": " + value);
        auto* e = n.mutable_rinit()->mutable_request()->mutable_headers()->add_element();
        e->set_str_key(name);
        e->mutable_value()->set_string_value(value);
    }
    const std::string fromLegacy = text(RequestHeaders(legacy, 5, bound));
    EXPECT_EQ(text(RequestHeaders(n, bound)), fromLegacy) << "bound " << bound;
    return fromLegacy;
}

} // namespace

TEST(BoundedRecords, HeadersAreKeptWholeThenOneIsCutAndMarkedThenTheRestCounted)
{
    struct Case {
        qsizetype bound;
        std::string expected;
    };
    const std::string host = "s\"Host\"=>s\"example.org\",";
    const std::string all = "reqh id 5 [" + host + "s\"X-Big\"=>s\"" + std::string(100, 'b') + "\",s\"Accept\"=>s\"*/*\",]";
    const qsizetype total = 3 * E + 129;
    const Case cases[] = {
        {kWhole, all},
        {total, all},
        // Host, then E and the name of X-Big: 48 of its value's bytes.
        {E + 15 + E + 5 + 48, "reqh id 5 [" + host + "s\"X-Big\"=>s\"" + std::string(48, 'b') + marker(2 * E + 68, total) + "\",]"},
        // No room left for a name: the value holds only the marker.
        {E + 15 + 30, "reqh id 5 [" + host + "s\"\"=>s\"" + marker(E + 45, total) + "\",]"},
        {10, "reqh id 5 [s\"\"=>s\"" + marker(10, total) + "\",]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(headersText(c.bound), c.expected) << "bound " << c.bound;

    // Unbounded by default, and a cut never splits a character: E + 3 + 5 leaves 2 of the 10 é.
    vorn::protobuf::Kite::ResponseHeaders m;
    std::string accents;
    for (int i = 0; i < 10; ++i)
        accents += "\xC3\xA9";
    m.add_header("X-U: " + accents);
    m.add_header("X-No-Separator");
    const qsizetype both = E + 23 + E + 14;
    EXPECT_EQ(text(ResponseHeaders(m, 6)), "resh id 6 [s\"X-U\"=>s\"" + accents + "\",s\"X-No-Separator\"=>undef,]");
    EXPECT_EQ(text(ResponseHeaders(m, 6, E + 8)),
              "resh id 6 [s\"X-U\"=>s\"\xC3\xA9\xC3\xA9" + marker(E + 7, both) + "\",]");
    // A line without a value that does not fit gets the marker as its value.
    EXPECT_EQ(text(ResponseHeaders(m, 6, E + 23 + E + 5)),
              "resh id 6 [s\"X-U\"=>s\"" + accents + "\",s\"X-No-\"=>s\"" + marker(E + 23 + E + 5, both) + "\",]");
}

namespace {

// _GET (E + 4): a => 1 (E + 1), b => 10 x (E + 11); _SERVER (E + 7): HTTP_X => 40 y (E + 46),
// N => 2 (E + 1); _COOKIE (E + 7): c => z (E + 2). 8 E + 79 in all.
struct Variable {
    std::string name;
    std::variant<int64_t, std::string> value;
};
const std::vector<std::pair<std::string, std::vector<Variable>>> kSuperglobals = {
    {"_GET", {{"a", int64_t(1)}, {"b", std::string(10, 'x')}}},
    {"_SERVER", {{"HTTP_X", std::string(40, 'y')}, {"N", int64_t(2)}}},
    {"_COOKIE", {{"c", std::string("z")}}},
};

template <class Legacy>
void setLegacy(Legacy& value, const Variable& v)
{
    if (const auto* n = std::get_if<int64_t>(&v.value)) {
        value.set_type(4);
        value.set_int_value(*n);
    } else {
        value.set_type(3);
        value.set_string_value(std::get<std::string>(v.value));
    }
}

// The same superglobals from the three families agree; the text of the version-3 record.
std::string superglobalsText(qsizetype bound)
{
    vorn::protobuf::Kite::Superglobals kite;
    vorn::protobuf::Monitor::Superglobals monitor;
    v1::NotifyRequest n;
    n.mutable_request_id()->set_value(2);
    for (const auto& [name, variables] : kSuperglobals) {
        auto* k = kite.add_entry();
        auto* m = monitor.add_entry();
        auto* e = n.mutable_rinit()->mutable_superglobals()->add_element();
        k->set_name(name);
        m->set_name(name);
        e->set_str_key(name);
        auto* array = e->mutable_value()->mutable_array_value();
        for (const Variable& v : variables) {
            auto* kv = k->add_variable();
            kv->set_name(v.name);
            setLegacy(*kv->mutable_value(), v);
            auto* mv = m->add_variable();
            mv->set_name(v.name);
            setLegacy(*mv->mutable_value(), v);
            auto* element = array->add_element();
            element->set_str_key(v.name);
            if (const auto* i = std::get_if<int64_t>(&v.value))
                element->mutable_value()->set_int_value(*i);
            else
                element->mutable_value()->set_string_value(std::get<std::string>(v.value));
        }
    }
    const std::string fromV1 = text(Superglobals(n, Superglobals::init_t{}, bound));
    EXPECT_EQ(text(Superglobals(kite, 2, Superglobals::init_t{}, bound)), fromV1) << "bound " << bound;
    EXPECT_EQ(text(Superglobals(monitor, 2, bound)), fromV1) << "bound " << bound;
    return fromV1;
}

} // namespace

TEST(BoundedRecords, SuperglobalsAreCutAtTheVariableThatDoesNotFit)
{
    struct Case {
        qsizetype bound;
        std::string expected;
    };
    const std::string get = "s\"_GET\"=>[s\"a\"=>i1,s\"b\"=>s\"xxxxxxxxxx\",],";
    const std::string all = "sg id 2 [" + get + "s\"_SERVER\"=>[s\"HTTP_X\"=>s\"" + std::string(40, 'y') +
                            "\",s\"N\"=>i2,],s\"_COOKIE\"=>[s\"c\"=>s\"z\",],]";
    const qsizetype total = 8 * E + 79;
    const qsizetype get_chars = 3 * E + 16;
    const Case cases[] = {
        {kWhole, all},
        {total, all},
        // _GET and _SERVER, then E and HTTP_X: 11 of its bytes; _COOKIE is counted, not kept.
        {get_chars + E + 7 + E + 6 + 11,
         "sg id 2 [" + get + "s\"_SERVER\"=>[s\"HTTP_X\"=>s\"" + std::string(11, 'y') +
             marker(get_chars + 2 * E + 24, total) + "\",],]"},
        // A superglobal whose name does not fit holds one variable: the marker.
        {get_chars + E + 4, "sg id 2 [" + get + "s\"_SER\"=>[s\"\"=>s\"" + marker(get_chars + E + 4, total) + "\",],]"},
        {get_chars, "sg id 2 [" + get + "s\"\"=>[s\"\"=>s\"" + marker(get_chars, total) + "\",],]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(superglobalsText(c.bound), c.expected) << "bound " << c.bound;

    // Values at the end of a request: only the changed variables count.
    vorn::protobuf::Kite::Superglobals changed;
    auto* e = changed.add_entry();
    e->set_name("_GET");
    e->add_variable()->set_name("same");
    auto* b = e->add_variable();
    b->set_name("b");
    b->mutable_value()->set_type(3);
    b->mutable_value()->set_string_value(std::string(10, 'x'));
    b->mutable_old_value()->set_type(3);
    changed.add_entry()->set_name("_POST");
    EXPECT_EQ(text(Superglobals(changed, 3, Superglobals::change_t{}, E + 4 + 20)),
              "sg id 3 [s\"_GET\"=>[s\"\"=>s\"" + marker(E + 24, (E + 4) + (E + 11) + (E + 5)) + "\",],]");
}

TEST(BoundedRecords, AValueThatIsNotTextIsReplacedByTheMarker)
{
    // _SERVER (E + 7) holds argv => [0 => 40 a] (E + 4 + E + 40) and a JSON text of 30 bytes (E + 30).
    v1::NotifyRequest n;
    auto* server = n.mutable_rshutdown()->mutable_superglobals()->add_element();
    server->set_str_key("_SERVER");
    auto* vars = server->mutable_value()->mutable_array_value();
    auto* argv = vars->add_element();
    argv->set_str_key("argv");
    auto* arg = argv->mutable_value()->mutable_array_value()->add_element();
    arg->set_int_key(0);
    arg->mutable_value()->set_string_value(std::string(40, 'a'));
    auto* json = vars->add_element();
    json->set_int_key(7);
    json->mutable_value()->set_json_value("[" + std::string(28, '1') + "]");
    const qsizetype total = 4 * E + 81;

    EXPECT_EQ(text(Superglobals(n, Superglobals::change_t{}, 2 * E + 20)),
              "sg id 0 [s\"_SERVER\"=>[s\"argv\"=>s\"" + marker(2 * E + 11, total) + "\",],]");
    // The integer key of the variable that is cut stays.
    EXPECT_EQ(text(Superglobals(n, Superglobals::change_t{}, 3 * E + 51 + 10)),
              "sg id 0 [s\"_SERVER\"=>[s\"argv\"=>[i0=>s\"" + std::string(40, 'a') + "\",],i7=>s\"" +
                  marker(3 * E + 61, total) + "\",],]");
}
