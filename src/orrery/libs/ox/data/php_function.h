#pragma once
// Source locations, functions with their arguments, and stack traces, as errors, monitoring events
// and SQL queries carry them. Plain copyable values; their members share data as Qt and the value
// model do.

#include "data/php_vval.h"
#include "ox_export.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}
namespace vorn::protobuf::VornPHP {
class StackTrace;
class StackTraceFrame;
} // namespace vorn::protobuf::VornPHP
namespace vorn::protobuf::Monitor {
class FunctionData;
}
namespace orrery::rpc::php::v1 {
class SourceLocation;
class Function;
class StackTrace;
class StackTraceFrame;
} // namespace orrery::rpc::php::v1

namespace orrery::data::php {

struct OX_EXPORT SourceLocation {
    QString file_name;
    int32_t line_start = 0;
    int32_t line_end = 0; // 0 when the message gives only one line

    SourceLocation() = default;
    SourceLocation(QString file, int32_t start, int32_t end = 0)
        : file_name(std::move(file)), line_start(start), line_end(end) {}
    explicit SourceLocation(const orrery::rpc::php::v1::SourceLocation& msg);

    bool operator==(const SourceLocation&) const = default;
};

struct OX_EXPORT Function {
    QString function_name;
    VornArray function_args;     // never null; empty when the message has none
    std::optional<VVal> value;   // v1 only
    std::optional<SourceLocation> location;
    int32_t frame_id = 0;        // 0 outside stack traces

    Function() = default;
    explicit Function(const orrery::rpc::php::v1::Function& msg);
    explicit Function(const orrery::rpc::php::v1::StackTraceFrame& msg);
    explicit Function(const vorn::protobuf::VornPHP::StackTraceFrame& msg);
    explicit Function(const vorn::protobuf::Monitor::FunctionData& msg);
};

// The frames in the node's order.
class OX_EXPORT StackTrace : public QList<Function> {
public:
    StackTrace() = default;
    explicit StackTrace(const orrery::rpc::php::v1::StackTrace& msg);
    explicit StackTrace(const vorn::protobuf::VornPHP::StackTrace& msg);
    explicit StackTrace(const google::protobuf::RepeatedPtrField<vorn::protobuf::VornPHP::StackTraceFrame>& frames);
};

} // namespace orrery::data::php
