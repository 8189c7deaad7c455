// The legacy frame: header bytes, type and field readers, payload boundaries.

#include <ox_legacy_message.h>

#include "vorn/vornphp.pb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies the bytes as they are, without checking them, so a test can also build frames too short
// to hold a header. The empty case skips memcpy because an empty vector's data() may be null.
Orrery::Message frameOf(const std::vector<uint8_t>& bytes)
{
    ZMQ::Message msg(bytes.size());
    if (!bytes.empty())
        std::memcpy(msg.data(), bytes.data(), bytes.size());
    return Orrery::Message(std::move(msg));
}

// A frame with a valid header of the given first two bytes, padded to `size`.
Orrery::Message frameWithType(uint8_t b0, uint8_t b1, std::size_t size = 12)
{
    // The size must be at least 12, since the writes up to index 11 are unchecked.
    std::vector<uint8_t> bytes(size, 0);
    bytes[0] = b0;
    bytes[1] = b1;
    // Bytes 8 to 11 hold the API version, high byte first: 0x0134FFEB is 20250603.
    bytes[8] = 0x01;
    bytes[9] = 0x34;
    bytes[10] = 0xFF;
    bytes[11] = 0xEB;
    return frameOf(bytes);
}

TEST(LegacyFrame, HeaderBytes)
{
    uint8_t header[12];
    // The time sits in bytes 4 to 7, high byte first: 1700000000 is 0x6553F100.
    Orrery::Message::writeHeader(header, 2, 1700000000);
    const uint8_t expected[12] = {0x30, 0x02, 0x00, 0x00, 0x65, 0x53, 0xF1, 0x00, 0x01, 0x34, 0xFF, 0xEB};
    EXPECT_EQ(0, std::memcmp(header, expected, 12));

    // The type takes 12 bits and shares byte 0 with the version: version 3 and type 0x123 give
    // 0x31, then 0x23.
    Orrery::Message::writeHeader(header, 0x123, 0);
    EXPECT_EQ(header[0], 0x31);
    EXPECT_EQ(header[1], 0x23);

    const Orrery::Message ack(Orrery::MessageType::ACK, std::size_t(0));
    ASSERT_TRUE(ack.valid());
    EXPECT_EQ(ack.size(), 12u);
    EXPECT_EQ(ack.type(), Orrery::MessageType::ACK);
    EXPECT_EQ(ack.headerVersion(), 3);
    EXPECT_EQ(ack.apiVersion(), 20250603);
    EXPECT_TRUE(ack.payload().isEmpty());
}

TEST(LegacyFrame, TypeReading)
{
    struct Case {
        uint8_t b0, b1;
        Orrery::MessageType type;
        int raw;
    };
    // The type is the low nibble of the first byte followed by the second, so 0x3F 0xFF gives
    // 0xFFF, or 4095. Numbers without an enumerator read as UNKNOWN, but rawType() still returns
    // them.
    const Case cases[] = {
        {0x3F, 0xFF, Orrery::MessageType::UNKNOWN, 4095},
        {0x30, 0x35, Orrery::MessageType::JQ_DONE, 53},
        {0x30, 0x36, Orrery::MessageType::UNKNOWN, 54},
        {0x30, 0x37, Orrery::MessageType::UNKNOWN, 55},
        {0x20, 0x0A, Orrery::MessageType::RINIT, 10}, // the version nibble does not change the type
    };
    for (const Case& c : cases) {
        const Orrery::Message m = frameWithType(c.b0, c.b1);
        EXPECT_EQ(m.type(), c.type) << c.raw;
        EXPECT_EQ(m.rawType(), c.raw);
    }

    // Eleven bytes are one short of a header, so each reader gives its fallback, even though the
    // version nibble and the type bytes are present.
    const Orrery::Message shortFrame = frameOf({0x30, 0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x34, 0xFF});
    EXPECT_EQ(shortFrame.type(), Orrery::MessageType::UNKNOWN);
    EXPECT_EQ(shortFrame.headerVersion(), 15);
    EXPECT_EQ(shortFrame.apiVersion(), -1);
    EXPECT_TRUE(shortFrame.payload().isEmpty());

    // A different API version is reported as it stands, here one lower (0xEA instead of 0xEB), so
    // comparing it is left to the caller.
    const Orrery::Message wrongApi = frameOf({0x20, 0x00, 0, 0, 0, 0, 0, 0, 0x01, 0x34, 0xFF, 0xEA});
    EXPECT_EQ(wrongApi.headerVersion(), 2);
    EXPECT_EQ(wrongApi.apiVersion(), 20250602);
}

TEST(LegacyFrame, RequestIdAndPayloadBoundaries)
{
    // Request-scoped: the payload starts after the 4-byte id, and only from 17 bytes.
    Orrery::Message sixteen = frameWithType(0x30, 0x0B, 16);
    // Byte 15 is the lowest byte of the id in bytes 12 to 15, so the id is 7. The frame ends
    // there, leaving no payload.
    sixteen.data()[15] = 7;
    EXPECT_EQ(sixteen.requestId(), 7);
    EXPECT_TRUE(sixteen.payload().isEmpty());

    Orrery::Message seventeen = frameWithType(0x30, 0x22, 17);
    seventeen.data()[16] = 0xAB;
    ASSERT_EQ(seventeen.payload().size(), 1);
    EXPECT_EQ(uint8_t(seventeen.payload()[0]), 0xAB);

    // Type 48 is request-scoped as well; LOGIN is not.
    EXPECT_EQ(frameWithType(0x30, 0x30, 17).payload().size(), 1);
    // Without an id the payload starts right after the header at byte 12, so 13 bytes carry one
    // byte and 12 carry none.
    EXPECT_EQ(frameWithType(0x30, 0x00, 13).payload().size(), 1);
    EXPECT_TRUE(frameWithType(0x30, 0x00, 12).payload().isEmpty());

    // A set top bit reads as a negative, i.e. invalid, id.
    Orrery::Message topBit = frameWithType(0x30, 0x0A, 16);
    // The id bytes become 0x80000001, which is negative as a signed 32-bit number.
    topBit.data()[12] = 0x80;
    topBit.data()[15] = 0x01;
    EXPECT_LT(topBit.requestId(), 0);
}

TEST(LegacyFrame, ProtobufPayloadAndHandOver)
{
    vorn::protobuf::VornPHP::Error error;
    error.set_text("Unknown request ID");
    Orrery::Message nack(Orrery::MessageType::NACK, error);
    ASSERT_TRUE(nack.valid());
    EXPECT_EQ(nack.type(), Orrery::MessageType::NACK);
    EXPECT_EQ(nack.size(), 12 + error.ByteSizeLong());

    vorn::protobuf::VornPHP::Error parsed;
    ASSERT_TRUE(parsed.ParseFromArray(nack.payload().data(), int(nack.payload().size())));
    EXPECT_EQ(parsed.text(), "Unknown request ID");
    // The code was never set, so it parses as the protobuf default of 0.
    EXPECT_EQ(parsed.code(), 0);

    // Handing a frame over leaves it empty; a large one's bytes are not copied.
    error.set_text(std::string(200, 'x'));
    Orrery::Message large(Orrery::MessageType::NACK, error);
    // The address is kept to compare after the hand-over: an equal pointer shows the buffer itself
    // moved. ZMQ stores very small messages inside the message object, where this would not hold,
    // hence the 200 characters.
    const void* bytes = large.data();
    ZMQ::Message taken = large.take();
    EXPECT_EQ(taken.data(), bytes);
    EXPECT_EQ(taken.size(), 12 + error.ByteSizeLong());
    EXPECT_EQ(large.size(), 0u);
    EXPECT_EQ(large.type(), Orrery::MessageType::UNKNOWN);
}

} // namespace
