#pragma once
// Request start: the request line, the node, the PHP version and the request-inspection token.

#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "ox_export.h"

#include <VTime.h>

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QSharedData>
#include <QtCore/QString>

#include <optional>

namespace vorn::protobuf::VornPHP {
class RInitData;
}
namespace orrery::rpc::php::v1 {
class NotifyRequest;
}

namespace orrery::data::php {

struct PhpVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t release = 0;
    QString suffix;     // v1 only
    uint32_t build = 0; // the fourth number of the v1 version message, carried unchanged
};

namespace detail {

struct OX_EXPORT RInit : public QSharedData {
    // The width of the method columns of every store: a longer method is cut to it here, once for
    // all of them, with one warning per node a minute.
    static constexpr qsizetype MethodWidth = 16;

    RequestId request_id;
    VTime::Timestamp time;
    PhpVersion php_version;
    QString node_name;
    QString method;
    QString target;
    int32_t pid = 0;
    std::optional<QByteArray> kite_token;
    std::optional<QByteArray> traceparent;

    RInit() = default;
    RInit(const vorn::protobuf::VornPHP::RInitData& msg, RequestId id);
    explicit RInit(const orrery::rpc::php::v1::NotifyRequest& msg);

private:
    void cutMethod();
};

} // namespace detail

class OX_EXPORT RInit : public SharedRecord<detail::RInit> {
public:
    using SharedRecord::SharedRecord;
    RInit(const vorn::protobuf::VornPHP::RInitData& msg, RequestId id) : SharedRecord(new detail::RInit(msg, id)) {}
    explicit RInit(const orrery::rpc::php::v1::NotifyRequest& msg) : SharedRecord(new detail::RInit(msg)) {}
};

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::RInit)
