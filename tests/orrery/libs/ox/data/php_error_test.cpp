/*
 * Turns v1 and legacy PHP error messages into records and compares them field by field or through
 * their one-line text. In v1 the member that is set decides between error, exception and
 * undefined; in the legacy message the error type number does.
 */
#include "data/records.h"

#include "orrery/php.pb.h"
#include "record_text.h"
#include "vorn/kite.pb.h"

#include <gtest/gtest.h>

using namespace orrery::data::php;
using recordtext::text;
namespace v1 = orrery::rpc::php::v1;

TEST(PhpErrors, SeverityKeepsOneToThreeOnly)
{
    // Numbers outside 1 to 3 fall back to 0, so 4 and -1 give the same severity as 0.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {7, 0}, {-1, 0}};
    for (auto [sent, kept] : cases) {
        v1::Error e;
        e.set_severity(v1::Severity(sent));
        EXPECT_EQ(Error(e).severity, kept) << "v1 " << sent;
        vorn::protobuf::Kite::Error l;
        l.set_severity(sent);
        EXPECT_EQ(Error(l).severity, kept) << "legacy " << sent;
    }
}

TEST(PhpErrors, V1NotificationKinds)
{
    v1::NotifyRequest empty;
    empty.mutable_request_id()->set_value(3);
    // Calling the mutable accessor alone marks the member as present, which is enough for an error
    // with zero fields instead of undef.
    empty.mutable_error();
    EXPECT_EQ(text(ErrorData(empty)), "error id 3 time 0s0n msg \"\" E sev 0 type 0 \"\" at - st -");

    v1::NotifyRequest other;
    other.mutable_rinit();
    EXPECT_EQ(text(ErrorData(other)), "error id 0 time 0s0n msg \"\" undef at - st -");

    v1::NotifyRequest withEmptyTrace;
    withEmptyTrace.mutable_error()->mutable_exception()->mutable_stack_trace();
    const ErrorData r(withEmptyTrace);
    ASSERT_TRUE(r->stack_trace.has_value()) << "a present but empty trace stays present";
    EXPECT_TRUE(r->stack_trace->isEmpty());
}

TEST(PhpErrors, LegacyErrorTypeZeroIsAnException)
{
    vorn::protobuf::Kite::Error m;
    m.set_type_or_class("LogicException");
    m.set_exception_code("E12");
    m.set_line(40); // without a file name there is no location
    EXPECT_EQ(text(ErrorData(m, 1)), "error id 1 time 0s0n msg \"\" X \"LogicException\" code \"E12\" at - st -");

    m.set_error_type(2);
    m.set_file_name("/a.php");
    EXPECT_EQ(text(ErrorData(m, 1)), "error id 1 time 0s0n msg \"\" E sev 0 type 2 \"LogicException\" at \"/a.php\":40-0 st -");
}

TEST(PhpErrors, FramesKeepOrderAndAFrameWithoutFunctionKeepsItsId)
{
    v1::StackTrace st;
    // The ids descend, 5 before 2, so sorting the frames by id would change the text.
    st.add_frame()->set_frame_id(5);
    auto* f = st.add_frame();
    f->set_frame_id(2);
    f->mutable_function()->set_function_name("main");
    f->mutable_function()->mutable_value()->set_bool_value(true);
    EXPECT_EQ(text(StackTrace(st)), "{fn \"\" args [] value - at - frame 5;fn \"main\" args [] value true at - frame 2;}");
}
