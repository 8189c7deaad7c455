/*
 * Keeps call counts and times per function, collected into one list for each request.
 * FunctionStats is a plain value, detail::Functions holds the list with the request id and the
 * reference count, and the outer Functions wraps that in a SharedRecord. The protobuf classes are
 * only declared here, so users of the header do not need the generated code.
 */
#pragma once
// Statistics of the functions that a request called.

#include "data/php_function.h"
#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "ox_export.h"

#include <VTime.h>

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QSharedData>
#include <QtCore/QString>

#include <optional>

namespace vorn::protobuf::Kite {
class Function;
class Functions;
} // namespace vorn::protobuf::Kite
namespace orrery::rpc::kite::v1 {
class Function;
class NotifyRequest;
} // namespace orrery::rpc::kite::v1

namespace orrery::data::kite {

struct OX_EXPORT FunctionStats {
    bool is_user = false;
    QString function_name;
    // Empty exactly when is_user is false, if a message constructor filled the record.
    std::optional<php::SourceLocation> location; // user functions only
    uint64_t times_called = 0;
    VTime::Duration duration_inclusive;
    VTime::Duration duration_exclusive;

    FunctionStats() = default;
    explicit FunctionStats(const vorn::protobuf::Kite::Function& msg);
    explicit FunctionStats(const orrery::rpc::kite::v1::Function& msg);
};

namespace detail {

struct OX_EXPORT Functions : public QSharedData {
    php::RequestId request_id;
    QList<FunctionStats> functions;

    Functions() = default;
    // This message is read without an id of its own, so the caller supplies it; a NotifyRequest
    // brings its own.
    Functions(const vorn::protobuf::Kite::Functions& msg, php::RequestId id);
    explicit Functions(const orrery::rpc::kite::v1::NotifyRequest& msg);
};

} // namespace detail

class OX_EXPORT Functions : public SharedRecord<detail::Functions> {
public:
    using SharedRecord::SharedRecord;
    Functions(const vorn::protobuf::Kite::Functions& msg, php::RequestId id)
        : SharedRecord(new detail::Functions(msg, id)) {}
    explicit Functions(const orrery::rpc::kite::v1::NotifyRequest& msg) : SharedRecord(new detail::Functions(msg)) {}
};

} // namespace orrery::data::kite

Q_DECLARE_METATYPE(orrery::data::kite::Functions)
