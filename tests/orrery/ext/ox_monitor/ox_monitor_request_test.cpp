/*
 * Checks how a request under monitoring takes over its start data and how superglobals are merged
 * into it later. The helpers build the incoming PHP values by hand, and the tests give them to a
 * Request and read back its fields and superglobal_table(). Start data goes in once, through the
 * constructor; merge_superglobals() may follow any number of times and replaces whole superglobals
 * by name.
 */
#include <ox_monitor_request.h>

#include <gtest/gtest.h>

using namespace orrery::data;
using Monitor::Request;

namespace {

using VValData = php::detail::VVal;

php::VVal text(std::string_view s)
{
    return php::VVal(s);
}

php::VVal integer(int64_t n)
{
    // The explicit data object holds the number as an integer, so the merge has to keep that kind
    // and not turn it into text.
    return php::VVal(new VValData(VValData::Value(n)));
}

php::VVal array(std::initializer_list<std::pair<php::VVal, php::VVal>> pairs)
{
    php::VornArray a;
    // Pairs are appended as given, so a repeated key stays in the array twice and the merge has to
    // settle it.
    for (const auto& [k, v] : pairs)
        a.push_back(k, v);
    return php::VVal(new VValData(VValData::Value(a)));
}

php::Superglobals superglobals(std::initializer_list<std::pair<php::VVal, php::VVal>> pairs)
{
    auto* data = new php::detail::Superglobals;
    // Differs from the 42 in rinit(), and the merges still work: Request does not compare the IDs,
    // so finding the right request is up to the caller.
    data->request_id = 7;
    for (const auto& [k, v] : pairs)
        data->variables.push_back(k, v);
    return php::Superglobals(data);
}

php::RInit rinit(std::optional<QByteArray> traceparent)
{
    auto* data = new php::detail::RInit;
    data->request_id = 42;
    data->time = VTime::Timestamp(1700000000, 123);
    data->php_version = {8, 3, 12, {}, 0};
    data->node_name = "web-1";
    data->method = "POST";
    data->target = "https://shop.example.com/cart";
    data->pid = 4711;
    data->traceparent = std::move(traceparent);
    return php::RInit(data);
}

QString text_value(const Request& r, const QString& superglobal, const QString& name)
{
    // Kept in a named copy because the pointer taken next points into it.
    const VVariant v = r.superglobal_table().value(superglobal).value(name);
    const std::string* s = v.get_if<std::string>();
    // A missing variable and one of another kind both give this marker, so neither can pass for an
    // empty text.
    return s ? QString::fromStdString(*s) : QStringLiteral("<not text>");
}

} // namespace

TEST(MonitorRequest, TakesTheStartDataAndTheTraceContext)
{
    const Request plain(rinit(std::nullopt));
    EXPECT_EQ(plain.request_id, php::RequestId(42));
    EXPECT_EQ(plain.time, VTime::Timestamp(1700000000, 123));
    EXPECT_EQ(plain.php_major_version, 8);
    EXPECT_EQ(plain.php_minor_version, 3);
    EXPECT_EQ(plain.php_release, 12);
    EXPECT_EQ(plain.method, "POST");
    EXPECT_EQ(plain.url, "https://shop.example.com/cart");
    EXPECT_EQ(plain.node_name, "web-1");
    EXPECT_EQ(plain.pid, 4711);
    EXPECT_FALSE(plain.trace_context);
    EXPECT_TRUE(plain.superglobal_table().isEmpty());

    const std::string good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    // The context must give back the very traceparent it was parsed from.
    const Request traced(rinit(QByteArray::fromStdString(good)));
    ASSERT_TRUE(traced.trace_context);
    EXPECT_TRUE(traced.trace_context->valid);
    EXPECT_EQ(traced.trace_context->to_traceparent(), good);

    // A traceparent that does not parse, or an empty one, still gives a context: an invalid one.
    for (const QByteArray& bad : {QByteArray("garbage"), QByteArray()}) {
        // Even a null QByteArray fills the optional, so it counts as a traceparent that was sent,
        // unlike std::nullopt above.
        const Request r(rinit(bad));
        ASSERT_TRUE(r.trace_context);
        EXPECT_FALSE(r.trace_context->valid);
    }
}

// Merging works on two levels: a superglobal that comes again is replaced as a whole, one that
// does not come is left alone.
TEST(MonitorRequest, SuperglobalsMergeByName)
{
    Request r(rinit(std::nullopt));
    r.merge_superglobals(superglobals({
        {text("_GET"), array({{text("a"), text("1")}, {text("b"), text("2")}})},
        {text("_SERVER"), array({{text("HOST"), text("h")}})},
    }));
    ASSERT_EQ(r.superglobal_table().size(), 2);
    EXPECT_EQ(text_value(r, "_GET", "a"), "1");

    // _GET again: only its latest variables stay; _SERVER keeps its own.
    r.merge_superglobals(superglobals({{text("_GET"), array({{text("c"), text("3")}})}}));
    EXPECT_EQ(r.superglobal_table().value("_GET").keys(), QStringList{"c"});
    EXPECT_EQ(text_value(r, "_SERVER", "HOST"), "h");
}

TEST(MonitorRequest, VariablesWithStringNamesAreKeptWithTheirKind)
{
    auto value = [](VValData::Value v) { return php::VVal(new VValData(std::move(v))); };
    Request r(rinit(std::nullopt));
    // Ten variables go into _POST and eight come out: the one with a number for a name is dropped,
    // and of the two named "dup" the later wins. A nested array keeps its name but becomes null.
    r.merge_superglobals(superglobals({
        {text("_POST"), array({
                            {text("empty"), text("")},
                            {text("n"), integer(5)},
                            {text("flag"), value(true)},
                            {text("ratio"), value(0.25)},
                            {text("doc"), value(QByteArray("{\"a\":1}"))},
                            {integer(0), text("by index")},
                            {text("nested"), array({{text("x"), text("y")}})},
                            {text("null"), value(php::Null{})},
                            {text("dup"), text("first")},
                            {text("dup"), text("second")},
                        })},
        {integer(1), array({{text("k"), text("v")}})}, // name is no string
        {text("_COOKIE"), text("not an array")},
        {text("_ENV"), array({})},
    }));
    // Only _POST and _ENV remain. The superglobal named by a number and the _COOKIE that is no
    // array are dropped.
    EXPECT_EQ(r.superglobal_table().size(), 2);
    const auto post = r.superglobal_table().value("_POST");
    const Request::Variables expected = {
        // The empty string is a text of zero bytes, not a missing value.
        {"empty", VVariant(std::string_view(""))},
        {"n", VVariant(VVariant::Value(int64_t(5)))},
        {"flag", VVariant(VVariant::Value(true))},
        {"ratio", VVariant(VVariant::Value(0.25))},
        {"doc", VVariant::json("{\"a\":1}")},
        {"nested", VVariant::null()},
        {"null", VVariant::null()},
        {"dup", VVariant(std::string_view("second"))},
    };
    EXPECT_EQ(post, expected);
    // Asked separately because value() also gives an empty table for a name that is absent.
    EXPECT_TRUE(r.superglobal_table().contains("_ENV"));
    EXPECT_TRUE(r.superglobal_table().value("_ENV").isEmpty());
}
