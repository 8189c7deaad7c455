#pragma once
// Request and response headers: (name, value) string pairs in the order sent.

#include "data/php_request_id.h"
#include "data/php_vval.h"
#include "data/shared_record.h"
#include "ox_data_bound.h"
#include "ox_export.h"

#include <QtCore/QMetaType>
#include <QtCore/QSharedData>

namespace vorn::protobuf::Kite {
class RequestHeaders;
class ResponseHeaders;
} // namespace vorn::protobuf::Kite
namespace orrery::rpc::php::v1 {
class NotifyRequest;
}

namespace orrery::data::php {

namespace detail {

// The headers are kept up to `max_chars` characters (see CutBudget): the header that does not fit is
// cut and marked, those after it are only counted. The node link decodes them from the bytes it
// receives (BoundedDecoder); the constructors from messages are the same decoding.
struct OX_EXPORT RequestHeaders : public QSharedData {
    RequestId request_id;
    php::VornArray headers;

    RequestHeaders() = default;
    RequestHeaders(RequestId id, php::VornArray lines) : request_id(id), headers(std::move(lines)) {}
    RequestHeaders(const vorn::protobuf::Kite::RequestHeaders& msg, RequestId id, qsizetype max_chars = Orrery::DataBound::Unbounded);
    explicit RequestHeaders(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars = Orrery::DataBound::Unbounded);
};

struct OX_EXPORT ResponseHeaders : public QSharedData {
    RequestId request_id;
    php::VornArray headers;

    ResponseHeaders() = default;
    ResponseHeaders(RequestId id, php::VornArray lines) : request_id(id), headers(std::move(lines)) {}
    ResponseHeaders(const vorn::protobuf::Kite::ResponseHeaders& msg, RequestId id, qsizetype max_chars = Orrery::DataBound::Unbounded);
    explicit ResponseHeaders(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars = Orrery::DataBound::Unbounded);
};

} // namespace detail

class OX_EXPORT RequestHeaders : public SharedRecord<detail::RequestHeaders> {
public:
    using SharedRecord::SharedRecord;
    RequestHeaders(RequestId id, php::VornArray headers) : SharedRecord(new detail::RequestHeaders(id, std::move(headers))) {}
    RequestHeaders(const vorn::protobuf::Kite::RequestHeaders& msg, RequestId id, qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::RequestHeaders(msg, id, max_chars)) {}
    explicit RequestHeaders(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::RequestHeaders(msg, max_chars)) {}
};

class OX_EXPORT ResponseHeaders : public SharedRecord<detail::ResponseHeaders> {
public:
    using SharedRecord::SharedRecord;
    ResponseHeaders(RequestId id, php::VornArray headers) : SharedRecord(new detail::ResponseHeaders(id, std::move(headers))) {}
    ResponseHeaders(const vorn::protobuf::Kite::ResponseHeaders& msg, RequestId id, qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::ResponseHeaders(msg, id, max_chars)) {}
    explicit ResponseHeaders(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::ResponseHeaders(msg, max_chars)) {}
};

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::RequestHeaders)
Q_DECLARE_METATYPE(orrery::data::php::ResponseHeaders)
