/*
 * Holds the figures of a finished request in a reference-counted record. The detail struct has the
 * fields and the constructors that read messages; the outer class allocates it and hands it to
 * SharedRecord. Message classes are only forward-declared, so code that includes this header does
 * not need the protobuf headers.
 */
#pragma once
// Request end: duration, HTTP status and memory figures.

#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "ox_export.h"

#include <VTime.h>

#include <QtCore/QMetaType>
#include <QtCore/QSharedData>

namespace vorn::protobuf::VornPHP {
class RShutdownData;
}
namespace orrery::rpc::php::v1 {
class NotifyRequest;
}

namespace orrery::data::php {

namespace detail {

struct OX_EXPORT RShutdown : public QSharedData {
    RequestId request_id;
    VTime::Timestamp time; // v1 only
    VTime::Duration total_time;
    int32_t http_response_code = 0;
    int64_t memory_usage = 0;
    int64_t memory_peak_usage = 0;
    int64_t memory_limit = 0;

    RShutdown() = default;
    // The id is the caller's; unlike the v1 constructor, this one does not read it from the
    // message.
    RShutdown(const vorn::protobuf::VornPHP::RShutdownData& msg, RequestId id);
    explicit RShutdown(const orrery::rpc::php::v1::NotifyRequest& msg);
};

} // namespace detail

class OX_EXPORT RShutdown : public SharedRecord<detail::RShutdown> {
public:
    using SharedRecord::SharedRecord;
    RShutdown(const vorn::protobuf::VornPHP::RShutdownData& msg, RequestId id)
        : SharedRecord(new detail::RShutdown(msg, id)) {}
    explicit RShutdown(const orrery::rpc::php::v1::NotifyRequest& msg) : SharedRecord(new detail::RShutdown(msg)) {}
};

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::RShutdown)
