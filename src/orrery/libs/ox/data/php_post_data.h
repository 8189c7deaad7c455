#pragma once
// The raw body that a request posted.

#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "ox_export.h"

#include <QtCore/QMetaType>
#include <QtCore/QSharedData>
#include <QtCore/QString>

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
    PostData(const vorn::protobuf::Kite::RawPostData& msg, RequestId id);
    explicit PostData(const orrery::rpc::php::v1::NotifyRequest& msg);
};

} // namespace detail

class OX_EXPORT PostData : public SharedRecord<detail::PostData> {
public:
    using SharedRecord::SharedRecord;
    PostData(const vorn::protobuf::Kite::RawPostData& msg, RequestId id) : SharedRecord(new detail::PostData(msg, id)) {}
    explicit PostData(const orrery::rpc::php::v1::NotifyRequest& msg) : SharedRecord(new detail::PostData(msg)) {}
};

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::PostData)
