/*
 * Runs the rule loader on JSON objects and watches what it passes to its target through
 * IRuleProxy. RecordingProxy stands in for the target: it keeps each value, the order of the calls
 * and the error messages, and can refuse one chosen call. A load ends in one of three ways: all
 * values handed over, one message for the first problem in the JSON, or a silent stop when the
 * target refuses. The tests take these in turn, along with the limits and defaults of single
 * values.
 */
#include <ox_monitor_rule_loader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Monitor;

namespace {

// A target that records what the loader hands it; a chosen step can refuse.
class RecordingProxy : public IRuleProxy {
public:
    std::vector<std::string> errors;
    std::vector<std::string> calls;
    // 0 and -1 are values a rule may really have, so -100 marks a setter that was never called.
    int id = -100, parent_id = -100, app_id = -100;
    std::string name, description, regex;
    std::vector<Condition> conditions;
    std::vector<ActionSpec> actions;
    // Compared with the name of each call; left unset it equals none of them, and everything is
    // accepted.
    std::string refuse; // the call that answers false

    void error(const std::string& message) override { errors.push_back(message); }
    bool set_id(int v) override { return took("set_id", id, v); }
    bool set_parent_id(int v) override { return took("set_parent_id", parent_id, v); }
    bool set_app_id(int v) override { return took("set_app_id", app_id, v); }
    bool set_name(const std::string& v) override { return took("set_name", name, v); }
    bool set_description(const std::string& v) override { return took("set_description", description, v); }
    bool set_regex_match(const std::string& v) override { return took("set_regex_match", regex, v); }
    bool add_condition(const Condition& c) override
    {
        // Stored before the answer is given, so a refused condition is recorded too.
        conditions.push_back(c);
        return answer("add_condition");
    }
    bool add_action(const ActionSpec& a) override
    {
        actions.push_back(a);
        return answer("add_action");
    }

private:
    // Shared by all the setters: keeps the value first, then logs the call and decides the answer.
    template <class T>
    bool took(const char* call, T& field, const T& value)
    {
        field = value;
        return answer(call);
    }
    bool answer(const char* call)
    {
        // The call is logged even when it is about to be refused, which lets a test see that the
        // refused call was the last one.
        calls.emplace_back(call);
        return refuse != call;
    }
};

VJson::Object object_of(const std::string& json)
{
    const VJson::Document doc = VJson::Document::fromJson(json);
    // A typing error in a test's JSON shows up here with its text, and not as a puzzling refusal
    // from the loader.
    EXPECT_TRUE(doc.is_object()) << json;
    return doc.object();
}

// A rule that loads, with one member replaced or added by the case.
std::string rule_with(const std::string& members)
{
    // The ID and the name are good and are read first, so a message can only be about the members
    // added by the case.
    return R"({"rule_id": 3, "rule_name": "R", )" + members + "}";
}

std::string condition_with(const std::string& members)
{
    // The condition under test stands second, behind a good one, which shows that every element is
    // checked and not just the first.
    return rule_with(R"("conditions": [{"condition_id": 1, "severity": "warning"}, {)" + members + "}]");
}

std::string action_with(const std::string& members)
{
    // Built like condition_with(): a complete e-mail action comes first, so only the second can be
    // at fault.
    return rule_with(R"("actions": [{"action_id": 1, "action_type": "email", "action_target": "a@b"}, {)" + members +
                     "}]");
}

} // namespace

// Loading stops at the first problem, and "first" follows the loader's own order, not the order of
// the members in the JSON.
TEST(MonitorRuleLoader, EveryRefusalReportsOnlyTheFirstProblem)
{
    struct Case {
        std::string json;
        std::string message;
    };
    // Several inputs hold two faults to pin that order down: app_id -2 stands before
    // rule_parent_id -2, yet the parent is reported. Numbers are cut towards zero before the range
    // check, so a rule_id of -0.5 becomes 0 and passes, while a mask of -2.5 fails and is quoted
    // as written. Severity names are not trimmed, so "warning " is unknown. The url and email
    // actions need a target.
    const Case cases[] = {
        {"{}", "Missing \"rule_id\" element"},
        {R"({"rule_id": "5", "rule_name": 7})", "Invalid \"rule_id\" value; expected a number"},
        {R"({"rule_id": -1})", "Invalid \"rule_id\" value -1"},
        {R"({"rule_id": -0.5})", "Missing \"rule_name\" element"}, // truncated to 0, accepted
        {R"({"rule_id": 0, "conditions": 5})", "Missing \"rule_name\" element"},
        {R"({"rule_id": 1, "rule_parent_id": "x"})", "Invalid \"rule_parent_id\" value; expected a number"},
        {R"({"rule_id": 1, "rule_parent_id": -2})", "Invalid \"rule_parent_id\" value -2"},
        {R"({"rule_id": 1, "app_id": true})", "Invalid \"app_id\" value; expected a number"},
        {R"({"rule_id": 1, "app_id": -2, "rule_parent_id": -2})", "Invalid \"rule_parent_id\" value -2"},
        {R"({"rule_id": 1, "app_id": -2})", "Invalid \"app_id\" value -2"},
        {R"({"rule_id": 1, "rule_name": 5})", "Invalid \"rule_name\" element; expected a string"},
        {rule_with(R"("rule_description": 1)"), "Invalid \"rule_description\" element; expected a string"},
        {rule_with(R"("regex_match": null)"), "Invalid \"regex_match\" value; expected a string"},
        {rule_with(R"("conditions": {}, "actions": 1)"), "Invalid \"conditions\" element; expected an array"},
        {rule_with(R"("conditions": [])"), "Empty \"conditions\" array"},
        {rule_with(R"("conditions": [1])"), "Invalid element in the \"conditions\" array; expected an object"},
        {condition_with(""), "Missing \"condition_id\" element"},
        {condition_with(R"("condition_id": "1")"), "Invalid \"condition_id\" value; expected a number"},
        {condition_with(R"("condition_id": -1, "severity": 5)"), "Invalid \"condition_id\" value -1"},
        {condition_with(R"("condition_id": 2)"), "Missing \"severity\" element"},
        {condition_with(R"("condition_id": 2, "severity": 1)"), "Invalid \"severity\" value; expected a string"},
        {condition_with(R"("condition_id": 2, "severity": "fatal")"), "Invalid \"severity\" value fatal"},
        {condition_with(R"("condition_id": 2, "severity": "warning ")"), "Invalid \"severity\" value warning "},
        {condition_with(R"("condition_id": 2, "severity": "notice", "threshold": "10")"),
         "Invalid \"threshold\" value; expected a number"},
        {condition_with(R"("condition_id": 2, "severity": "notice", "mask": "1")"),
         "Invalid \"mask\" value; expected a number"},
        {condition_with(R"("condition_id": 2, "severity": "notice", "mask": -3)"), "Invalid \"mask\" value -3"},
        {condition_with(R"("condition_id": 2, "severity": "notice", "mask": -2.5)"), "Invalid \"mask\" value -2.5"},
        {rule_with(R"("actions": {})"), "Invalid \"actions\" element; expected an array"},
        {rule_with(R"("actions": [[]])"), "Invalid element in the \"actions\" array; expected an object"},
        {action_with(""), "Missing \"action_id\" element"},
        {action_with(R"("action_id": "1")"), "Invalid \"action_id\" value; expected a number"},
        {action_with(R"("action_id": -1)"), "Invalid \"action_id\" value -1"},
        {action_with(R"("action_id": 2)"), "Missing \"action_type\" element"},
        {action_with(R"("action_id": 2, "action_type": 2)"), "Invalid \"action_type\" value; expected a string"},
        {action_with(R"("action_id": 2, "action_type": "sms")"), "Invalid \"action_type\" value sms"},
        {action_with(R"("action_id": 2, "action_type": "url", "action_condition_id": "x")"),
         "Invalid \"action_condition_id\" value; expected a number"},
        {action_with(R"("action_id": 2, "action_type": "url", "action_content_type": 1)"),
         "Invalid \"action_content_type\" value; expected a string"},
        {action_with(R"("action_id": 2, "action_type": "url", "action_content_type": "xml")"),
         "Invalid \"action_content_type\" value xml"},
        {action_with(R"("action_id": 2, "action_type": "url")"), "Missing \"action_target\" element"},
        {action_with(R"("action_id": 2, "action_type": "email")"), "Missing \"action_target\" element"},
        {action_with(R"("action_id": 2, "action_type": "url", "action_target": 5)"),
         "Invalid \"action_target\" value; expected a string"},
        // Outside text quoted in a message cannot forge a log line.
        {condition_with(R"("condition_id": 2, "severity": "x\nERROR forged")"),
         "Invalid \"severity\" value x\\nERROR forged"},
    };
    for (const Case& c : cases) {
        // A new proxy for each case, so that the count of messages starts at zero.
        RecordingProxy proxy;
        RuleLoader loader(&proxy);
        EXPECT_FALSE(loader.load(object_of(c.json))) << c.json;
        // Stops the test unless there is exactly one message, since the next line reads the first
        // element.
        ASSERT_EQ(proxy.errors.size(), 1u) << c.json;
        EXPECT_EQ(proxy.errors[0], c.message) << c.json;
    }
}

// A full rule whose values sit at the edges of what is accepted: mixed case, fractions, negative
// IDs where they are allowed, and members the loader does not know.
TEST(MonitorRuleLoader, HandsEveryValueOverInOrder)
{
    RecordingProxy proxy;
    RuleLoader loader(&proxy);
    ASSERT_TRUE(loader.load(object_of(R"({
        "rule_type": "not read here", "unknown": [1, 2],
        "rule_id": 0, "rule_parent_id": -1, "app_id": 12.9, "rule_name": "Slow",
        "rule_description": "d", "regex_match": ".*",
        "conditions": [
            {"condition_id": 4, "severity": "CRITICAL", "threshold": 12.5, "mask": 3},
            {"condition_id": 0, "severity": "notice", "mask": -0.5}
        ],
        "actions": [
            {"action_id": 7, "action_type": "CodeTrace"},
            {"action_id": 1, "action_type": "Url", "action_target": "http://h/x", "action_content_type": "JSON"},
            {"action_id": 2, "action_type": "url", "action_target": "http://h/y", "action_condition_id": -5},
            {"action_id": 3, "action_type": "email", "action_target": "ops@example.com", "action_content_type": 5}
        ]
    })")));
    EXPECT_TRUE(proxy.errors.empty());
    // The calls follow the loader's order, with the elements of each array in document order.
    // "rule_type" and "unknown" cause neither a call nor an error.
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"set_id", "set_parent_id", "set_app_id", "set_name",
                                                     "set_description", "set_regex_match", "add_condition",
                                                     "add_condition", "add_action", "add_action", "add_action",
                                                     "add_action"}));
    EXPECT_EQ(proxy.id, 0);
    // -1 is the lowest parent accepted; the refusals above show that -2 is not.
    EXPECT_EQ(proxy.parent_id, -1);
    // 12.9 is cut to 12, not rounded to 13.
    EXPECT_EQ(proxy.app_id, 12);
    EXPECT_EQ(proxy.name, "Slow");
    EXPECT_EQ(proxy.description, "d");
    EXPECT_EQ(proxy.regex, ".*");

    ASSERT_EQ(proxy.conditions.size(), 2u);
    EXPECT_EQ(proxy.conditions[0].id, 4);
    // Written "CRITICAL" in the JSON: names of severities, action types and content types are
    // matched without regard to case.
    EXPECT_EQ(proxy.conditions[0].severity, Severity::Critical);
    EXPECT_EQ(proxy.conditions[0].threshold, 12.5);
    EXPECT_EQ(proxy.conditions[0].mask, 3);
    // Absent threshold and mask read as 0; a mask above -1 truncates to 0.
    EXPECT_EQ(proxy.conditions[1].severity, Severity::Notice);
    EXPECT_EQ(proxy.conditions[1].threshold, 0.0);
    // -0.5 is cut to 0 and passes, where -2.5 is refused.
    EXPECT_EQ(proxy.conditions[1].mask, 0);

    ASSERT_EQ(proxy.actions.size(), 4u);
    const ActionSpec& trace = proxy.actions[0];
    EXPECT_EQ(trace.type, ActionType::CodeTrace);
    // A code trace needs no target, unlike the url and email actions, and an absent one reads as
    // empty text.
    EXPECT_EQ(trace.target, "");
    // The default when the action names no condition.
    EXPECT_EQ(trace.condition_id, -1);
    EXPECT_EQ(trace.content_type, ContentType::None);
    EXPECT_EQ(proxy.actions[1].type, ActionType::Url);
    EXPECT_EQ(proxy.actions[1].content_type, ContentType::Json);
    EXPECT_EQ(proxy.actions[1].target, "http://h/x");
    // Handed over as it is. An action's condition ID has no lower limit, while condition_id and
    // action_id must not be negative.
    EXPECT_EQ(proxy.actions[2].condition_id, -5);
    EXPECT_EQ(proxy.actions[2].content_type, ContentType::None);
    // An e-mail action ignores a content type, even one that is no string.
    EXPECT_EQ(proxy.actions[3].type, ActionType::Email);
    EXPECT_EQ(proxy.actions[3].content_type, ContentType::None);
    EXPECT_EQ(proxy.actions[3].target, "ops@example.com");
}

// Only the ID and the name are required, and the name may be empty. An empty "actions" array is
// accepted, although an empty "conditions" array is an error.
TEST(MonitorRuleLoader, OptionalPartsMayBeMissingOrEmpty)
{
    RecordingProxy proxy;
    RuleLoader loader(&proxy);
    ASSERT_TRUE(loader.load(object_of(R"({"rule_id": 2147483648, "rule_name": "", "actions": []})")));
    // 2147483648 is one more than a 32-bit int can hold, so the largest int is handed over.
    EXPECT_EQ(proxy.id, 2147483647); // clamped to 32 bits
    // Still the starting value: for an absent member the setter is not called at all, so the
    // target keeps its own default.
    EXPECT_EQ(proxy.parent_id, -100);
    EXPECT_EQ(proxy.app_id, -100);
    EXPECT_TRUE(proxy.conditions.empty());
    EXPECT_TRUE(proxy.actions.empty());
    EXPECT_EQ(proxy.calls, (std::vector<std::string>{"set_id", "set_name"}));
}

// When the target answers false, load() returns false at once and adds no message of its own, so
// any explanation is up to the target.
TEST(MonitorRuleLoader, ARefusingTargetStopsTheLoadWithoutAMessage)
{
    // Every optional member is present, so each setter gets its turn to refuse. With two
    // conditions and two actions, a loader that carried on after a refusal would make the same
    // call twice.
    const std::string json = R"({"rule_id": 1, "rule_parent_id": 2, "app_id": 3, "rule_name": "n",
        "rule_description": "d", "regex_match": "r",
        "conditions": [{"condition_id": 1, "severity": "notice"}, {"condition_id": 2, "severity": "notice"}],
        "actions": [{"action_id": 1, "action_type": "codetrace"}, {"action_id": 2, "action_type": "codetrace"}]})";
    for (const char* refused : {"set_id", "set_parent_id", "set_app_id", "set_name", "set_description",
                                "set_regex_match", "add_condition", "add_action"}) {
        RecordingProxy proxy;
        proxy.refuse = refused;
        RuleLoader loader(&proxy);
        EXPECT_FALSE(loader.load(object_of(json))) << refused;
        EXPECT_TRUE(proxy.errors.empty()) << refused;
        // Nothing is called after the refusal, not even to report it.
        EXPECT_EQ(proxy.calls.back(), refused);
        // Exactly one call: the loader neither tries again nor goes on to the second condition or
        // action.
        EXPECT_EQ(std::count(proxy.calls.begin(), proxy.calls.end(), std::string(refused)), 1) << refused;
    }
}
