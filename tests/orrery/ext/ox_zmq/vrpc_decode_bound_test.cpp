// The walk that bounds what decoding a version-3 request may cost before anything is built: many
// small entries (known or unknown, in groups too) pass the bound, one large string does not.

#include "node_sim.h"

#include <vrpc.h>

#include "orrery/common.pb.h"
#include "orrery/jobqueue.pb.h"

#include <gtest/gtest.h>

namespace {

using nodesim::lengthField;
using nodesim::repeatedTo;

TEST(VrpcDecodeBound, EntriesAreCountedWhereverTheyStand)
{
    const std::size_t bound = std::size_t(1) << 20;
    const std::size_t many = std::size_t(1) << 20; // bytes of two-byte entries: 512 Ki entries
    // An unknown group (field 15) of empty length-delimited fields, closed.
    const std::string unknownGroup = "\x7b" + repeatedTo(lengthField(1, ""), many) + "\x7c";
    struct Case {
        const char* name;
        const google::protobuf::Descriptor* type;
        std::string bytes;
        bool within;
    } cases[] = {
        {"empty", orrery::rpc::v1::UpdateNodeDataRequest::descriptor(), "", true},
        {"a few modules", orrery::rpc::v1::UpdateNodeDataRequest::descriptor(),
         lengthField(1, repeatedTo(lengthField(1, lengthField(1, "json")), 600)), true},
        {"one large string", orrery::rpc::jobqueue::v1::QueueRequest::descriptor(),
         lengthField(1, lengthField(2, std::string(8 << 20, 'q'))), true},
        {"many empty modules", orrery::rpc::v1::UpdateNodeDataRequest::descriptor(),
         lengthField(1, repeatedTo(lengthField(1, ""), many)), false},
        {"many empty directives", orrery::rpc::v1::UpdateNodeDataRequest::descriptor(),
         lengthField(2, repeatedTo(lengthField(1, ""), many)), false},
        {"many unknown fields", orrery::rpc::jobqueue::v1::QueueListRequest::descriptor(),
         repeatedTo(lengthField(9, ""), many), false},
        {"an unknown group of many fields", orrery::rpc::jobqueue::v1::QueueListRequest::descriptor(), unknownGroup,
         false},
        // Left to the parse, which refuses it.
        {"malformed", orrery::rpc::v1::UpdateNodeDataRequest::descriptor(), std::string("\x0a\xff\xff\xff\xff\x0f", 6),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orrery::rpc::withinDecodeBound(c.type, c.bytes, bound), c.within);
    }
}

} // namespace
