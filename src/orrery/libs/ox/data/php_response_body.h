#pragma once
// The body of a response.

#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "ox_data_bound.h"
#include "ox_export.h"

#include <QtCore/QMetaType>
#include <QtCore/QSharedData>
#include <QtCore/QString>

#include <string_view>

namespace vorn::protobuf::Kite {
class ResponseBody;
}
namespace orrery::rpc::php::v1 {
class NotifyRequest;
}

namespace orrery::data::php {

namespace detail {

struct OX_EXPORT ResponseBody : public QSharedData {
    RequestId request_id;
    QString content_type;
    int64_t content_length = 0; // the legacy message has no length: always 0 from it
    QString body;

    ResponseBody() = default;
    // The body is cut at `max_chars` characters (see Orrery::DataBound) before the rest becomes text.
    ResponseBody(const vorn::protobuf::Kite::ResponseBody& msg, RequestId id, qsizetype max_chars = Orrery::DataBound::Unbounded);
    explicit ResponseBody(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars = Orrery::DataBound::Unbounded);
    // The same with the body given apart: the bytes it arrived in, which the message then lacks.
    ResponseBody(const vorn::protobuf::Kite::ResponseBody& msg, std::string_view body, RequestId id, qsizetype max_chars);
    ResponseBody(const orrery::rpc::php::v1::NotifyRequest& msg, std::string_view body, qsizetype max_chars);
};

} // namespace detail

class OX_EXPORT ResponseBody : public SharedRecord<detail::ResponseBody> {
public:
    using SharedRecord::SharedRecord;
    ResponseBody(const vorn::protobuf::Kite::ResponseBody& msg, RequestId id, qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::ResponseBody(msg, id, max_chars)) {}
    explicit ResponseBody(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::ResponseBody(msg, max_chars)) {}
    ResponseBody(const vorn::protobuf::Kite::ResponseBody& msg, std::string_view body, RequestId id, qsizetype max_chars)
        : SharedRecord(new detail::ResponseBody(msg, body, id, max_chars)) {}
    ResponseBody(const orrery::rpc::php::v1::NotifyRequest& msg, std::string_view body, qsizetype max_chars)
        : SharedRecord(new detail::ResponseBody(msg, body, max_chars)) {}
};

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::ResponseBody)
