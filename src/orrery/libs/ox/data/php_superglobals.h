#pragma once
// Superglobals of a request: superglobal name -> array of (variable name, value), either the values
// at request start or the values that changed during the request.

#include "data/php_request_id.h"
#include "data/php_vval.h"
#include "data/shared_record.h"
#include "ox_export.h"

#include <QtCore/QMetaType>
#include <QtCore/QSharedData>

namespace vorn::protobuf::Kite {
class Superglobals;
}
namespace vorn::protobuf::Monitor {
class Superglobals;
}
namespace orrery::rpc::php::v1 {
class NotifyRequest;
}

namespace orrery::data::php {

namespace detail {

struct OX_EXPORT Superglobals : public QSharedData {
    struct init_t {};
    struct change_t {};

    RequestId request_id;
    php::VornArray variables;

    Superglobals() = default;
    Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, init_t);
    Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, change_t);
    Superglobals(const vorn::protobuf::Monitor::Superglobals& msg, RequestId id);
    Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, init_t);
    Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, change_t);
};

} // namespace detail

class OX_EXPORT Superglobals : public SharedRecord<detail::Superglobals> {
public:
    using init_t = detail::Superglobals::init_t;
    using change_t = detail::Superglobals::change_t;

    using SharedRecord::SharedRecord;
    template <class Tag>
    Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, Tag tag)
        : SharedRecord(new detail::Superglobals(msg, id, tag)) {}
    Superglobals(const vorn::protobuf::Monitor::Superglobals& msg, RequestId id)
        : SharedRecord(new detail::Superglobals(msg, id)) {}
    template <class Tag>
    Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, Tag tag)
        : SharedRecord(new detail::Superglobals(msg, tag)) {}
};

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::Superglobals)
