#pragma once
// Request and response headers: (name, value) string pairs in the order sent.

#include "data/php_request_id.h"
#include "data/php_vval.h"
#include "data/shared_record.h"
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

struct OX_EXPORT RequestHeaders : public QSharedData {
    RequestId request_id;
    php::VornArray headers;

    RequestHeaders() = default;
    RequestHeaders(const vorn::protobuf::Kite::RequestHeaders& msg, RequestId id);
    explicit RequestHeaders(const orrery::rpc::php::v1::NotifyRequest& msg);
};

struct OX_EXPORT ResponseHeaders : public QSharedData {
    RequestId request_id;
    php::VornArray headers;

    ResponseHeaders() = default;
    ResponseHeaders(const vorn::protobuf::Kite::ResponseHeaders& msg, RequestId id);
    explicit ResponseHeaders(const orrery::rpc::php::v1::NotifyRequest& msg);
};

} // namespace detail

class OX_EXPORT RequestHeaders : public SharedRecord<detail::RequestHeaders> {
public:
    using SharedRecord::SharedRecord;
    RequestHeaders(const vorn::protobuf::Kite::RequestHeaders& msg, RequestId id)
        : SharedRecord(new detail::RequestHeaders(msg, id)) {}
    explicit RequestHeaders(const orrery::rpc::php::v1::NotifyRequest& msg)
        : SharedRecord(new detail::RequestHeaders(msg)) {}
};

class OX_EXPORT ResponseHeaders : public SharedRecord<detail::ResponseHeaders> {
public:
    using SharedRecord::SharedRecord;
    ResponseHeaders(const vorn::protobuf::Kite::ResponseHeaders& msg, RequestId id)
        : SharedRecord(new detail::ResponseHeaders(msg, id)) {}
    explicit ResponseHeaders(const orrery::rpc::php::v1::NotifyRequest& msg)
        : SharedRecord(new detail::ResponseHeaders(msg)) {}
};

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::RequestHeaders)
Q_DECLARE_METATYPE(orrery::data::php::ResponseHeaders)
