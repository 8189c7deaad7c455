#pragma once
// Superglobals of a request: superglobal name -> array of (variable name, value), either the values
// at request start or the values that changed during the request.

#include "data/php_request_id.h"
#include "data/php_vval.h"
#include "data/shared_record.h"
#include "ox_data_bound.h"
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

    // The variables are kept up to `max_chars` characters (see CutBudget): the variable that does
    // not fit is cut and marked, those after it are only counted. The node link decodes them from
    // the bytes it receives (BoundedDecoder); the constructors from messages are the same decoding.
    Superglobals() = default;
    Superglobals(RequestId id, php::VornArray vars) : request_id(id), variables(std::move(vars)) {}
    Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, init_t,
                 qsizetype max_chars = Orrery::DataBound::Unbounded);
    Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, change_t,
                 qsizetype max_chars = Orrery::DataBound::Unbounded);
    Superglobals(const vorn::protobuf::Monitor::Superglobals& msg, RequestId id,
                 qsizetype max_chars = Orrery::DataBound::Unbounded);
    Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, init_t,
                 qsizetype max_chars = Orrery::DataBound::Unbounded);
    Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, change_t,
                 qsizetype max_chars = Orrery::DataBound::Unbounded);
};

} // namespace detail

class OX_EXPORT Superglobals : public SharedRecord<detail::Superglobals> {
public:
    using init_t = detail::Superglobals::init_t;
    using change_t = detail::Superglobals::change_t;

    using SharedRecord::SharedRecord;
    Superglobals(RequestId id, php::VornArray variables)
        : SharedRecord(new detail::Superglobals(id, std::move(variables))) {}
    template <class Tag>
    Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, Tag tag,
                 qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::Superglobals(msg, id, tag, max_chars)) {}
    Superglobals(const vorn::protobuf::Monitor::Superglobals& msg, RequestId id,
                 qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::Superglobals(msg, id, max_chars)) {}
    template <class Tag>
    Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, Tag tag,
                 qsizetype max_chars = Orrery::DataBound::Unbounded)
        : SharedRecord(new detail::Superglobals(msg, tag, max_chars)) {}
};

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::Superglobals)
