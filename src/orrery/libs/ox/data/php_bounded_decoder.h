#pragma once
// The request data that a node can make large (headers, superglobals, posted and response bodies),
// decoded straight from a message's bytes under the data bound (see CutBudget): entries are counted
// and cut while they are read, and what lies past the bound is walked over, never materialised, so
// that a message costs little more than its own bytes and the bound whatever it holds. A body's
// text is cut from the bytes it arrived in, without a copy of the whole.
//
// Each function answers none when the bytes do not parse as the message it names. What lies past
// the bound is checked only as far as its framing goes.

#include "data/php_headers.h"
#include "data/php_post_data.h"
#include "data/php_response_body.h"
#include "data/php_superglobals.h"
#include "data/php_vval.h"
#include "ox_data_bound.h"
#include "ox_export.h"

#include "orrery/php.pb.h"

#include <optional>
#include <string_view>

namespace orrery::data::php {

class OX_EXPORT BoundedDecoder {
public:
    explicit BoundedDecoder(qsizetype max_chars = Orrery::DataBound::Unbounded) : m_max(max_chars) {}

    // Legacy payloads, the bytes after a frame's request id: KITE_REQUEST_HEADERS,
    // KITE_RESPONSE_HEADERS, KITE_SUPERGLOBALS (as the values at the request's start, or as those
    // it changed), MON_SERVER_VARS, KITE_RAW_POST_DATA and KITE_RESPONSE_BODY.
    std::optional<RequestHeaders> requestHeaders(std::string_view payload, RequestId id) const;
    std::optional<ResponseHeaders> responseHeaders(std::string_view payload, RequestId id) const;
    std::optional<Superglobals> superglobals(std::string_view payload, RequestId id, Superglobals::init_t) const;
    std::optional<Superglobals> superglobals(std::string_view payload, RequestId id, Superglobals::change_t) const;
    std::optional<Superglobals> serverVariables(std::string_view payload, RequestId id) const;
    std::optional<PostData> postData(std::string_view payload, RequestId id) const;
    std::optional<ResponseBody> responseBody(std::string_view payload, RequestId id) const;

    // A version-3 PHP notification (orrery.rpc.php.v1.NotifyRequest): the message without its
    // headers, its superglobals and the texts of its bodies, and the records of those that it
    // carries (for the event the message holds).
    struct Notification {
        orrery::rpc::php::v1::NotifyRequest message;
        std::optional<RequestHeaders> request_headers;
        std::optional<PostData> post_data;
        std::optional<Superglobals> superglobals;
        std::optional<ResponseHeaders> response_headers;
        std::optional<ResponseBody> response_body;
        std::optional<Superglobals> superglobals_changed;
    };
    std::optional<Notification> notification(std::string_view bytes) const;

    // The parts that the records are made of.
    // Legacy header lines ("Name: value"; a line without ": " is a name with an undefined value).
    std::optional<VornArray> headerLines(std::string_view payload) const;
    // A version-3 array (orrery.rpc.php.v1.VornArray). With `levels` 2 an element whose value is an
    // array is a head, a named entry of its own whose array holds the entries. `depth`: how deep the
    // array stands in its notification, from which protobuf's limit on nesting counts.
    static constexpr int HeadersDepth = 3;
    static constexpr int SuperglobalsDepth = 2;
    std::optional<VornArray> array(std::string_view bytes, int levels = 1, int depth = HeadersDepth) const;

private:
    qsizetype m_max;
};

} // namespace orrery::data::php
