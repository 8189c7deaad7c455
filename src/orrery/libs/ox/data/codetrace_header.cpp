/*
 * Turns a code-trace notification into the 36 header bytes of a dump. Both message constructors
 * copy the message's numbers into a Fields value, and layOut then writes them, with the request
 * id, at fixed offsets. The dump reason is kept beside the bytes and is not part of them.
 */
#include "data/codetrace_header.h"

#include "orrery/codetrace.pb.h"
#include "vorn/ct.pb.h"

namespace orrery::data::codetrace::detail {

namespace {

// Shifting instead of copying memory makes the result independent of the host's byte order:
// 0x01020304 gives 01 02 03 04.
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (56 - 8 * i));
}

struct Fields {
    uint32_t version = 1;
    uint32_t flags = 0;
    uint32_t php_api_version = 0;
    uint32_t data_size = 0;
    uint32_t add_data_size = 0;
    uint64_t data_address = 0;
    uint64_t add_data_address = 0;
};

// The fields fill the array without gaps: four single bytes, four 32-bit numbers from offset 4,
// two 64-bit numbers from 20, ending at 28 + 8 = Size.
void layOut(std::array<uint8_t, Header::Size>& h, php::RequestId id, const Fields& f)
{
    h[0] = 'C';
    h[1] = 'T';
    h[2] = uint8_t(f.version);
    h[3] = uint8_t(f.flags);
    // The id has 32 bits here, so only its low half is written.
    put32(&h[4], uint32_t(uint64_t(id.value())));
    put32(&h[8], f.php_api_version);
    put32(&h[12], f.data_size);
    put32(&h[16], f.add_data_size);
    put64(&h[20], f.data_address);
    put64(&h[28], f.add_data_address);
}

} // namespace

Header::Header()
{
    layOut(header, request_id, Fields{});
}

Header::Header(const vorn::protobuf::CT::Header& msg, php::RequestId id) : request_id(id)
{
    const int32_t reason = msg.reason();
    // Negative reasons and those above 2 become ReasonUnknown before the narrowing, so 256 cannot
    // wrap to 0.
    dump_reason = (reason >= 0 && reason <= 2) ? uint8_t(reason) : uint8_t(ReasonUnknown);
    Fields f;
    f.version = msg.format_version();
    f.flags = msg.flags();
    f.php_api_version = msg.php_api_version();
    f.data_size = msg.data_size();
    f.add_data_size = msg.add_data_size();
    f.data_address = msg.data_address();
    f.add_data_address = msg.add_data_address();
    layOut(header, request_id, f);
}

// The v1 reasons are numbered from 1 (0 is unknown); the dump file counts from 0.
Header::Header(const orrery::rpc::codetrace::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? php::RequestId(msg.request_id()) : php::RequestId())
{
    // request_id still keeps the message's id, and dump_reason stays ReasonUnknown.
    if (!msg.has_header()) {
        // Without a dump header the request-id bytes stay 0 as well.
        layOut(header, php::RequestId(), Fields{});
        return;
    }
    const auto& h = msg.header();
    const int reason = h.request().reason();
    // Reason 1 becomes 0 and 3 becomes 2, while 0 and 4 both end as ReasonUnknown.
    dump_reason = (reason >= 1 && reason <= 3) ? uint8_t(reason - 1) : uint8_t(ReasonUnknown);
    Fields f;
    f.version = h.format_version();
    f.flags = h.flags();
    f.php_api_version = h.php_api_version();
    f.data_size = h.data_size();
    f.add_data_size = h.add_data_size();
    f.data_address = h.data_address();
    f.add_data_address = h.add_data_address();
    layOut(header, request_id, f);
}

} // namespace orrery::data::codetrace::detail
