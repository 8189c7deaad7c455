// Node messages held to the data bound before protobuf parses them: within the bound the records
// are those of a parse of the bytes as they are; past it every entry is counted, the ones that fit
// are kept whole, the one that does not is cut and carries the marker, the rest are left out.

#include "data/node_message_shapes.h"
#include "data/php_cut_budget.h"
#include "data/records.h"
#include "data/wire_cutter.h"
#include "data/wire_reader.h"
#include "ox_data_bound.h"

#include "orrery/kite.pb.h"
#include "orrery/monitor.pb.h"
#include "orrery/php.pb.h"
#include "record_text.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using orrery::data::WireCutter;
using orrery::data::WireShape;
using recordtext::text;
namespace shapes = orrery::data::shapes;
namespace kite = orrery::data::kite;
namespace php = orrery::data::php;
namespace monitor = orrery::data::monitor;

namespace {

// The fixed charge for one entry, on top of the length of its texts. The bounds below are written
// as multiples of it.
constexpr qsizetype E = php::CutBudget::EntryChars;

// at is the count reached where the text was cut, of the count for the whole message. Taking the
// text from DataBound leaves these tests independent of its wording.
std::string marker(qsizetype at, qsizetype of)
{
    return Orrery::DataBound::marker(at, of).toStdString();
}

// A message's bytes as its record's text: parsed as they are (`max` negative) or held to `max`
// first; empty when they do not parse.
using RecordText = std::function<std::string(std::string_view bytes, qsizetype max)>;

// The returned function holds the shape by reference and build by value, so the shape must outlive
// it. Message has to be named by the caller, since it can't be deduced from the arguments.
template <class Message, class Build> RecordText recordOf(const WireShape& shape, Build build)
{
    return [&shape, build](std::string_view bytes, qsizetype max) {
        // A negative bound bypasses the cutter and gives plain protobuf parsing, the baseline that
        // the bounded results are compared with.
        Message msg;
        const bool parsed = max < 0 ? msg.ParseFromArray(bytes.data(), int(bytes.size()))
                                    : WireCutter::parse(msg, bytes, shape, max);
        return parsed ? build(msg) : std::string();
    };
}

// The legacy record constructors take the request id as a separate argument. The version-3 samples
// carry the same id, 7, in the message itself.
const php::RequestId k_id(7);

// Works for any frame type with these setters. The two arguments differ on purpose: one has a
// string key and a value, the other an integer key and no value.
template <class Frame> void legacyFrame(Frame* f, const std::string& name)
{
    f->set_function_name(name);
    f->set_file_name("/srv/a.php");
    f->set_line(3);
    auto* arg = f->mutable_args()->add_element();
    arg->set_str_key("k");
    arg->mutable_value()->set_type(3);
    arg->mutable_value()->set_string_value("v");
    f->mutable_args()->add_element()->set_int_key(2);
}

// The first argument holds an array whose element holds the string "deep", so the arguments reach
// a second level. The second argument has no key and an object value with a class name, so text
// also sits outside keys and strings.
void v3Frame(orrery::rpc::php::v1::StackTrace* trace, const std::string& name)
{
    auto* frame = trace->add_frame();
    frame->set_frame_id(1);
    auto* fn = frame->mutable_function();
    fn->set_function_name(name);
    fn->mutable_location()->set_file_name("/srv/a.php");
    auto* nested = fn->mutable_args()->add_element();
    nested->set_str_key("list");
    auto* inner = nested->mutable_value()->mutable_array_value()->add_element();
    inner->set_int_key(0);
    inner->mutable_value()->set_string_value("deep");
    fn->mutable_args()->add_element()->mutable_value()->mutable_object_value()->set_class_name("C");
}

// One representative message of every shape, with entries on every level.
struct Sample {
    // The shape is a reference and must outlive the sample. The bytes are owned, so the message
    // they came from may be gone by the time record runs.
    const char* name;
    const WireShape& shape;
    std::string bytes;
    RecordText record;
};

// Each block builds one message, serialises it at once and pairs the bytes with the shape and the
// record constructor that belong to it. These three must match: the shape guides the cutter
// through the same bytes that the message type parses.
std::vector<Sample> samples()
{
    std::vector<Sample> out;
    {
        vorn::protobuf::Kite::Functions m;
        for (const char* name : {"strlen", "main"}) {
            auto* f = m.add_function();
            f->set_name(name);
            f->set_function_type(1);
            f->set_file_name("/srv/a.php");
            f->mutable_time_inclusive()->set_nanos(5);
        }
        out.push_back({"legacy functions", shapes::legacyFunctions(), m.SerializeAsString(), recordOf<vorn::protobuf::Kite::Functions>(shapes::legacyFunctions(), [](const auto& msg) {
                           return text(kite::Functions(msg, k_id));
                       })});
    }
    {
        vorn::protobuf::Kite::Storage m;
        m.set_name_space("app");
        auto* e = m.add_entry();
        e->set_key("cart");
        e->add_data("{\"a\":1}");
        e->add_data("[2]");
        // An entry with a key and no data covers the empty inner list.
        m.add_entry()->set_key("empty");
        out.push_back({"legacy storage", shapes::legacyStorage(), m.SerializeAsString(),
                       recordOf<vorn::protobuf::Kite::Storage>(shapes::legacyStorage(), [](const auto& msg) { return text(kite::Storage(msg, k_id)); })});
    }
    {
        vorn::protobuf::Kite::SqlQueries m;
        auto* q = m.add_query();
        q->set_sql_query("SELECT 1");
        q->mutable_error()->set_message("gone");
        q->mutable_duration()->set_seconds(1);
        legacyFrame(q->mutable_stack_trace()->add_frame(), "run");
        m.add_query()->set_sql_query("COMMIT");
        out.push_back({"legacy SQL queries", shapes::legacySqlQueries(), m.SerializeAsString(),
                       recordOf<vorn::protobuf::Kite::SqlQueries>(shapes::legacySqlQueries(), [](const auto& msg) {
                           // This message holds only queries, so the connections and transactions
                           // that the constructor also takes are passed empty.
                           return text(kite::SqlQueries(msg, k_id, {}, {}));
                       })});
    }
    {
        vorn::protobuf::Kite::Error m;
        m.set_message("Undefined index");
        m.set_type_or_class("E_NOTICE");
        m.set_error_type(8);
        m.mutable_time()->set_seconds(100);
        legacyFrame(m.mutable_stack_trace()->add_frame(), "f");
        legacyFrame(m.mutable_stack_trace()->add_frame(), "g");
        out.push_back({"legacy error", shapes::legacyError(), m.SerializeAsString(),
                       recordOf<vorn::protobuf::Kite::Error>(shapes::legacyError(), [](const auto& msg) { return text(php::ErrorData(msg, k_id)); })});
    }
    {
        vorn::protobuf::Monitor::Event m;
        m.set_name("rule");
        m.set_type(5);
        // Entries occur in separate places of this event: the function's arguments, the stack
        // trace and the arguments of its frame. The user data adds a text outside them.
        m.mutable_custom()->set_text("custom");
        m.mutable_custom()->mutable_user_data()->set_type(3);
        m.mutable_custom()->mutable_user_data()->set_string_value("data");
        m.mutable_function()->set_function_name("f");
        m.mutable_function()->mutable_args()->add_element()->set_str_key("a");
        legacyFrame(m.add_stack_trace(), "g");
        out.push_back({"legacy monitoring event", shapes::legacyMonitorEvent(), m.SerializeAsString(),
                       recordOf<vorn::protobuf::Monitor::Event>(shapes::legacyMonitorEvent(), [](const auto& msg) { return text(monitor::Event(msg, k_id)); })});
    }
    {
        // This and the next two samples share one message type and one shape. They differ in the
        // member that is filled and in the record built from it.
        orrery::rpc::kite::v1::NotifyRequest m;
        m.mutable_request_id()->set_value(7);
        auto* f = m.mutable_functions()->add_function();
        f->set_name("main");
        f->mutable_location()->set_file_name("/srv/a.php");
        f->mutable_stats()->set_times_called(2);
        m.mutable_functions()->add_function()->set_name("strlen");
        out.push_back({"version-3 functions", shapes::kiteNotification(), m.SerializeAsString(),
                       recordOf<orrery::rpc::kite::v1::NotifyRequest>(shapes::kiteNotification(), [](const auto& msg) { return text(kite::Functions(msg)); })});
    }
    {
        orrery::rpc::kite::v1::NotifyRequest m;
        m.mutable_request_id()->set_value(7);
        m.mutable_storage()->set_name_space("app");
        auto* e = m.mutable_storage()->add_entry();
        e->set_key("k");
        e->add_data("{}");
        out.push_back({"version-3 storage", shapes::kiteNotification(), m.SerializeAsString(),
                       recordOf<orrery::rpc::kite::v1::NotifyRequest>(shapes::kiteNotification(), [](const auto& msg) { return text(kite::Storage(msg)); })});
    }
    {
        orrery::rpc::kite::v1::NotifyRequest m;
        m.mutable_request_id()->set_value(7);
        auto* sql = m.mutable_sql_queries();
        auto* c = sql->add_connection();
        c->set_id(1);
        c->set_dsn("pgsql:host=db");
        sql->add_transaction()->set_id(4);
        auto* q = sql->add_query();
        q->set_sql_query("SELECT 1");
        // The ids match the connection and transaction added above, so the query refers to entries
        // of its own message.
        q->set_connection_id(1);
        q->set_transaction_id(4);
        v3Frame(q->mutable_stack_trace(), "run");
        out.push_back({"version-3 SQL queries", shapes::kiteNotification(), m.SerializeAsString(),
                       recordOf<orrery::rpc::kite::v1::NotifyRequest>(shapes::kiteNotification(), [](const auto& msg) { return text(kite::SqlQueries(msg)); })});
    }
    {
        orrery::rpc::monitor::v1::NotifyRequest m;
        m.set_name("rule");
        m.mutable_request_id()->set_value(7);
        auto* e = m.mutable_slow_function_exec();
        e->mutable_function()->set_function_name("slow");
        e->mutable_duration()->set_seconds(3);
        v3Frame(e->mutable_stack_trace(), "caller");
        out.push_back({"version-3 monitoring event", shapes::monitorNotification(), m.SerializeAsString(),
                       recordOf<orrery::rpc::monitor::v1::NotifyRequest>(shapes::monitorNotification(), [](const auto& msg) { return text(monitor::Event(msg)); })});
    }
    {
        orrery::rpc::php::v1::NotifyRequest m;
        m.mutable_request_id()->set_value(7);
        // The stack trace hangs below the exception here, one level deeper than in the legacy
        // error, where it belongs to the message itself.
        auto* e = m.mutable_error()->mutable_exception();
        e->set_class_name("RuntimeException");
        e->set_message("boom");
        v3Frame(e->mutable_stack_trace(), "thrower");
        out.push_back({"version-3 PHP error", shapes::phpErrorNotification(), m.SerializeAsString(),
                       recordOf<orrery::rpc::php::v1::NotifyRequest>(shapes::phpErrorNotification(), [](const auto& msg) { return text(php::ErrorData(msg)); })});
    }
    return out;
}

} // namespace

TEST(WireCutter, WithinTheBoundTheRecordIsTheParseOfTheBytes)
{
    for (const Sample& s : samples()) {
        SCOPED_TRACE(s.name);
        // The plain parse is the reference. It must not be empty, since empty text stands for a
        // failed parse and two failures would compare equal.
        const std::string whole = s.record(s.bytes, -1);
        ASSERT_FALSE(whole.empty());
        // Unbounded, and bounded at exactly what the message counts: nothing is cut or copied.
        WireCutter counter(Orrery::DataBound::Unbounded);
        // Filled only when something is cut. For a whole message it stays empty, and the original
        // bytes are the ones to parse.
        std::string copy;
        ASSERT_EQ(counter.cut(s.bytes, s.shape, copy), WireCutter::Result::Whole);
        EXPECT_TRUE(copy.empty());
        // More than one charge means that the counter saw texts or entries beyond the message
        // itself, so the bounds derived from it below are meaningful.
        EXPECT_GT(counter.received(), E);
        EXPECT_EQ(s.record(s.bytes, Orrery::DataBound::Unbounded), whole);
        EXPECT_EQ(s.record(s.bytes, counter.received()), whole);
        // The bound is inclusive: a message that counts exactly as much as allowed is whole, and a
        // bound one lower cuts it. The pair fixes the limit to a single character.
        WireCutter exact(counter.received());
        EXPECT_EQ(exact.cut(s.bytes, s.shape, copy), WireCutter::Result::Whole);
        // One character less cuts it.
        WireCutter less(counter.received() - 1);
        EXPECT_EQ(less.cut(s.bytes, s.shape, copy), WireCutter::Result::Cut);
        EXPECT_NE(s.record(s.bytes, counter.received() - 1), whole);
    }
}

namespace {

// Writes one length-delimited field. Strings, bytes and submessages share this form in protobuf,
// so field(1, "") serves as an empty string or an empty submessage, and nested calls build nested
// messages: field(6, field(1, "")) is a submessage in field 6 that holds one empty field 1.
std::string field(uint32_t number, std::string_view value)
{
    std::string out;
    orrery::data::WireReader::appendBytes(out, number, value);
    return out;
}

// Entries of a repeated field simply follow one another on the wire, so repeating the bytes of one
// entry n times yields n entries.
std::string times(const std::string& entry, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += entry;
    return out;
}

using Names = std::vector<std::string>;

// The texts that carry the marker, one per entry of the flood, from a message held to `max`.
template <class Message, class Get> std::function<std::optional<Names>(std::string_view, const WireShape&, qsizetype)> namesOf(Get get)
{
    // Refused bytes give nullopt, which stays distinct from a message that parsed but has no
    // entries. get receives the parsed message and appends one text for each entry it finds.
    return [get](std::string_view bytes, const WireShape& shape, qsizetype max) -> std::optional<Names> {
        Message msg;
        if (!WireCutter::parse(msg, bytes, shape, max))
            return std::nullopt;
        Names names;
        get(msg, names);
        return names;
    };
}

// Each text is copied into its own string because the parsed message is local to the caller and is
// destroyed before the names are used.
template <class List, class Text> void each(const List& list, Names& names, Text text)
{
    for (const auto& item : list)
        names.push_back(std::string(text(item)));
}

// One way of flooding a message. wrap puts the repeated entry at its place in the message, names
// reads the texts back from that same place, and holders says how many charges are made before the
// first flood entry is reached.
struct Flood {
    const char* name;
    const WireShape& shape;
    // The message around `entries`, and how many entries hold the flood (the message included).
    std::function<std::string(const std::string& entries)> wrap;
    std::string entry;
    int holders;
    std::function<std::optional<Names>(std::string_view, const WireShape&, qsizetype)> names;
    // False for entries without a text that could carry the marker. Their number is still checked.
    bool marked = true;
};

} // namespace

// A flood of empty entries of every kind: every entry counts EntryChars, those within the bound
// are kept, the one at the bound carries the marker of all that was counted, the rest is left out.
TEST(WireCutter, PastTheBoundEntriesAreCountedCutAndMarked)
{
    namespace vk = vorn::protobuf::Kite;
    namespace vm = vorn::protobuf::Monitor;
    namespace ok = orrery::rpc::kite::v1;
    namespace om = orrery::rpc::monitor::v1;
    namespace op = orrery::rpc::php::v1;
    // For floods directly in the message, where no enclosing field is needed.
    const auto same = [](const std::string& e) { return e; };
    const std::string empty = field(1, "");
    // The field numbers in wrap follow the path that the reader on the same row takes. Repeated
    // entries on that path count as holders, single submessages don't: legacy error arguments lie
    // in a trace, a frame and an argument list, yet have two holders, the message and the frame.
    // Storage data has two as well, the message and the storage entry.
    const std::vector<Flood> floods{
        {"legacy functions", shapes::legacyFunctions(), same, empty, 1,
         namesOf<vk::Functions>([](const auto& m, Names& n) { each(m.function(), n, [](auto& f) { return f.name(); }); })},
        {"legacy storage entries", shapes::legacyStorage(), same, empty, 1,
         namesOf<vk::Storage>([](const auto& m, Names& n) { each(m.entry(), n, [](auto& e) { return e.key(); }); })},
        {"legacy storage data", shapes::legacyStorage(), [](const std::string& e) { return field(1, e); }, field(2, ""), 2,
         namesOf<vk::Storage>([](const auto& m, Names& n) { each(m.entry(0).data(), n, [](auto& d) { return d; }); })},
        {"legacy SQL connections", shapes::legacySqlConnections(), same, empty, 1,
         namesOf<vk::SqlConnections>([](const auto& m, Names& n) { each(m.connection(), n, [](auto& c) { return c.dsn(); }); })},
        {"legacy SQL transactions", shapes::legacySqlTransactions(), same, empty, 1,
         namesOf<vk::SqlTransactions>([](const auto& m, Names& n) { each(m.transaction(), n, [](auto&) { return ""; }); }),
         false},
        {"legacy SQL queries", shapes::legacySqlQueries(), same, empty, 1,
         namesOf<vk::SqlQueries>([](const auto& m, Names& n) { each(m.query(), n, [](auto& q) { return q.sql_query(); }); })},
        {"legacy error frames", shapes::legacyError(), [](const std::string& e) { return field(6, e); }, empty, 1,
         namesOf<vk::Error>(
             [](const auto& m, Names& n) { each(m.stack_trace().frame(), n, [](auto& f) { return f.function_name(); }); })},
        {"legacy error arguments", shapes::legacyError(),
         [](const std::string& e) { return field(6, field(1, field(3, e))); }, empty, 2,
         namesOf<vk::Error>([](const auto& m, Names& n) {
             // The wrapper builds a single frame, so all arguments lie in frame 0. That frame must
             // survive the cut, as it holds the entries being read.
             each(m.stack_trace().frame(0).args().element(), n, [](auto& a) { return a.str_key(); });
         })},
        {"legacy monitoring frames", shapes::legacyMonitorEvent(), same, field(10, ""), 1,
         namesOf<vm::Event>([](const auto& m, Names& n) { each(m.stack_trace(), n, [](auto& f) { return f.function_name(); }); })},
        {"legacy monitoring arguments", shapes::legacyMonitorEvent(), [](const std::string& e) { return field(5, field(3, e)); },
         empty, 1,
         namesOf<vm::Event>(
             [](const auto& m, Names& n) { each(m.function().args().element(), n, [](auto& a) { return a.str_key(); }); })},
        {"version-3 functions", shapes::kiteNotification(), [](const std::string& e) { return field(3, e); }, empty, 1,
         namesOf<ok::NotifyRequest>(
             [](const auto& m, Names& n) { each(m.functions().function(), n, [](auto& f) { return f.name(); }); })},
        {"version-3 storage data", shapes::kiteNotification(), [](const std::string& e) { return field(4, field(1, e)); },
         field(2, ""), 2,
         namesOf<ok::NotifyRequest>([](const auto& m, Names& n) { each(m.storage().entry(0).data(), n, [](auto& d) { return d; }); })},
        {"version-3 SQL connections", shapes::kiteNotification(), [](const std::string& e) { return field(5, e); }, empty, 1,
         namesOf<ok::NotifyRequest>(
             [](const auto& m, Names& n) { each(m.sql_queries().connection(), n, [](auto& c) { return c.dsn(); }); })},
        {"version-3 SQL queries", shapes::kiteNotification(), [](const std::string& e) { return field(5, e); }, field(3, ""), 1,
         namesOf<ok::NotifyRequest>(
             [](const auto& m, Names& n) { each(m.sql_queries().query(), n, [](auto& q) { return q.sql_query(); }); })},
        {"version-3 monitoring frames", shapes::monitorNotification(),
         [](const std::string& e) { return field(5, field(2, e)); }, empty, 1,
         namesOf<om::NotifyRequest>([](const auto& m, Names& n) {
             // Fields 5 and 2 in the wrapper are the function error and its stack trace. Neither
             // repeats, so the message is the only holder.
             each(m.function_error().stack_trace().frame(), n, [](auto& f) { return f.function().function_name(); });
         })},
        {"version-3 monitoring nested arrays", shapes::monitorNotification(),
         [](const std::string& e) { return field(10, field(3, field(6, e))); }, empty, 1,
         namesOf<om::NotifyRequest>([](const auto& m, Names& n) {
             // The path runs through the custom event, its user data and the array value, fields
             // 10, 3 and 6. None of them adds a charge, so a nested array is counted like a list
             // near the top.
             each(m.custom().user_data().array_value().element(), n, [](auto& a) { return a.str_key(); });
         })},
        {"version-3 PHP error frames", shapes::phpErrorNotification(),
         [](const std::string& e) { return field(5, field(1, field(4, e))); }, empty, 1,
         namesOf<op::NotifyRequest>([](const auto& m, Names& n) {
             each(m.error().php_error().stack_trace().frame(), n, [](auto& f) { return f.function().function_name(); });
         })},
    };
    // Ten times as many entries as the bound has charges for, so most of the flood has to be left
    // out while still being counted.
    constexpr int flood = 1000;
    constexpr qsizetype bound = 100 * E;
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.name);
        const std::string bytes = f.wrap(times(f.entry, flood));
        const auto names = f.names(bytes, f.shape, bound);
        // Stops here if the message was refused, since names is dereferenced below.
        ASSERT_TRUE(names);
        // With one holder, the message takes the first of 100 charges and 99 entries fit. The next
        // one starts exactly at the bound and is kept as the cut entry, which makes 100. With two
        // holders, 98 fit and the total is 99.
        ASSERT_EQ(names->size(), std::size_t(bound / E - f.holders + 1));
        const Names whole(names->begin(), names->end() - 1);
        // The entries before the last were empty and must still be, so the marker appears once and
        // not on entries that fit.
        EXPECT_EQ(whole, Names(whole.size(), std::string()));
        // The marker's total covers the entries left out too: 1001 charges with one holder, 1002
        // with two. Its position is the bound itself, as empty entries add no characters beyond
        // their charge.
        EXPECT_EQ(names->back(), f.marked ? marker(bound, (f.holders + flood) * E) : std::string());
        // Unbounded, every entry comes.
        EXPECT_EQ(f.names(bytes, f.shape, Orrery::DataBound::Unbounded)->size(), std::size_t(flood));
    }
}

// The entry at the bound keeps of its text what fits, whole characters only.
TEST(WireCutter, ACutTextKeepsWholeCharacters)
{
    vorn::protobuf::Kite::Functions m;
    std::string name;
    // Each of the 200 characters takes two bytes in UTF-8, so the name has 400 bytes and an odd
    // limit would fall inside a character.
    for (int i = 0; i < 200; ++i)
        name += "\xC3\xA9";
    m.add_function()->set_name(name);
    m.add_function()->set_name("after");
    vorn::protobuf::Kite::Functions cut;
    // The message and the first function use up two charges, which leaves 101 bytes for the name.
    // Fifty characters fill 100 of them, and the last byte stays unused because half a character
    // may not be kept.
    ASSERT_TRUE(WireCutter::parse(cut, m.SerializeAsString(), shapes::legacyFunctions(), 2 * E + 101));
    // The second function lies wholly past the cut and is left out.
    ASSERT_EQ(cut.function_size(), 1);
    // The position counts the 100 bytes kept, not the 101 allowed. The total has three charges,
    // for the message and both functions, plus 400 bytes of the first name and 5 of "after".
    EXPECT_EQ(cut.function(0).name(), name.substr(0, 100) + marker(2 * E + 100, 3 * E + 400 + 5));
}

// What protobuf refuses is refused, however much of it lies past the bound.
TEST(WireCutter, MalformedBytesAreRefused)
{
    // Ten empty frames of two bytes each, a tag and a zero length, so 20 bytes in all.
    const std::string frames = times(field(1, ""), 10);
    // The first input announces 20 bytes in field 6 but ends after 13. The second is well formed
    // until a last field that claims 5 bytes and has none. The third starts with a zero tag, which
    // protobuf doesn't allow; its explicit length is needed because a zero byte would otherwise
    // end the string.
    for (const std::string& bytes : {field(6, frames).substr(0, 15), field(6, frames) + "\x0A\x05", std::string("\x00\x00", 2)}) {
        vorn::protobuf::Kite::Error msg;
        // The message's own charge already uses up this bound, so the damage lies past it and must
        // still be found. The unbounded call below expects the same answer.
        EXPECT_FALSE(WireCutter::parse(msg, bytes, shapes::legacyError(), E));
        EXPECT_FALSE(WireCutter::parse(msg, bytes, shapes::legacyError(), Orrery::DataBound::Unbounded));
    }
    // Arrays nested past protobuf's depth.
    std::string nested = field(1, "");
    // Each round wraps the bytes in an array, a value and an element, three message levels. After
    // 120 rounds that is 360 levels, well over protobuf's default limit of 100.
    for (int i = 0; i < 120; ++i)
        nested = field(1, field(3, field(6, nested)));
    orrery::rpc::monitor::v1::NotifyRequest deep;
    // The outer fields lead through the custom event and its user data to the array, the same path
    // as in the nested array flood. With so small a bound the deep part would be cut away, yet the
    // message has to be refused as a plain parse would refuse it.
    EXPECT_FALSE(WireCutter::parse(deep, field(10, field(3, field(6, nested))), shapes::monitorNotification(), E));
}
