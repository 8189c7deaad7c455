// Decoding a realistic request start (request line, headers, posted data, 60 superglobal entries with
// nested arrays) from the wire into shared records, for both message families. And a huge one as the
// node link decodes it from the frame under the default data bound: request headers and
// superglobals of 20 MB of one-byte entries each, against protobuf's parse of the same bytes (the
// floor).

#include "data/php_bounded_decoder.h"
#include "data/records.h"
#include "ox_data_bound.h"

#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/vornphp.pb.h"

#include "benchmark_options.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace v1 = orrery::rpc::php::v1;
namespace legacy = vorn::protobuf;
using namespace orrery::data;

// Both builders share these two counts, so a change moves the input of both request-start
// benchmarks together.
constexpr int SuperglobalEntries = 60;
constexpr int Headers = 12;

// Serializes one message that carries the whole request start. The benchmarks call it before their
// timed loops, so the cost of building it stays out of the figures.
std::string v1Bytes()
{
    v1::NotifyRequest n;
    n.mutable_request_id()->set_value(123456);
    n.mutable_time()->set_seconds(1700000000);
    auto* rinit = n.mutable_rinit();
    auto* info = rinit->mutable_info();
    info->set_node_name("web-07.example.org");
    info->set_pid(31337);
    info->mutable_php_version()->set_major(8);
    info->mutable_php_version()->set_minor(3);
    info->mutable_php_version()->set_patch(4);
    auto* req = rinit->mutable_request();
    req->set_method("POST");
    req->set_target("/shop/checkout?step=2&currency=EUR");
    req->set_kite_token("0123456789abcdef0123456789abcdef");
    for (int i = 0; i < Headers; ++i) {
        auto* e = req->mutable_headers()->add_element();
        e->set_str_key("X-Header-" + std::to_string(i));
        e->mutable_value()->set_string_value("value number " + std::to_string(i) + " with some length to it");
    }
    req->mutable_post_data()->set_content_type("application/x-www-form-urlencoded");
    req->mutable_post_data()->set_data(std::string(512, 'p'));
    // The length is written by hand and must follow the size of the data above, 512 bytes of 'p'.
    req->mutable_post_data()->set_content_length(512);

    // _SERVER with 60 variables, some of them nested arrays.
    auto* server = rinit->mutable_superglobals()->add_element();
    server->set_str_key("_SERVER");
    auto* vars = server->mutable_value()->mutable_array_value();
    for (int i = 0; i < SuperglobalEntries; ++i) {
        auto* e = vars->add_element();
        e->set_str_key("VARIABLE_" + std::to_string(i));
        // The test for 6 has to come before the test for 3, because multiples of 6 are multiples
        // of 3 too. Of the 60 variables, 10 (0, 6, ... 54) become arrays of four strings, 10 (3,
        // 9, ... 57) integers such as 3000 for i = 3, and the other 40 strings.
        if (i % 6 == 0) {
            auto* nested = e->mutable_value()->mutable_array_value();
            for (int j = 0; j < 4; ++j) {
                auto* ne = nested->add_element();
                ne->set_int_key(j);
                ne->mutable_value()->set_string_value("item " + std::to_string(j));
            }
        } else if (i % 3 == 0) {
            e->mutable_value()->set_int_value(i * 1000);
        } else {
            e->mutable_value()->set_string_value("/var/www/html/app/value/" + std::to_string(i));
        }
    }
    return n.SerializeAsString();
}

// In the legacy family a request start is four separate messages, so their bytes are kept apart
// and parsed one by one.
struct LegacyBytes {
    std::string rinit, headers, post, superglobals;
};

// None of the four messages is given a request id here; the benchmark passes it to the record
// constructors instead.
LegacyBytes legacyBytes()
{
    LegacyBytes b;
    legacy::VornPHP::RInitData r;
    r.set_method("POST");
    r.set_target("/shop/checkout?step=2&currency=EUR");
    r.set_node_name("web-07.example.org");
    r.set_kite_token("0123456789abcdef0123456789abcdef");
    r.mutable_php_version()->set_major(8);
    r.set_pid(31337);
    b.rinit = r.SerializeAsString();

    legacy::Kite::RequestHeaders h;
    // A legacy header is a single "name: value" line, where the v1 message holds the name as key
    // and the value apart.
    for (int i = 0; i < Headers; ++i)
        h.add_header("X-Header-" + std::to_string(i) + ": value number " + std::to_string(i) + " with some length to it");
    b.headers = h.SerializeAsString();

    legacy::Kite::RawPostData p;
    p.set_content_type("application/x-www-form-urlencoded");
    p.set_data(std::string(512, 'p'));
    p.set_content_length(512);
    b.post = p.SerializeAsString();

    legacy::Kite::Superglobals s;
    auto* server = s.add_entry();
    server->set_name("_SERVER");
    for (int i = 0; i < SuperglobalEntries; ++i) {
        auto* v = server->add_variable();
        v->set_name("VARIABLE_" + std::to_string(i));
        // Here all 20 multiples of 3 are integers and nothing is nested, while the v1 input turns
        // half of those into arrays. The two inputs are alike in size of list but not equal in
        // content.
        if (i % 3 == 0) {
            // The type number is set beside the value and has to change with it: 4 accompanies the
            // integer, 3 the string in the other branch.
            v->mutable_value()->set_type(4);
            v->mutable_value()->set_int_value(i * 1000);
        } else {
            v->mutable_value()->set_type(3);
            v->mutable_value()->set_string_value("/var/www/html/app/value/" + std::to_string(i));
        }
    }
    b.superglobals = s.SerializeAsString();
    return b;
}

void BM_DecodeRequestStartV1(benchmark::State& state)
{
    const std::string bytes = v1Bytes();
    int64_t records = 0;
    for (auto _ : state) {
        // A fresh message per iteration keeps protobuf from reusing memory of the previous parse,
        // so allocation and destruction are part of the measured cost.
        v1::NotifyRequest n;
        n.ParseFromString(bytes);
        php::RInit rinit(n);
        php::RequestHeaders headers(n);
        php::PostData post(n);
        php::Superglobals superglobals(n, php::Superglobals::init_t{});
        // The results are otherwise unused; handing the record pointers to DoNotOptimize keeps the
        // compiler from dropping the work that made them.
        benchmark::DoNotOptimize(rinit.data());
        benchmark::DoNotOptimize(headers.data());
        benchmark::DoNotOptimize(post.data());
        benchmark::DoNotOptimize(superglobals.data());
        records += 4;
    }
    // kIsRate divides the total by the measured time. An iteration adds 4 records, so 4 million
    // records per second means one million request starts per second.
    state.counters["records"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeRequestStartV1);

void BM_DecodeRequestStartLegacy(benchmark::State& state)
{
    const LegacyBytes bytes = legacyBytes();
    int64_t records = 0;
    for (auto _ : state) {
        legacy::VornPHP::RInitData r;
        r.ParseFromString(bytes.rinit);
        legacy::Kite::RequestHeaders h;
        h.ParseFromString(bytes.headers);
        legacy::Kite::RawPostData p;
        p.ParseFromString(bytes.post);
        legacy::Kite::Superglobals s;
        s.ParseFromString(bytes.superglobals);
        // The id is the one that the v1 message carries inside itself.
        php::RInit rinit(r, 123456);
        php::RequestHeaders headers(h, 123456);
        php::PostData post(p, 123456);
        php::Superglobals superglobals(s, 123456, php::Superglobals::init_t{});
        benchmark::DoNotOptimize(rinit.data());
        benchmark::DoNotOptimize(headers.data());
        benchmark::DoNotOptimize(post.data());
        benchmark::DoNotOptimize(superglobals.data());
        records += 4;
    }
    state.counters["records"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeRequestStartLegacy);

// Builds the list by repeating the bytes of a one-element array. This works because protobuf
// merges concatenated messages by appending their repeated fields, so the text parses as one long
// array without millions of add_element calls.
std::string hugeStart()
{
    // 20u << 20 is 20,971,520 bytes. The loop stops at the first size that reaches it, and the
    // list goes in twice, as headers and as _SERVER, so the result exceeds 40 MiB.
    constexpr std::size_t Size = 20u << 20;
    v1::VornArray one;
    one.add_element()->set_str_key("a");
    const std::string element = one.SerializeAsString();
    std::string elements;
    while (elements.size() < Size)
        elements += element;
    v1::NotifyRequest n;
    n.mutable_request_id()->set_value(123456);
    auto* rinit = n.mutable_rinit();
    rinit->mutable_request()->mutable_headers()->ParseFromString(elements);
    auto* server = rinit->mutable_superglobals()->add_element();
    server->set_str_key("_SERVER");
    server->mutable_value()->mutable_array_value()->ParseFromString(elements);
    return n.SerializeAsString();
}

void BM_DecodeHugeStartBounded(benchmark::State& state)
{
    const std::string bytes = hugeStart();
    // Built once outside the loop, so only decoding is timed.
    const php::BoundedDecoder decoder(Orrery::DataBound::chars(Orrery::DataBound::DefaultMiB));
    for (auto _ : state) {
        // An empty result means the decoder refused the bytes. That must end the run as an error,
        // since a quick refusal would otherwise show up as a very fast decode.
        auto n = decoder.notification(bytes);
        if (!n)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(n);
    }
    // Both factors are widened before multiplying: 100 iterations over 40 MiB are already about
    // 4.2 billion bytes, past 32 bits.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DecodeHugeStartBounded)->Unit(benchmark::kMillisecond);

// The floor: protobuf's own parse of the same bytes.
void BM_DecodeHugeStartParseFloor(benchmark::State& state)
{
    // The input is the same as in the bounded benchmark, so the two byte rates can be compared
    // directly.
    const std::string bytes = hugeStart();
    for (auto _ : state) {
        v1::NotifyRequest n;
        if (!n.ParseFromArray(bytes.data(), int(bytes.size())))
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DecodeHugeStartParseFloor)->Unit(benchmark::kMillisecond);

// Handing a record to several consumers copies one pointer.
void BM_CopyRecordHandle(benchmark::State& state)
{
    // Parsing and building the record happen once, before timing. An iteration then covers making
    // a copy of the handle and destroying it.
    v1::NotifyRequest n;
    n.ParseFromString(v1Bytes());
    const php::Superglobals superglobals(n, php::Superglobals::init_t{});
    for (auto _ : state) {
        php::Superglobals copy = superglobals;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyRecordHandle);

} // namespace

int main(int argc, char** argv)
{
    // Options are handled first because RunSpecifiedBenchmarks selects and runs the registered
    // benchmarks with the settings in force when it is called.
    benchopt::benchmark_options(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
