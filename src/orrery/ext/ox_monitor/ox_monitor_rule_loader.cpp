/*
 * Walks one rule object of the parsed JSON, checks the members it knows and hands their values to
 * m_target. The first refusal is reported to the target and its false runs back up through load(),
 * so nothing after it is read. Values handed over earlier stay with the target. The readers answer
 * Ok, Absent or Failed: required members go on only with Ok, while optional ones also go on when
 * absent and leave the target's default in place.
 */
#include "ox_monitor_rule_loader.h"

#include <VUtils.h>

#include <fmt/format.h>

#include <limits>

namespace Monitor {

namespace {

// Texts from the rules JSON quoted in a message end up in a log line.
constexpr std::size_t QuotedTextMax = 128;

std::string quoted(const std::string& text)
{
    return VUtils::log_escape(text, QuotedTextMax);
}

// An optional member: nothing to do when absent, the target's answer when read, false when refused.
template <class Read, class Take>
bool take(Read read, Take give)
{
    // Absent counts as success without calling `give`; Failed needs no message, as the reader has
    // already reported it. The read is an argument, so it is complete before `give` runs and a
    // lambda capturing its output by reference sees the new value.
    return read == Read::Ok ? give() : read == Read::Absent;
}

} // namespace

// Returning false lets a caller report and stop in one statement. The target adds the rule's id
// and name to the message.
bool RuleLoader::fail(const std::string& message)
{
    m_target->error(message);
    return false;
}

// `min` itself is allowed. `out` is untouched when the member is absent or not a number, but holds
// the refused value when that is below `min`.
RuleLoader::Read RuleLoader::read_int(const VJson::Object& obj, const char* key, bool required, int min, int& out)
{
    if (!obj.contains(key)) {
        if (required)
            fail(fmt::format("Missing \"{}\" element", key));
        return required ? Read::Failed : Read::Absent;
    }
    const VJson::Value value = obj.value(key);
    if (!value.is_number()) {
        fail(fmt::format("Invalid \"{}\" value; expected a number", key));
        return Read::Failed;
    }
    // Where `min` is 0, as for the rule, condition and action ids, the fallback -1 is refused like
    // any other negative number.
    out = value.to_int(-1);
    if (out < min) {
        fail(fmt::format("Invalid \"{}\" value {}", key, out));
        return Read::Failed;
    }
    return Read::Ok;
}

RuleLoader::Read RuleLoader::read_string(const VJson::Object& obj, const char* key, bool required, const char* noun,
                                         std::string& out)
{
    if (!obj.contains(key)) {
        if (required)
            fail(fmt::format("Missing \"{}\" element", key));
        return required ? Read::Failed : Read::Absent;
    }
    const VJson::Value value = obj.value(key);
    if (!value.is_string()) {
        fail(fmt::format("Invalid \"{}\" {}; expected a string", key, noun));
        return Read::Failed;
    }
    out = value.to_string({});
    return Read::Ok;
}

bool RuleLoader::load(const VJson::Object& rule)
{
    int number = -1;
    // The id goes first so that later error messages can name the rule by it.
    if (read_int(rule, "rule_id", true, 0, number) != Read::Ok || !m_target->set_id(number))
        return false;

    // `number` still holds the previous value when a member is absent. That does no harm, because
    // the setter is then not called.
    if (!take(read_int(rule, "rule_parent_id", false, -1, number), [&] { return m_target->set_parent_id(number); }) ||
        !take(read_int(rule, "app_id", false, -1, number), [&] { return m_target->set_app_id(number); }))
        return false;

    std::string text;
    // The name must be set before the actions are read, since Rule::add_action() writes it into
    // its log lines.
    if (read_string(rule, "rule_name", true, "element", text) != Read::Ok || !m_target->set_name(text))
        return false;
    if (!take(read_string(rule, "rule_description", false, "element", text),
              [&] { return m_target->set_description(text); }) ||
        !take(read_string(rule, "regex_match", false, "value", text), [&] { return m_target->set_regex_match(text); }))
        return false;

    return load_conditions(rule) && load_actions(rule);
}

// Absent and empty differ: a rule without "conditions" passes, "conditions": [] is refused and
// "actions": [] passes. Elements ahead of a bad one have already reached the target.
bool RuleLoader::load_array(const VJson::Object& rule, const char* key, bool may_be_empty,
                            bool (RuleLoader::*load_element)(const VJson::Object&))
{
    if (!rule.contains(key))
        return true;
    const VJson::Value value = rule.value(key);
    if (!value.is_array())
        return fail(fmt::format("Invalid \"{}\" element; expected an array", key));
    const VJson::Array elements = value.to_array();
    if (elements.is_empty() && !may_be_empty)
        return fail(fmt::format("Empty \"{}\" array", key));
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const VJson::Value element = elements.at(i);
        if (!element.is_object())
            return fail(fmt::format("Invalid element in the \"{}\" array; expected an object", key));
        if (!(this->*load_element)(element.to_object()))
            return false;
    }
    return true;
}

bool RuleLoader::load_conditions(const VJson::Object& rule)
{
    return load_array(rule, "conditions", false, &RuleLoader::load_condition);
}

bool RuleLoader::load_actions(const VJson::Object& rule)
{
    return load_array(rule, "actions", true, &RuleLoader::load_action);
}

bool RuleLoader::load_condition(const VJson::Object& condition)
{
    int id = -1;
    // Condition ids start at 0 because a negative action_condition_id binds an action to every
    // condition.
    if (read_int(condition, "condition_id", true, 0, id) != Read::Ok)
        return false;

    std::string text;
    if (read_string(condition, "severity", true, "value", text) != Read::Ok)
        return false;
    const Severity severity = severity_from_string(text);
    // None is the answer for a text that names no severity, so it cannot be given to a condition.
    if (severity == Severity::None)
        return fail(fmt::format("Invalid \"severity\" value {}", quoted(text)));

    // An absent threshold counts as 0; a given one may be any number, negative included.
    double threshold = 0.0;
    if (condition.contains("threshold")) {
        const VJson::Value value = condition.value("threshold");
        if (!value.is_number())
            return fail("Invalid \"threshold\" value; expected a number");
        threshold = value.to_number(0.0);
    }

    int mask = 0;
    if (condition.contains("mask")) {
        const VJson::Value value = condition.value("mask");
        if (!value.is_number())
            return fail("Invalid \"mask\" value; expected a number");
        // If to_int() gives its fallback -1, the test for negative masks refuses it, so the value
        // does not turn into an empty mask.
        mask = value.to_int(-1);
        if (mask < 0)
            return fail(fmt::format("Invalid \"mask\" value {}", value.to_string({})));
    }

    return m_target->add_condition(Condition(id, severity, threshold, mask));
}

bool RuleLoader::load_action(const VJson::Object& action)
{
    ActionSpec parsed;
    if (read_int(action, "action_id", true, 0, parsed.id) != Read::Ok)
        return false;

    std::string text;
    if (read_string(action, "action_type", true, "value", text) != Read::Ok)
        return false;
    parsed.type = action_type_from_string(text);
    if (parsed.type == ActionType::Invalid)
        return fail(fmt::format("Invalid \"action_type\" value {}", quoted(text)));

    // With the lowest int as minimum, no number is out of range and only a member of another kind
    // fails. A value of -5 is kept and later means every condition; an absent member leaves the
    // default of ActionSpec. Whether the condition exists is not checked.
    if (read_int(action, "action_condition_id", false, std::numeric_limits<int>::min(), parsed.condition_id) ==
        Read::Failed)
        return false;

    // A code-trace action needs nothing more; its other members are not read.
    if (parsed.type == ActionType::CodeTrace)
        return m_target->add_action(parsed);
    // The content type belongs to URL actions only; on others it is not even looked at.
    if (parsed.type == ActionType::Url &&
        !take(read_string(action, "action_content_type", false, "value", text), [&] {
            // `text` held the action type until now; the read before this lambda has replaced it.
            // An absent content type is accepted, an unknown one refuses the rule.
            parsed.content_type = content_type_from_string(text);
            return parsed.content_type != ContentType::None ||
                   fail(fmt::format("Invalid \"action_content_type\" value {}", quoted(text)));
        }))
        return false;

    // An empty string passes this read. For a URL action Rule::add_action() then refuses it; for
    // other kinds it is kept.
    if (read_string(action, "action_target", true, "value", parsed.target) != Read::Ok)
        return false;
    return m_target->add_action(parsed);
}

} // namespace Monitor
