/*
 * Builds the records of a PHP request (start, end, headers, bodies, superglobals) from v1
 * notifications and legacy messages. Several record types can be made from one v1 notification;
 * each picks out its own part and stays empty apart from the id, and the time where it has one,
 * when that part is absent. Legacy messages carry no request id here, so it is passed as an
 * argument.
 */
#include "data/records.h"

#include "orrery/php.pb.h"
#include "record_text.h"
#include "vorn/kite.pb.h"
#include "vorn/vornphp.pb.h"

#include "log_capture.h"

#include <gtest/gtest.h>

using namespace orrery::data::php;
using recordtext::text;
namespace v1 = orrery::rpc::php::v1;

TEST(RequestRecords, StartWithoutRequestPartKeepsNodeDataOnly)
{
    v1::NotifyRequest n;
    n.mutable_rinit()->mutable_info()->set_node_name("web-2");
    n.mutable_rinit()->mutable_info()->set_pid(7);
    n.mutable_rinit()->mutable_info()->mutable_php_version()->set_suffix("RC1");
    n.mutable_rinit()->mutable_info()->mutable_php_version()->set_build(99);
    // Checked only through the request-end text at the end of this test, where it shows as 3s0n.
    n.mutable_time()->set_seconds(3);

    const RInit r(n);
    EXPECT_EQ(r->request_id.value(), 0) << "no request id in the notification";
    EXPECT_EQ(r->node_name, "web-2");
    EXPECT_EQ(r->pid, 7);
    EXPECT_EQ(r->php_version.suffix, "RC1");
    EXPECT_EQ(r->php_version.build, 99u);
    EXPECT_TRUE(r->method.isEmpty());
    EXPECT_TRUE(r->target.isEmpty());
    EXPECT_FALSE(r->kite_token.has_value());
    EXPECT_FALSE(r->traceparent.has_value());
    EXPECT_TRUE(RequestHeaders(n)->headers.empty());
    EXPECT_EQ(text(PostData(n)), "post id 0 \"\" 0 \"\"");
    // A request-end record built from a start notification has only id and time.
    EXPECT_EQ(text(RShutdown(n)), "rshutdown id 0 time 3s0n total 0s0n code 0 mem 0/0/0");
}

TEST(RequestRecords, TokenPresenceDiffersBetweenFamilies)
{
    v1::NotifyRequest n;
    // Setting the v1 token to an empty string still counts as sending it, so the optional holds an
    // empty value. The legacy record below treats the same empty string as no token.
    n.mutable_rinit()->mutable_request()->set_kite_token("");
    n.mutable_rinit()->mutable_request()->set_traceparent("00-abc-def-01");
    const RInit fromV1(n);
    ASSERT_TRUE(fromV1->kite_token.has_value());
    EXPECT_TRUE(fromV1->kite_token->isEmpty());
    EXPECT_EQ(fromV1->traceparent, QByteArray("00-abc-def-01"));

    vorn::protobuf::VornPHP::RInitData m;
    m.set_kite_token("");
    EXPECT_FALSE(RInit(m, 1)->kite_token.has_value());
}

TEST(RequestRecords, LegacyHeaderLinesSplitAtTheFirstColonAndSpace)
{
    struct Case {
        std::string line;
        std::string expected;
    };
    // The separator is the colon with the space after it, so "X-B:c" has none and the whole line
    // becomes the name with an undefined value. "X-C: " has one and gets an empty string instead.
    // Only the separator is removed: " Padded :  x " keeps its outer spaces and the second space
    // after the colon.
    const Case cases[] = {
        {"Host: example.org", "s\"Host\"=>s\"example.org\","},
        {"X-A: b: c", "s\"X-A\"=>s\"b: c\","},
        {"X-B:c", "s\"X-B:c\"=>undef,"},
        {"X-C: ", "s\"X-C\"=>s\"\","},
        {": v", "s\"\"=>s\"v\","},
        {"", "s\"\"=>undef,"},
        {" Padded :  x ", "s\" Padded \"=>s\" x \","},
    };
    // The lines share one message, so the final comparison also proves that their order is kept
    // and that the empty line still makes an entry.
    vorn::protobuf::Kite::ResponseHeaders m;
    std::string expected = "resh id 5 [";
    for (const auto& c : cases) {
        m.add_header(c.line);
        expected += c.expected;
    }
    EXPECT_EQ(text(ResponseHeaders(m, 5)), expected + "]");
}

TEST(RequestRecords, LegacySuperglobalsTakeStartOrChangedValues)
{
    vorn::protobuf::Kite::Superglobals m;
    for (const char* name : {"_GET", "_COOKIE"}) {
        auto* e = m.add_entry();
        e->set_name(name);
        auto* v = e->add_variable();
        v->set_name("a");
        // A legacy value needs its type number as well as the member; 4 makes the record read the
        // integer.
        v->mutable_value()->set_type(4);
        v->mutable_value()->set_int_value(1);
    }
    m.add_entry()->set_name("_POST");

    // The tag argument chooses between start values and changed values of the same message.
    EXPECT_EQ(text(Superglobals(m, 2, Superglobals::init_t{})),
              "sg id 2 [s\"_GET\"=>[s\"a\"=>i1,],s\"_COOKIE\"=>[s\"a\"=>i1,],s\"_POST\"=>[],]");
    // Nothing changed: every superglobal is still listed, with an empty array.
    EXPECT_EQ(text(Superglobals(m, 2, Superglobals::change_t{})),
              "sg id 2 [s\"_GET\"=>[],s\"_COOKIE\"=>[],s\"_POST\"=>[],]");
}

TEST(RequestRecords, V1RecordsOfAnotherEventStayEmpty)
{
    v1::NotifyRequest n;
    n.mutable_request_id()->set_value(8);
    // The notification carries an error, so the records below find no part of their own and take
    // over just the id 8.
    n.mutable_error()->mutable_php_error()->set_message("x");
    EXPECT_EQ(text(RInit(n)), "rinit id 8 time 0s0n php 0.0.0\"\"/0 node \"\" \"\" \"\" pid 0 token - tp -");
    EXPECT_EQ(text(ResponseBody(n)), "body id 8 \"\" 0 \"\"");
    EXPECT_EQ(text(ResponseHeaders(n)), "resh id 8 []");
    EXPECT_EQ(text(Superglobals(n, Superglobals::init_t{})), "sg id 8 []");
    EXPECT_EQ(text(Superglobals(n, Superglobals::change_t{})), "sg id 8 []");
}

// Every store keeps the method in a column of 16 characters: a longer one is cut once, where the
// record is made, with one warning per node a minute.
TEST(RequestRecords, MethodsLongerThanTheColumnAreCutWithOneWarningPerNode)
{
    // Must exist before the first record is made, or the warnings counted below would already be
    // gone.
    OrreryTest::LogCapture log(VLogger::Warning);
    const std::string forty(40, 'M');
    // The repeated node and the two families make four cut records for cut-web1 and two for
    // cut-web2, yet one warning each. The limit is therefore shared by both families and outlives
    // a single record.
    for (const char* node : {"cut-web1", "cut-web1", "cut-web2"}) {
        vorn::protobuf::VornPHP::RInitData legacy;
        legacy.set_node_name(node);
        legacy.set_method(forty);
        EXPECT_EQ(RInit(legacy, 5)->method, QString(16, 'M'));
        v1::NotifyRequest n;
        n.mutable_rinit()->mutable_info()->set_node_name(node);
        n.mutable_rinit()->mutable_request()->set_method(forty);
        EXPECT_EQ(RInit(n)->method, QString(16, 'M'));
    }
    EXPECT_EQ(log.count("HTTP method of 40 characters from the node 'cut-web1' cut to 16"), 1);
    EXPECT_EQ(log.count("HTTP method of 40 characters from the node 'cut-web2' cut to 16"), 1);

    // A method of the column's width stays whole, and a surrogate pair is never split.
    vorn::protobuf::VornPHP::RInitData fits;
    fits.set_method(std::string(16, 'P'));
    EXPECT_EQ(RInit(fits, 6)->method, QString(16, 'P'));
    vorn::protobuf::VornPHP::RInitData pair;
    // The four bytes are one character that takes two QString units, so the method has 15 + 2 =
    // 17. A plain cut at 16 would leave half of the pair, so the whole character goes and 15 units
    // remain.
    pair.set_method(std::string(15, 'P') + "\xF0\x9F\x98\x80");
    EXPECT_EQ(RInit(pair, 7)->method, QString(15, 'P'));
}
