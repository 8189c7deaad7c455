// Random bytes into every decoder of both message families: the first byte picks the message, the
// rest is its wire form. Whatever parses must become a complete record without crashing, and every
// field of it must be readable.

#include "data/records.h"
#include "data/vval_qvariant.h"

#include "orrery/codetrace.pb.h"
#include "orrery/kite.pb.h"
#include "orrery/monitor.pb.h"
#include "orrery/php.pb.h"
#include "record_text.h"
#include "vorn/ct.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"
#include "vorn/vornphp.pb.h"

#include <cstring>

using namespace orrery::data;
using recordtext::text;
namespace L = vorn::protobuf;
namespace N = orrery::rpc;

namespace {

// False means the bytes are no valid message of type M; callers then build no record, so a
// half-filled message never reaches a constructor.
template <class M>
bool parse(M& m, const uint8_t* data, size_t size)
{
    return m.ParseFromArray(data, int(size));
}

// Stores to a volatile can't be optimised away, so the lengths and byte sums put here really have
// to be computed.
volatile size_t sink;

void touch(const std::string& s)
{
    sink = s.size();
}

// The record is read as text, then written out as a version 1 message. The result isn't compared
// with anything: only a crash counts. The QVariant conversion starts from the parsed message, not
// from the record.
void legacyValue(const uint8_t* d, size_t n)
{
    L::VornPHP::VVal m;
    if (!parse(m, d, n))
        return;
    const php::VVal v(new php::detail::VVal(m));
    touch(text(v));
    N::php::v1::VVal out;
    v->to_protobuf(out);
    (void)VornPHPX::qvariant_from_protobuf_vval(m);
}

void legacyArray(const uint8_t* d, size_t n)
{
    L::VornPHP::VornArray m;
    if (!parse(m, d, n))
        return;
    const php::VornArray a(new php::detail::VornArray(m));
    // An array against itself, then an empty one against it: the two extremes of a key comparison.
    // The second relies on a default-constructed handle pointing to a usable array.
    touch(text(a->diff_keys(*a)));
    const php::VornArray empty;
    touch(text(empty->diff_keys(*a)));
    N::php::v1::VornArray out;
    a->to_protobuf(out);
}

// Goes one step further than legacyValue: the message written from the record is made into a
// second record and read too, so the writer's output must itself be readable.
void v1Value(const uint8_t* d, size_t n)
{
    N::php::v1::VVal m;
    if (!parse(m, d, n))
        return;
    const php::VVal v(new php::detail::VVal(m));
    touch(text(v));
    N::php::v1::VVal out;
    v->to_protobuf(out);
    const php::VVal again(new php::detail::VVal(out));
    touch(text(again));
    (void)VornPHPX::qvariant_from_protobuf_vval(m);
}

void legacyChunk(const uint8_t* d, size_t n)
{
    if (n < 1)
        return;
    // The first byte is taken as signed, so offsets run from -128 to 127 and can be negative or
    // lie past the end of the message. The bytes FF 41 42 give offset -1 and a two-byte message.
    const int64_t offset = int8_t(d[0]);
    ZMQ::Message m(n - 1);
    // With the offset byte alone the message is empty and there is nothing to copy.
    if (n > 1)
        std::memcpy(m.data(), d + 1, n - 1);
    const codetrace::Data chunk(std::move(m), 1, offset);
    const auto view = chunk->payload();
    // Adding up the bytes reads every one in the view, so a view reaching outside the message
    // shows up under a memory checker. Taking its size alone would not.
    size_t sum = 0;
    for (char c : view)
        sum += uint8_t(c);
    sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t which = data[0];
    const uint8_t* d = data + 1;
    const size_t n = size - 1;
    // Legacy records get their request id from outside the message, while the version 1
    // notifications below are built from the message alone. This id is 4294967297, above 32 bits:
    // cut to 32 bits it would become 1.
    const php::RequestId id(int64_t(0x1'0000'0001LL));

    // The remainder is 0 to 21 and each value has its case, so no default is needed; byte 22 picks
    // case 0 again. A new decoder needs both a case and a larger divisor, and changing the divisor
    // gives existing corpus files other meanings.
    switch (which % 22) {
    case 0:
        legacyValue(d, n);
        break;
    case 1:
        legacyArray(d, n);
        break;
    case 2: {
        L::VornPHP::RInitData m;
        if (parse(m, d, n))
            touch(text(php::RInit(m, id)));
        break;
    }
    case 3: {
        L::VornPHP::RShutdownData m;
        if (parse(m, d, n))
            touch(text(php::RShutdown(m, id)));
        break;
    }
    case 4: {
        L::Kite::RawPostData m;
        if (parse(m, d, n))
            touch(text(php::PostData(m, id)));
        break;
    }
    case 5: {
        L::Kite::ResponseBody m;
        if (parse(m, d, n))
            touch(text(php::ResponseBody(m, id)));
        break;
    }
    case 6: {
        L::Kite::RequestHeaders m;
        if (parse(m, d, n))
            touch(text(php::RequestHeaders(m, id)));
        break;
    }
    case 7: {
        L::Kite::ResponseHeaders m;
        if (parse(m, d, n))
            touch(text(php::ResponseHeaders(m, id)));
        break;
    }
    case 8: {
        // One message is built twice, since the tag argument selects a different constructor for
        // the initial and the changed superglobals.
        L::Kite::Superglobals m;
        if (parse(m, d, n)) {
            touch(text(php::Superglobals(m, id, php::Superglobals::init_t{})));
            touch(text(php::Superglobals(m, id, php::Superglobals::change_t{})));
        }
        break;
    }
    case 9: {
        L::Monitor::Superglobals m;
        if (parse(m, d, n))
            touch(text(php::Superglobals(m, id)));
        break;
    }
    case 10: {
        L::Kite::Error m;
        if (parse(m, d, n))
            touch(text(php::ErrorData(m, id)));
        break;
    }
    case 11: {
        L::Monitor::Event m;
        if (parse(m, d, n))
            touch(text(monitor::Event(m, id)));
        break;
    }
    case 12: {
        L::Kite::Functions m;
        if (parse(m, d, n))
            touch(text(kite::Functions(m, id)));
        break;
    }
    case 13: {
        L::Kite::Storage m;
        if (parse(m, d, n))
            touch(text(kite::Storage(m, id)));
        break;
    }
    case 14: {
        // The same bytes as the request's connections, transactions and queries.
        L::Kite::SqlConnections c;
        L::Kite::SqlTransactions t;
        L::Kite::SqlQueries q;
        // The queries record takes the other two records as arguments, so it is built only if the
        // bytes parse as all three messages. Protobuf keeps fields it doesn't know instead of
        // refusing them, which lets one input pass as several types.
        if (parse(c, d, n) && parse(t, d, n) && parse(q, d, n))
            touch(text(kite::SqlQueries(q, id, kite::SqlConnections(c), kite::SqlTransactions(t))));
        break;
    }
    case 15: {
        L::CT::Header m;
        if (parse(m, d, n))
            touch(text(codetrace::Header(m, id)));
        break;
    }
    case 16: {
        N::php::v1::NotifyRequest m;
        // Every record is built from the same request, whichever parts it carries, so the
        // constructors also have to cope with their part being absent.
        if (parse(m, d, n)) {
            touch(text(php::RInit(m)));
            touch(text(php::RShutdown(m)));
            touch(text(php::PostData(m)));
            touch(text(php::ResponseBody(m)));
            touch(text(php::RequestHeaders(m)));
            touch(text(php::ResponseHeaders(m)));
            touch(text(php::Superglobals(m, php::Superglobals::init_t{})));
            touch(text(php::Superglobals(m, php::Superglobals::change_t{})));
            touch(text(php::ErrorData(m)));
        }
        break;
    }
    case 17: {
        N::monitor::v1::NotifyRequest m;
        if (parse(m, d, n))
            touch(text(monitor::Event(m)));
        break;
    }
    case 18: {
        N::kite::v1::NotifyRequest m;
        // As in case 16, all three records come from one request; here the queries need no
        // separate connections and transactions.
        if (parse(m, d, n)) {
            touch(text(kite::Functions(m)));
            touch(text(kite::Storage(m)));
            touch(text(kite::SqlQueries(m)));
        }
        break;
    }
    case 19: {
        N::codetrace::v1::NotifyRequest m;
        if (parse(m, d, n))
            touch(text(codetrace::Header(m)));
        break;
    }
    case 20:
        v1Value(d, n);
        break;
    case 21:
        legacyChunk(d, n);
        break;
    }
    return 0;
}
