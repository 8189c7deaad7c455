/*
 * Runs the same bytes through protobuf's parser and through BoundedDecoder, and turns what each
 * yields into text so that the two can be compared as strings. The three-argument compare() picks
 * the message type and hands fill() two callables: one builds records from the parsed message, the
 * other decodes the raw bytes. The one-argument compare() unpacks kind and bound from the first
 * byte of an input and forwards the rest. seeds() packs that byte the opposite way, so the two
 * must change together with k_bounds and Kind.
 */
#include "bounded_decoder_check.h"

#include "data/php_bounded_decoder.h"
#include "data/records.h"
#include "record_text.h"

#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"

#include <climits>
#include <iterator>
#include <optional>

namespace boundedcheck {

namespace {

using namespace orrery::data::php;
using recordtext::text;
namespace v1 = orrery::rpc::php::v1;
namespace legacy = vorn::protobuf;

// Needs 33 bits, so it does not fit a 32-bit integer. Both sides get this same id for the messages
// that are read with an id given from outside.
const RequestId k_id(int64_t(0x1'0000'0001LL));

template <class Message> std::optional<Message> parsed(std::string_view bytes)
{
    // ParseFromArray takes its length as an int, so a longer input is refused before the cast
    // could change its size.
    Message m;
    if (bytes.size() > std::size_t(INT_MAX) || !m.ParseFromArray(bytes.data(), int(bytes.size())))
        return std::nullopt;
    return m;
}

template <class Record> std::string part(const std::optional<Record>& record)
{
    return record ? text(*record) : "-";
}

// The parts of a notification as the node link keeps them: a part that is absent is "-".
std::string parts(const v1::NotifyRequest& m, qsizetype max)
{
    // A protobuf getter on an absent submessage returns an empty default instance, so presence is
    // tested at each level. Without these tests an absent part would give a record of an empty
    // message instead of "-".
    const bool start = m.has_rinit() && m.rinit().has_request();
    const bool end = m.has_rshutdown() && m.rshutdown().has_response();
    std::string out;
    // The order of the six parts must stay that of the overload below, because the two results are
    // compared as whole strings.
    for (const std::string& p :
         {start && m.rinit().request().has_headers() ? text(RequestHeaders(m, max)) : "-",
          start && m.rinit().request().has_post_data() ? text(PostData(m, max)) : "-",
          m.has_rinit() && m.rinit().has_superglobals() ? text(Superglobals(m, Superglobals::init_t{}, max)) : "-",
          end && m.rshutdown().response().has_headers() ? text(ResponseHeaders(m, max)) : "-",
          end && m.rshutdown().response().has_body() ? text(ResponseBody(m, max)) : "-",
          m.has_rshutdown() && m.rshutdown().has_superglobals() ? text(Superglobals(m, Superglobals::change_t{}, max)) : "-"})
        out += p + "\n";
    return out;
}

std::string parts(const BoundedDecoder::Notification& n)
{
    std::string out;
    for (const std::string& p : {part(n.request_headers), part(n.post_data), part(n.superglobals),
                                 part(n.response_headers), part(n.response_body), part(n.superglobals_changed)})
        out += p + "\n";
    return out;
}

// Fills `out` from a parse (`records` of the message) and a decode (`decoded`, none when refused).
template <class Message, class Records, class Decoded>
void fill(Outcome& out, std::string_view bytes, Records&& records, Decoded&& decoded)
{
    const auto message = parsed<Message>(bytes);
    // The decode runs even when the parse has failed, since its verdict is needed in either case.
    const std::optional<std::string> ours = decoded();
    out.parsed = message.has_value();
    out.decoded = ours.has_value();
    // With only one side accepting, both texts stay empty and the differing flags alone make
    // same() false.
    if (out.parsed && out.decoded) {
        out.parsed_records = records(*message);
        out.decoded_records = *ours;
    }
}

// Unlike part(), which writes a missing record as "-", this keeps it as nullopt, because here a
// missing record means that the decoder refused the whole message.
template <class Record> std::optional<std::string> textOf(const std::optional<Record>& record)
{
    return record ? std::optional(text(*record)) : std::nullopt;
}

} // namespace

Outcome compare(Kind kind, std::string_view bytes, qsizetype max)
{
    // The decoder gets the same bound as the record constructors below; with different bounds the
    // texts could differ although both sides were right.
    const BoundedDecoder decoder(max);
    Outcome out;
    switch (kind) {
    case Kind::Notification:
        fill<v1::NotifyRequest>(out, bytes, [&](const v1::NotifyRequest& m) { return parts(m, max); }, [&] {
            // No id is passed here, as a notification carries its own request id.
            const auto n = decoder.notification(bytes);
            return n ? std::optional(parts(*n)) : std::nullopt;
        });
        break;
    case Kind::RequestHeaders:
        fill<legacy::Kite::RequestHeaders>(
            out, bytes, [&](const auto& m) { return text(RequestHeaders(m, k_id, max)); },
            [&] { return textOf(decoder.requestHeaders(bytes, k_id)); });
        break;
    case Kind::ResponseHeaders:
        fill<legacy::Kite::ResponseHeaders>(
            out, bytes, [&](const auto& m) { return text(ResponseHeaders(m, k_id, max)); },
            [&] { return textOf(decoder.responseHeaders(bytes, k_id)); });
        break;
    case Kind::Superglobals:
        fill<legacy::Kite::Superglobals>(
            out, bytes,
            [&](const auto& m) {
                // One parse is read in both ways, as a start and as a change, and the two texts
                // are joined in the order that the decoding side uses.
                return text(Superglobals(m, k_id, Superglobals::init_t{}, max)) + "\n" +
                       text(Superglobals(m, k_id, Superglobals::change_t{}, max));
            },
            [&]() -> std::optional<std::string> {
                const auto start = decoder.superglobals(bytes, k_id, Superglobals::init_t{});
                const auto changed = decoder.superglobals(bytes, k_id, Superglobals::change_t{});
                // The two decodes read the same bytes, so their verdicts should match. If they
                // don't, this text counts as an acceptance: it then differs from the parsed
                // records, or from the verdict when the parse refused, and same() is false either
                // way.
                if (start.has_value() != changed.has_value())
                    return "the start and the change disagree";
                return start ? std::optional(text(*start) + "\n" + text(*changed)) : std::nullopt;
            });
        break;
    case Kind::ServerVariables:
        fill<legacy::Monitor::Superglobals>(
            out, bytes, [&](const auto& m) { return text(Superglobals(m, k_id, max)); },
            [&] { return textOf(decoder.serverVariables(bytes, k_id)); });
        break;
    case Kind::PostData:
        fill<legacy::Kite::RawPostData>(
            out, bytes, [&](const auto& m) { return text(PostData(m, k_id, max)); },
            [&] { return textOf(decoder.postData(bytes, k_id)); });
        break;
    case Kind::ResponseBody:
        fill<legacy::Kite::ResponseBody>(
            out, bytes, [&](const auto& m) { return text(ResponseBody(m, k_id, max)); },
            [&] { return textOf(decoder.responseBody(bytes, k_id)); });
        break;
    // Nothing is run, so the outcome keeps its defaults and same() is true.
    case Kind::Count:
        break;
    }
    return out;
}

namespace {

// The order matters: an input's first byte selects a bound by its index here, so reordering or
// resizing the array changes what existing inputs mean.
constexpr qsizetype k_bounds[] = {Orrery::DataBound::Unbounded, 0, 40, 200};
constexpr int k_kinds = int(Kind::Count);

// Three elements that mix key and value kinds: a text under "key0", an array or a number under the
// integer key 1, and an object holding a time stamp under "key2".
v1::VornArray sampleArray(int nesting)
{
    v1::VornArray array;
    for (int i = 0; i < 3; ++i) {
        auto* e = array.add_element();
        if (i == 1)
            e->set_int_key(i);
        else
            e->set_str_key("key" + std::to_string(i));
        auto* value = e->mutable_value();
        switch (i) {
        case 0:
            value->set_string_value("text value");
            break;
        case 1:
            // Recursion ends at nesting 0, where the middle element is 42. A nesting of 2
            // therefore gives three arrays, one inside another.
            if (nesting > 0)
                *value->mutable_array_value() = sampleArray(nesting - 1);
            else
                value->set_int_value(42);
            break;
        default:
            value->mutable_object_value()->set_class_name("Cls");
            value->mutable_object_value()->mutable_value()->mutable_timestamp_value()->set_seconds(7);
        }
    }
    return array;
}

// Fills either the start or the end of a request, never both, as setting the second member of the
// one-of would drop the first.
std::string notificationSeed(bool start)
{
    v1::NotifyRequest n;
    n.mutable_request_id()->set_value(9);
    if (start) {
        auto* request = n.mutable_rinit()->mutable_request();
        request->set_method("GET");
        *request->mutable_headers() = sampleArray(0);
        request->mutable_post_data()->set_data("a=1");
        auto* get = n.mutable_rinit()->mutable_superglobals()->add_element();
        get->set_str_key("_GET");
        *get->mutable_value()->mutable_array_value() = sampleArray(2);
    } else {
        auto* response = n.mutable_rshutdown()->mutable_response();
        *response->mutable_headers() = sampleArray(0);
        response->mutable_body()->set_body("<html>");
        auto* server = n.mutable_rshutdown()->mutable_superglobals()->add_element();
        server->set_str_key("_SERVER");
        *server->mutable_value()->mutable_array_value() = sampleArray(1);
    }
    return n.SerializeAsString();
}

template <class Message> std::string legacySuperglobals()
{
    Message m;
    auto* entry = m.add_entry();
    entry->set_name("_SERVER");
    for (int i = 0; i < 3; ++i) {
        auto* var = entry->add_variable();
        var->set_name("VAR" + std::to_string(i));
        var->mutable_value()->set_type(3);
        var->mutable_value()->set_string_value("value " + std::to_string(i));
        // Only one of the two message types that this template serves has an old value on its
        // variables. The test is made at compile time, so the branch is dropped for the other
        // type.
        if constexpr (requires(decltype(var) v) { v->mutable_old_value(); }) {
            // Just the middle variable gets an old value, so one seed holds variables with and
            // without it.
            if (i == 1)
                var->mutable_old_value()->mutable_timestamp_value()->set_seconds(5);
        }
    }
    return m.SerializeAsString();
}

std::string messageSeed(Kind kind)
{
    switch (kind) {
    case Kind::Notification:
        return notificationSeed(true);
    case Kind::RequestHeaders:
    case Kind::ResponseHeaders: {
        // The response kind gets these bytes too, which works as long as both messages give their
        // header field the same number and type.
        legacy::Kite::RequestHeaders m;
        m.add_header("Host: example.org");
        // A line without a colon, next to the usual "name: value" form.
        m.add_header("X-Flag");
        return m.SerializeAsString();
    }
    case Kind::Superglobals:
        return legacySuperglobals<legacy::Kite::Superglobals>();
    case Kind::ServerVariables:
        return legacySuperglobals<legacy::Monitor::Superglobals>();
    case Kind::PostData: {
        legacy::Kite::RawPostData m;
        m.set_content_type("text/plain");
        m.set_data("posted");
        // Matches the six bytes of "posted".
        m.set_content_length(6);
        return m.SerializeAsString();
    }
    case Kind::ResponseBody: {
        legacy::Kite::ResponseBody m;
        m.set_content_type("text/html");
        m.set_body("<p>");
        return m.SerializeAsString();
    }
    case Kind::Count:
        break;
    }
    return {};
}

} // namespace

Outcome compare(std::string_view input)
{
    // There is no first byte to read, and the default outcome counts as agreement.
    if (input.empty())
        return {};
    // char may be signed, and a negative value would give a negative remainder and index below. As
    // unsigned, every byte is valid: 16 gives kind 16 % 7 = 2, ResponseHeaders, and bound index 16
    // / 7 = 2, which is 40.
    const auto pick = uint8_t(input.front());
    const qsizetype bound = k_bounds[(pick / k_kinds) % std::size(k_bounds)];
    Outcome out = compare(Kind(pick % k_kinds), input.substr(1), bound);
    // Under a bound the marker counts every text on the wire, more than a parse keeps where a field
    // comes twice; there only the verdicts are compared (the table test compares cut records).
    if (bound != Orrery::DataBound::Unbounded)
        out.parsed_records = out.decoded_records = {};
    return out;
}

std::vector<std::string> seeds()
{
    std::vector<std::string> out;
    for (int kind = 0; kind < k_kinds; ++kind) {
        // The first byte is kind + 7 * bound index, at most 6 + 7 * 3 = 27, which compare() splits
        // again by remainder and division. Seven kinds under four bounds give 28 inputs.
        for (std::size_t bound = 0; bound < std::size(k_bounds); ++bound)
            out.push_back(char(kind + k_kinds * int(bound)) + messageSeed(Kind(kind)));
    }
    // messageSeed() makes only the start form of a notification, so the end form is added here.
    // Its first byte is 0, which selects the unbounded case, where the records are compared as
    // well as the verdicts.
    out.push_back(char(Kind::Notification) + notificationSeed(false));
    return out;
}

} // namespace boundedcheck
