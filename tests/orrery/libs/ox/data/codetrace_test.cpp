/*
 * Checks how code-trace records are built from both protocols: the dump header as one big-endian
 * block, and memory chunks that own the ZMQ message they came in. The header tests compare the
 * record's text as hex, so each digit's position is part of the expectation. The chunk tests pass
 * messages by move, either made locally or received over an in-process socket pair, and look at
 * the payload view, the source pointer and the flag for further frames.
 */
#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"

#include "orrery/codetrace.pb.h"
#include "record_text.h"
#include "vorn/ct.pb.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace orrery::data::codetrace;
using recordtext::text;
namespace v1 = orrery::rpc::codetrace::v1;

TEST(CodeTraceHeader, LaysOutTheDumpHeaderBigEndian)
{
    // Field widths show in the expected hex: format version 0x102 shrinks to the byte 02, and the
    // id 0x180000005 to its low 32 bits, 80000005, while the record's own id stays whole.
    vorn::protobuf::CT::Header m;
    m.set_format_version(0x102); // low 8 bits only
    m.set_flags(0x3);
    m.set_reason(1);
    m.set_php_api_version(0x01020304);
    m.set_data_size(0x0A0B0C0D);
    m.set_add_data_size(0x11121314);
    m.set_data_address(0x2122232425262728ULL);
    m.set_add_data_address(0x3132333435363738ULL);
    const Header h(m, 0x1'8000'0005LL);
    EXPECT_EQ(h->request_id.value(), 0x1'8000'0005LL) << "the record keeps the full id";
    EXPECT_EQ(text(h), "ct id 6442450949 reason 1 "
                       "43540203" "80000005" "01020304" "0a0b0c0d" "11121314"
                       "2122232425262728" "3132333435363738");
}

TEST(CodeTraceHeader, ReasonsOfBothFamilies)
{
    // Legacy reasons 0 to 3 pass unchanged and values outside that range, 7 and -1 here, become 3.
    // The v1 numbers sit one higher, so 1 gives 0, 3 gives 2, and the unset value 0 falls back to
    // 3.
    const std::pair<int, int> legacyCases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 3}, {-1, 3}};
    for (auto [sent, reason] : legacyCases) {
        vorn::protobuf::CT::Header m;
        m.set_reason(sent);
        EXPECT_EQ(Header(m, 1)->dump_reason, reason) << "legacy " << sent;
    }
    const std::pair<int, int> v1Cases[] = {{0, 3}, {1, 0}, {2, 1}, {3, 2}, {4, 3}};
    for (auto [sent, reason] : v1Cases) {
        v1::NotifyRequest n;
        n.mutable_header()->mutable_request()->set_reason(v1::Reason(sent));
        EXPECT_EQ(Header(n)->dump_reason, reason) << "v1 " << sent;
    }
}

TEST(CodeTraceHeader, V1WithoutDumpHeaderOrRequestPart)
{
    // With no header part the block holds zeros after version 01, even where the id would stand,
    // although the record still reports 77.
    v1::NotifyRequest requested;
    requested.mutable_request_id()->set_value(77);
    requested.mutable_requested();
    EXPECT_EQ(text(Header(requested)), "ct id 77 reason 3 435401000000000000000000000000000000000000000000000000000000000000000000");

    // Here the block is filled, with id 0x4d and data size 0x10, and just the reason falls back to
    // 3.
    v1::NotifyRequest noRequestPart;
    noRequestPart.mutable_request_id()->set_value(77);
    noRequestPart.mutable_header()->set_format_version(2);
    noRequestPart.mutable_header()->set_data_size(16);
    EXPECT_EQ(text(Header(noRequestPart)), "ct id 77 reason 3 435402000000004d00000000000000100000000000000000000000000000000000000000");
}

namespace {

ZMQ::Message frame(std::size_t size)
{
    // The differing last byte shows that a payload reaches the very end of the frame.
    ZMQ::Message m(size);
    std::memset(m.data(), 'x', size);
    if (size)
        static_cast<char*>(m.data())[size - 1] = 'z';
    return m;
}

} // namespace

TEST(CodeTraceChunk, LegacyChunkStartsAfterHeaderAndRequestId)
{
    // The offset 16 is what precedes the payload: 16 bytes leave nothing and a null pointer, 17
    // leave one byte.
    const Data empty(frame(16), 3, 16);
    EXPECT_EQ(empty->payload().size(), 0);
    EXPECT_EQ(empty->payload_data, nullptr);

    const AddData one(frame(17), 3, 16);
    ASSERT_EQ(one->payload().size(), 1);
    EXPECT_EQ(one->payload()[0], 'z');
    EXPECT_FALSE(one->more);
    EXPECT_EQ(one->request_id.value(), 3);

    ZMQ::Message big = frame(4096);
    // Taken before the move, since the pointer check needs the original address: a large message
    // keeps its buffer when moved.
    const void* bytes = big.data();
    const Data chunk(std::move(big), 3, 16);
    EXPECT_EQ(big.size(), 0u) << "the message moved into the record";
    EXPECT_EQ(chunk->payload_data, static_cast<const char*>(bytes) + 16) << "the bytes are not copied";
    EXPECT_EQ(chunk->payload().size(), 4080);

    EXPECT_EQ(Data(frame(10), 3, 16)->payload().size(), 0) << "offset beyond the frame";
    EXPECT_EQ(Data(frame(10), 3, 0)->payload().size(), 0) << "offset 0 is refused";
}

TEST(CodeTraceChunk, V1ChunkIsTheWholeFrameAndKnowsWhetherMoreFollow)
{
    void* ctx = zmq_ctx_new();
    void* tx = zmq_socket(ctx, ZMQ_PAIR);
    void* rx = zmq_socket(ctx, ZMQ_PAIR);
    ASSERT_EQ(zmq_bind(rx, "inproc://chunks"), 0);
    ASSERT_EQ(zmq_connect(tx, "inproc://chunks"), 0);
    ASSERT_EQ(zmq_send(tx, "abc", 3, ZMQ_SNDMORE), 3);
    ASSERT_EQ(zmq_send(tx, "de", 2, 0), 2);

    {
        // The inner block destroys the records before the sockets and context are closed.
        zmq_msg_t first, last;
        zmq_msg_init(&first);
        zmq_msg_init(&last);
        ASSERT_EQ(zmq_msg_recv(&first, rx, 0), 3);
        ASSERT_EQ(zmq_msg_recv(&last, rx, 0), 2);
        const Data a(std::move(first), 5);
        const Data b(std::move(last), 5);
        zmq_msg_close(&first); // moved from: closing the empty shell is harmless
        zmq_msg_close(&last);
        EXPECT_TRUE(a->more);
        EXPECT_FALSE(b->more);
        EXPECT_EQ(a->payload(), QByteArrayView("abc"));
        EXPECT_EQ(b->payload(), QByteArrayView("de"));
        const Data copy = a;
        EXPECT_TRUE(copy.same(a));
    }
    zmq_close(tx);
    zmq_close(rx);
    zmq_ctx_term(ctx);
}
