#pragma once
// The raw body that a request posted.

#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "ox_data_bound.h"
#include "ox_export.h"

#include <QtCore/QMetaType>
#include <QtCore/QSharedData>
#include <QtCore/QString>

#include <string_view>

namespace vorn::protobuf::Kite {
class RawPostData;
}
namespace orrery::rpc::php::v1 {
class NotifyRequest;
}

namespace orrery::data::php {

namespace detail {

struct OX_EXPORT PostData : public QSharedData {
    RequestId request_id;
    QString content_type;
    int64_t content_length = 0;
    QString data;

    PostData() = default;
    // The data is cut at `max_chars` characters (see Orrery::DataBound) before the rest becomes text.
    PostData(const vorn::protobuf::Kite::RawPostData& msg, RequestId id, qsizetype max_chars = Orrery::DataBound::Unbounded);
    explicit PostData(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars = Orrery::DataBound::Unbounded);
    // The same with the data given apart: the bytes it arrived in, which the message then lacks.
    PostData(const vorn::protobuf::Kite::RawPostData& msg, std::string_view data, RequestId id, qsizetype max_chars);
    PostData(const orrery::rpc::php::v1::NotifyRequest& msg, std::string_view data, qsizetype max_chars);
};

} // namespace detail

class OX_EXPORT PostData : public SharedRecord<detail::PostData> {
public:
    using SharedRecord::SharedRecord;
    PostData(const vorn::protobuf::Kite::RawPostData& msg, RequestId id, qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::PostData(msg, id, max_chars)) {}
    explicit PostData(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::PostData(msg, max_chars)) {}
    PostData(const vorn::protobuf::Kite::RawPostData& msg, std::string_view data, RequestId id, qsizetype max_chars)
        : SharedRecord(new detail::PostData(msg, data, id, max_chars)) {}
    PostData(const orrery::rpc::php::v1::NotifyRequest& msg, std::string_view data, qsizetype max_chars)
        : SharedRecord(new detail::PostData(msg, data, max_chars)) {}
};

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::PostData)
