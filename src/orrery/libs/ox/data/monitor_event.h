#pragma once
// One monitoring hit that a PHP node reports: slow function, function error, slow request, high
// memory usage, PHP error or custom event.

#include "data/php_function.h"
#include "data/php_request_id.h"
#include "data/php_vval.h"
#include "data/shared_record.h"
#include "ox_export.h"

#include <VTime.h>

#include <QtCore/QMetaType>
#include <QtCore/QSharedData>
#include <QtCore/QString>

#include <optional>
#include <variant>

namespace vorn::protobuf::Monitor {
class Event;
}
namespace orrery::rpc::monitor::v1 {
class NotifyRequest;
}

namespace orrery::data::monitor {

namespace detail {

struct OX_EXPORT Event : public QSharedData {
    enum Type : int32_t {
        SlowFunctionExecType = 0,
        FunctionErrorType = 1,
        SlowRequestType = 2,
        HighMemoryUsageType = 3,
        PhpErrorType = 4,
        CustomEventType = 5,
        // 6 and 7 are the monitoring plug-in's own job-queue events, never built here.
        UnknownType = 8,
    };

    struct FunctionError {};
    struct SlowFunctionExec {
        VTime::Duration duration;
    };
    struct PhpError {
        int32_t error_type = 0;
        QString error_type_str;
        QString message;
        std::optional<php::SourceLocation> location; // first line only
    };
    struct SlowRequest {
        VTime::Duration duration;
    };
    struct HighMemoryUsage {
        int64_t memory_usage = 0;
    };
    struct CustomEvent {
        QString type;
        QString text;
        php::VVal user_data; // never null; undefined when absent
        int32_t severity = 2; // -1, 0 notice, 1 warning, 2 critical
    };
    using Details = std::variant<FunctionError, SlowFunctionExec, PhpError, SlowRequest, HighMemoryUsage, CustomEvent>;

    php::RequestId request_id;
    VTime::Timestamp time;
    int32_t type = UnknownType;
    QString name;
    std::optional<php::Function> function;
    std::optional<php::StackTrace> stack_trace;
    bool codetrace = false;
    Details details;

    Event() = default;
    explicit Event(const orrery::rpc::monitor::v1::NotifyRequest& msg);
    Event(const vorn::protobuf::Monitor::Event& msg, php::RequestId id);
};

} // namespace detail

class OX_EXPORT Event : public SharedRecord<detail::Event> {
public:
    using SharedRecord::SharedRecord;
    explicit Event(const orrery::rpc::monitor::v1::NotifyRequest& msg) : SharedRecord(new detail::Event(msg)) {}
    Event(const vorn::protobuf::Monitor::Event& msg, php::RequestId id) : SharedRecord(new detail::Event(msg, id)) {}
};

} // namespace orrery::data::monitor

Q_DECLARE_METATYPE(orrery::data::monitor::Event)
