/*
 * Fills protobuf messages of the v1 and legacy families by hand, builds an event record from each
 * and checks what the record holds. A v1 notification goes in alone, while a legacy event comes
 * with the request id as a second argument. Fields are read through the record's arrow operator,
 * or text() flattens the record into one line so that a single comparison covers several fields.
 */
#include "data/monitor_event.h"

#include "orrery/monitor.pb.h"
#include "record_text.h"
#include "vorn/monitor.pb.h"

#include <gtest/gtest.h>

#include <functional>

using orrery::data::monitor::Event;
using E = orrery::data::monitor::detail::Event;
using recordtext::text;
namespace v1 = orrery::rpc::monitor::v1;
namespace legacy = vorn::protobuf::Monitor;

TEST(MonitorEvent, V1MemberNumbersDoNotFollowTypeNumbers)
{
    struct Case {
        std::function<void(v1::NotifyRequest&)> set;
        int type;
        std::size_t details;
    };
    // The type and the index of the details variant must both be checked: a function error (type
    // 1) and a notification without a member (type 8) both have index 0.
    const Case cases[] = {
        {[](v1::NotifyRequest& n) { n.mutable_function_error(); }, 1, 0},
        {[](v1::NotifyRequest& n) { n.mutable_slow_function_exec(); }, 0, 1},
        {[](v1::NotifyRequest& n) { n.mutable_php_error(); }, 4, 2},
        {[](v1::NotifyRequest& n) { n.mutable_slow_request(); }, 2, 3},
        {[](v1::NotifyRequest& n) { n.mutable_high_memory_usage(); }, 3, 4},
        {[](v1::NotifyRequest& n) { n.mutable_custom(); }, 5, 5},
        {[](v1::NotifyRequest&) {}, 8, 0},
    };
    for (const auto& c : cases) {
        v1::NotifyRequest n;
        n.set_name("rule");
        n.mutable_request_id()->set_value(12);
        n.mutable_time()->set_seconds(40);
        c.set(n);
        const Event e(n);
        EXPECT_EQ(e->type, c.type);
        EXPECT_EQ(e->details.index(), c.details) << "type " << c.type;
        EXPECT_EQ(e->name, "rule");
        EXPECT_EQ(e->request_id.value(), 12);
        EXPECT_EQ(e->time.sec, 40);
    }
}

TEST(MonitorEvent, LegacyTypesAndDetails)
{
    legacy::Event m;
    m.set_type(0);
    m.set_memory_usage(5); // not the duration member: the duration is 0
    EXPECT_EQ(text(Event(m, 1)), "event id 1 time 0s0n type 0 name \"\" ct 0 fn - st - details 1 0s0n");

    // Numbers without a kind of their own become 8, the type that an empty v1 notification gets
    // too.
    for (int type : {6, 7, 42, -1}) {
        m.set_type(type);
        EXPECT_EQ(Event(m, 1)->type, 8) << type;
    }

    // A slow request takes the function and the frames in the legacy family.
    legacy::Event slow;
    slow.set_type(2);
    slow.mutable_function()->set_function_name("f");
    slow.add_stack_trace()->set_function_name("g");
    const Event e(slow, 1);
    EXPECT_TRUE(e->function.has_value());
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(e->stack_trace.has_value());
    EXPECT_EQ(e->stack_trace->size(), 1);

    // No frames: no stack trace at all, not an empty one.
    EXPECT_FALSE(Event(legacy::Event(), 1)->stack_trace.has_value());
}

TEST(MonitorEvent, V1SlowRequestNeverCarriesAFunction)
{
    v1::NotifyRequest n;
    n.mutable_slow_request()->mutable_duration()->set_seconds(2);
    const Event e(n);
    EXPECT_FALSE(e->function.has_value());
    EXPECT_FALSE(e->stack_trace.has_value());
}

TEST(MonitorEvent, CustomSeverityKeepsMinusOneToOne)
{
    // Values outside -1 to 1 are not clamped to the nearer end: -2 becomes 2, not -1.
    const std::pair<int, int> cases[] = {{-1, -1}, {0, 0}, {1, 1}, {2, 2}, {5, 2}, {-2, 2}};
    for (auto [sent, kept] : cases) {
        v1::NotifyRequest n;
        n.mutable_custom()->set_severity(v1::Severity(sent));
        EXPECT_EQ(std::get<E::CustomEvent>(Event(n)->details).severity, kept) << "v1 " << sent;
        legacy::Event m;
        m.set_type(5);
        m.mutable_custom()->set_severity(sent);
        EXPECT_EQ(std::get<E::CustomEvent>(Event(m, 1)->details).severity, kept) << "legacy " << sent;
    }

    // Type 5 without the custom member still yields a CustomEvent, and its severity is 2 rather
    // than protobuf's default of 0.
    legacy::Event bare;
    bare.set_type(5);
    const auto custom = std::get<E::CustomEvent>(Event(bare, 1)->details);
    EXPECT_EQ(custom.severity, 2);
    EXPECT_EQ(text(custom.user_data), "undef");
}

TEST(MonitorEvent, V1PhpErrorKeepsTheFirstLineOnly)
{
    v1::NotifyRequest n;
    auto* loc = n.mutable_php_error()->mutable_error()->mutable_location();
    loc->set_file_name("/x.php");
    loc->set_line_start(10);
    loc->set_line_end(12);
    const auto d = std::get<E::PhpError>(Event(n)->details);
    ASSERT_TRUE(d.location.has_value());
    EXPECT_EQ(d.location->line_start, 10);
    EXPECT_EQ(d.location->line_end, 0);
}
