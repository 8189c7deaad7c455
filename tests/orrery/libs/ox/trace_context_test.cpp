#include <otel_trace_context.h>

#include <gtest/gtest.h>

#include <string>

using Orrery::OTel::TraceContext;

namespace {

const std::string TraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string ParentId = "00f067aa0ba902b7";
const std::string Zeros = "00-00000000000000000000000000000000-0000000000000000-00";

std::string traceparent(const std::string& version, const std::string& trace, const std::string& parent,
                        const std::string& flags)
{
    return version + "-" + trace + "-" + parent + "-" + flags;
}

} // namespace

TEST(TraceContext, AWellFormedTextRoundTrips)
{
    const std::string text = traceparent("00", TraceId, ParentId, "01");
    const TraceContext ctx(text);
    EXPECT_TRUE(ctx.valid);
    EXPECT_EQ(ctx.trace_id[0], 0x4b);
    EXPECT_EQ(ctx.trace_id[15], 0x36);
    EXPECT_EQ(ctx.parent_id[7], 0xb7);
    EXPECT_EQ(ctx.trace_flags, 1);
    EXPECT_EQ(ctx.to_traceparent(), text);

    // Upper-case digits parse and print back in lower case.
    const TraceContext upper(traceparent("00", "4BF92F3577B34DA6A3CE929D0E0E4736", ParentId, "FF"));
    EXPECT_TRUE(upper.valid);
    EXPECT_EQ(upper.to_traceparent(), traceparent("00", TraceId, ParentId, "ff"));

    // A default context prints zeros.
    EXPECT_FALSE(TraceContext().valid);
    EXPECT_EQ(TraceContext().to_traceparent(), Zeros);
}

TEST(TraceContext, MalformedTextsGiveInvalidContexts)
{
    const std::string good = traceparent("00", TraceId, ParentId, "01");
    std::string no_dash = good;
    no_dash[35] = '0';
    std::string dash_moved = good;
    dash_moved[2] = '0';
    dash_moved[3] = '-';
    struct Case {
        std::string name;
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        // Shape and version: nothing decoded.
        {"version 01", traceparent("01", TraceId, ParentId, "01"), Zeros},
        {"version ff", traceparent("ff", TraceId, ParentId, "01"), Zeros},
        {"56 characters", good + "0", Zeros},
        {"54 characters", good.substr(0, 54), Zeros},
        {"empty", "", Zeros},
        {"missing dash", no_dash, Zeros},
        {"dash moved", dash_moved, Zeros},
        {"bad trace id digit", traceparent("00", "4bf92f3577b34da6a3ce929d0e0e473g", ParentId, "01"), Zeros},
        // A later part that fails keeps what the earlier parts decoded.
        {"bad parent id digit", traceparent("00", TraceId, "00f067aa0ba902bx", "01"),
         traceparent("00", TraceId, "0000000000000000", "00")},
        {"bad flags", traceparent("00", TraceId, ParentId, "zz"), traceparent("00", TraceId, ParentId, "00")},
        // All-zero ids: the other parts are kept.
        {"zero trace id", traceparent("00", std::string(32, '0'), ParentId, "01"),
         traceparent("00", std::string(32, '0'), ParentId, "01")},
        {"zero parent id", traceparent("00", TraceId, std::string(16, '0'), "03"),
         traceparent("00", TraceId, std::string(16, '0'), "03")},
    };
    for (const Case& c : cases) {
        const TraceContext ctx(c.text);
        EXPECT_FALSE(ctx.valid) << c.name;
        EXPECT_EQ(ctx.to_traceparent(), c.printed) << c.name;
        EXPECT_EQ(ctx.to_traceparent().size(), 55u) << c.name;
    }
}
