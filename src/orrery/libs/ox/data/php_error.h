/*
 * Holds one PHP error or exception as a shared record. The detail struct stores the fields and
 * decodes the messages, while the outer ErrorData allocates one and hands it to SharedRecord. The
 * message classes are only declared here, which is enough because the constructors take them by
 * reference.
 */
#pragma once
// PHP errors and uncaught exceptions of a request.

#include "data/php_function.h"
#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "ox_export.h"

#include <VTime.h>

#include <QtCore/QMetaType>
#include <QtCore/QSharedData>
#include <QtCore/QString>

#include <optional>
#include <variant>

namespace vorn::protobuf::Kite {
class Error;
}
namespace orrery::rpc::php::v1 {
class Error;
class Exception;
class NotifyRequest;
} // namespace orrery::rpc::php::v1

namespace orrery::data::php {

struct OX_EXPORT Error {
    uint8_t severity = 0; // 1, 2 or 3 as sent; anything else 0
    // Kept as the number sent, with no mapping such as severity gets.
    int32_t error_type = 0;
    QString error_type_str;

    Error() = default;
    explicit Error(const orrery::rpc::php::v1::Error& msg);
    explicit Error(const vorn::protobuf::Kite::Error& msg);
};

struct OX_EXPORT Exception {
    QString class_name;
    QString code; // the node sends exception codes as text

    Exception() = default;
    explicit Exception(const orrery::rpc::php::v1::Exception& msg);
    explicit Exception(const vorn::protobuf::Kite::Error& msg);
};

namespace detail {

struct OX_EXPORT ErrorData : public QSharedData {
    // The record was built from a notification of another kind.
    struct undef_t {};

    RequestId request_id;
    // Keeps its default when the message carries no time.
    VTime::Timestamp time;
    QString message;
    // Starts as undef_t, the first alternative, so readers must check which one is held before
    // they take an Error or Exception from it.
    std::variant<undef_t, php::Error, php::Exception> error;
    std::optional<SourceLocation> location;
    std::optional<StackTrace> stack_trace;

    ErrorData() = default;
    explicit ErrorData(const orrery::rpc::php::v1::NotifyRequest& msg);
    // The id is passed in beside the message and stored as given, where the v1 constructor reads
    // it from the notification.
    ErrorData(const vorn::protobuf::Kite::Error& msg, RequestId id);
};

} // namespace detail

class OX_EXPORT ErrorData : public SharedRecord<detail::ErrorData> {
public:
    using SharedRecord::SharedRecord;
    explicit ErrorData(const orrery::rpc::php::v1::NotifyRequest& msg) : SharedRecord(new detail::ErrorData(msg)) {}
    ErrorData(const vorn::protobuf::Kite::Error& msg, RequestId id) : SharedRecord(new detail::ErrorData(msg, id)) {}
};

} // namespace orrery::data::php

// The macro specialises a Qt template, so it has to stand outside the namespace and name the type
// in full.
Q_DECLARE_METATYPE(orrery::data::php::ErrorData)
