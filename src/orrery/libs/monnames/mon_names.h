#pragma once
// The four closed vocabularies of monitoring with their numbers (what records, columns and signals
// carry) and their texts (what the rules JSON, logs, documents and payloads carry).

#include <cstdint>
#include <string>

namespace Monitor {

// Each enumeration sits in a namespace of its own, since their enumerator names repeat (Invalid, None);
// they are written qualified, as RuleType::SlowRequest, and convert to the int32 that records hold.

// Also the type of every monitoring event, issue and job-queue event.
namespace RuleTypes {
enum RuleType : int32_t {
    SlowFunctionExec = 0,
    FunctionError = 1,
    SlowRequest = 2,
    HighMemoryUsage = 3,
    PhpError = 4,
    CustomEvent = 5,
    JqExecDelay = 6,
    JqExecFailure = 7,
    Invalid = 8,
};
} // namespace RuleTypes
using RuleType = RuleTypes::RuleType;

// A larger value is more severe; None stands for no severity at all.
namespace Severities {
enum Severity : int32_t { Notice = -1, Warning = 0, Critical = 1, None = 2 };
} // namespace Severities
using Severity = Severities::Severity;

namespace ActionTypes {
enum ActionType : int32_t { Url = 0, Email = 1, CodeTrace = 2, Invalid = 3 };
} // namespace ActionTypes
using ActionType = ActionTypes::ActionType;

namespace ContentTypes {
enum ContentType : int32_t { Json = 0, FormUrlEncoded = 1, None = 2 };
} // namespace ContentTypes
using ContentType = ContentTypes::ContentType;

// From text: the whole text, ASCII case-insensitive, no trimming; the "none" value for anything else.
RuleType rule_type_from_string(const std::string& text);
Severity severity_from_string(const std::string& text);
ActionType action_type_from_string(const std::string& text);
ContentType content_type_from_string(const std::string& text);

// To text: an empty string for a value without a text.
std::string rule_type_to_string(int type);
std::string severity_to_string(int severity);
std::string action_type_to_string(int type);
std::string content_type_to_string(int type);

} // namespace Monitor
