#include "rule_test_support.h"

#include <ox_monitor_rule_types.h>

#include <log_capture.h>

#include <QFile>

#include <gtest/gtest.h>

#include <set>

using namespace Monitor;
using namespace MonitorTest;
using OrreryTest::LogCapture;

namespace {

QList<int> ids_of(const QList<Action>& actions)
{
    QList<int> ids;
    for (const Action& a : actions)
        ids << a.id;
    return ids;
}

} // namespace

TEST(MonitorRule, DefaultRulesFileLoadsIntoEightRules)
{
    // The copy in the build tree, where the build puts the shipped file.
    QFile file(qEnvironmentVariable("ORRERY_BUILD_DIR") + "/etc/default_monitor_rules.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    const QByteArray text = file.readAll();
    const VJson::Document doc = VJson::Document::fromJson(std::string_view(text.constData(), size_t(text.size())));
    ASSERT_TRUE(doc.is_array());
    const VJson::Array rules = doc.array();

    LogCapture log(VLogger::Warning);
    std::set<int> types, severities, ids;
    std::set<QString> names;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const VJson::Object object = rules.at(i).to_object();
        auto rule = Rule::create(object.value("rule_type").to_string({}));
        ASSERT_TRUE(rule) << i;
        ASSERT_TRUE(rule->load(object)) << i;
        types.insert(rule->type());
        ids.insert(rule->id());
        names.insert(rule->name());
        EXPECT_FALSE(rule->conditions().isEmpty()) << i;
        for (const Condition& c : rule->conditions())
            severities.insert(c.severity);
        // A fresh install posts and mails nowhere.
        for (const Action& a : rule->actions())
            EXPECT_NE(a.type, ActionType::Url) << i;
    }
    EXPECT_EQ(rules.size(), 8u);
    EXPECT_EQ(types, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(severities, (std::set<int>{-1, 0, 1}));
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

TEST(MonitorRule, CreateKnowsTheEightTypes)
{
    const std::pair<const char*, int> types[] = {
        {"function-slow-exec", 0}, {"Function-Error", 1}, {"request-slow-exec", 2}, {"request-high-mem-usage", 3},
        {"php-error", 4},          {"custom", 5},         {"jq-exec-delay", 6},     {"JQ-EXEC-FAILURE", 7},
    };
    for (const auto& [text, type] : types) {
        auto rule = Rule::create(text);
        ASSERT_TRUE(rule) << text;
        EXPECT_EQ(rule->type(), type);
        EXPECT_EQ(rule->id(), -1);
        EXPECT_EQ(rule->parent_id(), -1);
        EXPECT_EQ(rule->app_id(), -1);
        EXPECT_TRUE(rule->name().isEmpty());
    }
    LogCapture log;
    EXPECT_FALSE(Rule::create("function"));
    EXPECT_FALSE(Rule::create(""));
    EXPECT_EQ(log.count("Invalid monitoring rule type \"function\""), 1);
    EXPECT_EQ(log.count("Invalid monitoring rule type \"\""), 1);
}

TEST(MonitorRule, RefusalsNameTheRuleOnceItHasAnId)
{
    LogCapture log;
    EXPECT_FALSE(rule_from("custom", R"({"rule_name": "x", "conditions": 5})"));
    EXPECT_FALSE(rule_from("custom", R"({"rule_id": 5})"));
    EXPECT_FALSE(rule_from("custom", R"({"rule_id": 6, "rule_name": "Six", "conditions": []})"));
    EXPECT_EQ(log.count("Invalid rule: Missing \"rule_id\" element"), 1);
    EXPECT_EQ(log.count("Invalid rule \"\" with ID 5: Missing \"rule_name\" element"), 1);
    EXPECT_EQ(log.count("Invalid rule \"Six\" with ID 6: Empty \"conditions\" array"), 1);
    EXPECT_EQ(log.lines().size(), 3);
}

TEST(MonitorRule, ConditionsBySeverityThenIdAndTheWinner)
{
    auto rule = rule_from("function-slow-exec", R"({"rule_id": 1, "rule_name": "F", "conditions": [
        {"condition_id": 1, "severity": "warning", "threshold": 10},
        {"condition_id": 5, "severity": "critical", "threshold": 10},
        {"condition_id": 2, "severity": "critical", "threshold": 50},
        {"condition_id": 0, "severity": "notice", "threshold": 10}]})");
    ASSERT_TRUE(rule);
    QList<int> order;
    for (const Condition& c : rule->conditions())
        order << c.id;
    EXPECT_EQ(order, (QList<int>{2, 5, 1, 0}));

    const auto slow = [](int64_t ms) {
        return event_of(0, EventData::SlowFunctionExec{VTime::Duration::fromMilliseconds(ms)});
    };
    const Condition* all = rule->match(slow(60));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->id, 2);
    const Condition* some = rule->match(slow(20));
    ASSERT_TRUE(some);
    EXPECT_EQ(some->id, 5);
    // The pointer is the rule's own condition.
    EXPECT_EQ(some, &rule->conditions()[1]);
    EXPECT_EQ(rule->severity(slow(20), *some), Severity::Critical);
    EXPECT_FALSE(rule->match(slow(9)));

    auto warning_only = rule_from("function-slow-exec", R"({"rule_id": 1, "rule_name": "F", "conditions": [
        {"condition_id": 1, "severity": "warning", "threshold": 10},
        {"condition_id": 5, "severity": "critical", "threshold": 100},
        {"condition_id": 2, "severity": "critical", "threshold": 100}]})");
    ASSERT_TRUE(warning_only);
    const Condition* warning = warning_only->match(slow(50));
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->id, 1);

    // Without conditions a rule loads and never matches.
    auto empty = rule_from("function-error", R"({"rule_id": 2, "rule_name": "E"})");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->match(event_of(1, EventData::FunctionError{})));
}

TEST(MonitorRule, ActionsByIdAndCondition)
{
    LogCapture log(VLogger::Info);
    auto rule = rule_from("php-error", R"({"rule_id": 4, "rule_name": "P", "conditions": [
        {"condition_id": 1, "severity": "critical", "mask": 1},
        {"condition_id": 2, "severity": "warning", "mask": 2}],
      "actions": [
        {"action_id": 9, "action_type": "email", "action_target": "ops@example.com"},
        {"action_id": 3, "action_type": "url", "action_target": "https://h/a", "action_condition_id": 1,
         "action_content_type": "x-www-form-urlencoded"},
        {"action_id": 5, "action_type": "codetrace"},
        {"action_id": 4, "action_type": "url", "action_target": "http://h/b\u0000tail", "action_condition_id": 2},
        {"action_id": 1, "action_type": "email", "action_target": "dev@example.com", "action_condition_id": 77}]})");
    ASSERT_TRUE(rule);
    // Code-trace actions are never kept; the rest ascend by id.
    EXPECT_EQ(ids_of(rule->actions()), (QList<int>{1, 3, 4, 9}));
    EXPECT_EQ(rule->actions()[1].content_type, ContentType::FormUrlEncoded);
    EXPECT_EQ(rule->actions()[2].content_type, ContentType::None);
    EXPECT_EQ(rule->actions()[2].target, QByteArray("http://h/b")); // cut at the NUL
    EXPECT_EQ(log.count("Loaded action 'url' with target 'https://h/a' for monitoring rule 'P' (ID 4)"), 1);
    EXPECT_EQ(log.count("Loaded action 'email' with target 'ops@example.com' for monitoring rule 'P' (ID 4)"), 1);
    EXPECT_EQ(log.count("Loaded action"), 4);

    const Condition& critical = rule->conditions()[0];
    const Condition& warning = rule->conditions()[1];
    EXPECT_EQ(ids_of(rule->actions_for_condition(critical)), (QList<int>{3, 9}));
    EXPECT_EQ(ids_of(rule->actions_for_condition(warning)), (QList<int>{4, 9}));
    // An action bound to a condition the rule lacks is never returned.
    EXPECT_EQ(ids_of(rule->actions_for_condition(Condition(78, 0, 0, 0))), (QList<int>{9}));
}

TEST(MonitorRule, ABadUrlActionFailsTheWholeRule)
{
    struct Case {
        const char* target;
        const char* log;
    };
    const Case cases[] = {
        {"ftp://files.example.com/x", "URL action target for monitoring rule 'U' must contain 'http' or 'https'"},
        {"mailto:ops@example.com", "URL action target for monitoring rule 'U' must contain 'http' or 'https'"},
        {"//example.com/x", "URL action target for monitoring rule 'U' must contain 'http' or 'https'"},
        {"http://[zz]/x", "Invalid URL action target 'http://[zz]/x' for monitoring rule 'U': "},
    };
    for (const Case& c : cases) {
        LogCapture log;
        const std::string json = std::string(R"({"rule_id": 8, "rule_name": "U", "conditions": [
            {"condition_id": 1, "severity": "notice"}], "actions": [
            {"action_id": 1, "action_type": "email", "action_target": "a@b"},
            {"action_id": 2, "action_type": "url", "action_target": ")") + c.target + R"("}]})";
        EXPECT_FALSE(rule_from("custom", json)) << c.target;
        EXPECT_EQ(log.count(c.log), 1) << c.target << "\n" << log.lines().join('\n').toStdString();
    }
}

TEST(MonitorRule, ActionTargetsAreLoggedWithoutUserInformation)
{
    LogCapture log(VLogger::Info);
    auto rule = rule_from("custom", R"({"rule_id": 8, "rule_name": "Hook", "conditions": [
        {"condition_id": 1, "severity": "notice"}], "actions": [
        {"action_id": 1, "action_type": "url", "action_target": "https://alice:s3cret@hooks.example.com/in?x=1"}]})");
    ASSERT_TRUE(rule);
    // The action itself keeps the whole target: the runner needs the credentials.
    EXPECT_EQ(rule->actions()[0].target, QByteArray("https://alice:s3cret@hooks.example.com/in?x=1"));
    EXPECT_EQ(log.count("Loaded action 'url' with target 'https://hooks.example.com/in?x=1' for monitoring rule "
                        "'Hook' (ID 8)"),
              1);

    // A target that does not parse loses its user information in the refusal too, and so does the
    // parser's own text, which quotes the source.
    EXPECT_FALSE(rule_from("custom", R"({"rule_id": 9, "rule_name": "Bad", "actions": [
        {"action_id": 1, "action_type": "url", "action_target": "http://bob:pa55@[zz]/x"}]})"));
    EXPECT_EQ(log.count("Invalid URL action target 'http://[zz]/x' for monitoring rule 'Bad': "), 1);
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains("s3cret")) << line.toStdString();
        EXPECT_FALSE(line.contains("pa55")) << line.toStdString();
    }
}

TEST(MonitorRule, EveryTypeBelowAtAndAboveItsThreshold)
{
    const auto conditions = [](const std::string& member) {
        return R"({"rule_id": 1, "rule_name": "T", "conditions": [{"condition_id": 1, "severity": "warning", )" +
               member + "}]}";
    };
    const auto duration = [](int64_t s, int32_t ns) { return VTime::Duration(s, ns); };
    struct Case {
        const char* name;
        std::shared_ptr<Rule> rule;
        orrery::data::monitor::Event event;
        bool matches;
    };
    auto slow_fn = rule_from("function-slow-exec", conditions(R"("threshold": 1500)"));
    auto slow_rq = rule_from("request-slow-exec", conditions(R"("threshold": 1500)"));
    auto memory = rule_from("request-high-mem-usage", conditions(R"("threshold": 2000)"));
    auto memory_1 = rule_from("request-high-mem-usage", conditions(R"("threshold": 2001)"));
    auto memory_0 = rule_from("request-high-mem-usage", conditions(R"("threshold": 0)"));
    auto php = rule_from("php-error", conditions(R"("mask": 10)"));
    auto php_0 = rule_from("php-error", conditions(R"("mask": 0)"));
    auto error = rule_from("function-error", conditions(R"("threshold": 1e9)"));
    auto custom = rule_from("custom", conditions(R"("threshold": 1e9)"));
    for (const auto& r : {slow_fn, slow_rq, memory, memory_1, memory_0, php, php_0, error, custom})
        ASSERT_TRUE(r);

    const Case cases[] = {
        {"fn below", slow_fn, event_of(0, EventData::SlowFunctionExec{duration(1, 499'999'999)}), false},
        {"fn at", slow_fn, event_of(0, EventData::SlowFunctionExec{duration(1, 500'000'000)}), true},
        {"fn above", slow_fn, event_of(0, EventData::SlowFunctionExec{duration(20, 0)}), true},
        {"rq below", slow_rq, event_of(2, EventData::SlowRequest{duration(1, 499'000'000)}), false},
        {"rq at", slow_rq, event_of(2, EventData::SlowRequest{duration(1, 500'000'000)}), true},
        {"rq above", slow_rq, event_of(2, EventData::SlowRequest{duration(3, 1)}), true},
        {"mem below", memory, event_of(3, EventData::HighMemoryUsage{2'047'999}), false},
        {"mem at", memory, event_of(3, EventData::HighMemoryUsage{2'048'000}), true},
        {"mem above", memory, event_of(3, EventData::HighMemoryUsage{1 << 30}), true},
        {"mem under 2001 KiB", memory_1, event_of(3, EventData::HighMemoryUsage{2'048'000}), false},
        {"mem 0", memory_0, event_of(3, EventData::HighMemoryUsage{0}), false},
        {"mem 1", memory_0, event_of(3, EventData::HighMemoryUsage{1}), true},
        {"php in mask", php, event_of(4, EventData::PhpError{8, {}, {}, {}}), true},
        {"php outside mask", php, event_of(4, EventData::PhpError{4, {}, {}, {}}), false},
        {"php mask 0", php_0, event_of(4, EventData::PhpError{-1, {}, {}, {}}), false},
        {"function error", error, event_of(1, EventData::FunctionError{}), true},
        {"custom", custom, event_of(5, EventData::CustomEvent{}), true},
        // Events of another type, whatever they carry.
        {"fn given request", slow_fn, event_of(2, EventData::SlowRequest{duration(20, 0)}), false},
        {"fn given own payload under another type", slow_fn, event_of(2, EventData::SlowFunctionExec{duration(20, 0)}),
         false},
        {"error given custom", error, event_of(5, EventData::CustomEvent{}), false},
        {"custom given unknown", custom, event_of(8, EventData::FunctionError{}), false},
        // Durations that are not well formed.
        {"1 s and -5 ns", slow_fn, event_of(0, EventData::SlowFunctionExec{duration(1, -5)}), false},
        {"-1 s and 5 ns", slow_rq, event_of(2, EventData::SlowRequest{duration(-1, 5)}), false},
        {"ns of a whole second", slow_fn, event_of(0, EventData::SlowFunctionExec{duration(2, 1'000'000'000)}), false},
        {"ns below a second", slow_rq, event_of(2, EventData::SlowRequest{duration(0, -1'000'000'000)}), false},
    };
    for (const Case& c : cases) {
        const Condition* matched = c.rule->match(c.event);
        EXPECT_EQ(matched != nullptr, c.matches) << c.name;
        // The PHP-event types never match a job-queue event.
        EXPECT_FALSE(c.rule->match_jobqueue(delay_event(VTime::Duration(1000, 0)))) << c.name;
    }
}

TEST(MonitorRule, MemoryThresholdsOutsideTheByteRangeAreClamped)
{
    EXPECT_EQ(HighMemoryUsageRule::threshold_bytes(-1), 0u);
    EXPECT_EQ(HighMemoryUsageRule::threshold_bytes(1.5), 1536u);
    EXPECT_EQ(HighMemoryUsageRule::threshold_bytes(18014398509481984.0), UINT64_MAX); // 2^54 KiB = 2^64 bytes
    EXPECT_EQ(HighMemoryUsageRule::threshold_bytes(1e300), UINT64_MAX);
    EXPECT_EQ(HighMemoryUsageRule::threshold_bytes(-1e300), 0u);

    // A negative threshold acts as 0: any memory use passes.
    auto negative = rule_from("request-high-mem-usage", R"({"rule_id": 1, "rule_name": "M", "conditions": [
        {"condition_id": 1, "severity": "warning", "threshold": -5}]})");
    ASSERT_TRUE(negative);
    EXPECT_TRUE(negative->match(event_of(3, EventData::HighMemoryUsage{1})));
    // A threshold past 2^64 bytes: no real memory use reaches it.
    auto huge = rule_from("request-high-mem-usage", R"({"rule_id": 1, "rule_name": "M", "conditions": [
        {"condition_id": 1, "severity": "warning", "threshold": 1e30}]})");
    ASSERT_TRUE(huge);
    EXPECT_FALSE(huge->match(event_of(3, EventData::HighMemoryUsage{INT64_MAX})));
}

TEST(MonitorRule, CustomEventSeverityWinsUnlessNone)
{
    auto rule = rule_from("custom", R"({"rule_id": 1, "rule_name": "C", "conditions": [
        {"condition_id": 1, "severity": "notice"}]})");
    ASSERT_TRUE(rule);
    for (const auto& [own, expected] : {std::pair{1, 1}, {0, 0}, {-1, -1}, {2, -1}}) {
        EventData::CustomEvent custom;
        custom.severity = own;
        const auto event = event_of(5, custom);
        const Condition* matched = rule->match(event);
        ASSERT_TRUE(matched);
        EXPECT_EQ(rule->severity(event, *matched), expected) << own;
    }
    // Other rule types keep the condition's severity.
    auto error = rule_from("function-error", R"({"rule_id": 1, "rule_name": "E", "conditions": [
        {"condition_id": 1, "severity": "warning"}]})");
    ASSERT_TRUE(error);
    const auto event = event_of(1, EventData::FunctionError{});
    EXPECT_EQ(error->severity(event, *error->match(event)), Severity::Warning);
}

TEST(MonitorRule, JobQueueDelayAndFailure)
{
    auto delay = rule_from("jq-exec-delay", R"({"rule_id": 1, "rule_name": "D", "conditions": [
        {"condition_id": 1, "severity": "warning", "threshold": 60},
        {"condition_id": 2, "severity": "critical", "threshold": 300}]})");
    auto failure = rule_from("jq-exec-failure", R"({"rule_id": 2, "rule_name": "F", "conditions": [
        {"condition_id": 1, "severity": "critical", "mask": 7},
        {"condition_id": 2, "severity": "notice", "mask": 8}]})");
    ASSERT_TRUE(delay && failure);

    struct Case {
        const char* name;
        QVariant event;
        int delay_condition; // -1: no match
        int failure_condition;
    };
    const Case cases[] = {
        {"delay below", delay_event(VTime::Duration(59, 999'999'999)), -1, -1},
        {"delay at", delay_event(VTime::Duration(60, 0)), 1, -1},
        {"delay above both", delay_event(VTime::Duration(300, 1)), 2, -1},
        {"no delay", delay_event(std::nullopt), -1, -1},
        {"timeout", failure_event(JQ::Job::Timeout), -1, 1},
        {"failed-no-worker", failure_event(JQ::Job::FailedNoWorker), -1, 1},
        {"failed-worker-error", failure_event(JQ::Job::FailedWorkerError), -1, 1},
        {"unknown", failure_event(JQ::Job::Unknown), -1, 2},
        {"completed", failure_event(JQ::Job::Completed), -1, -1},
        {"deleted", failure_event(JQ::Job::Deleted), -1, -1},
        {"running", failure_event(JQ::Job::Running), -1, -1},
        {"fresh record", QVariant::fromValue(JobQueueEvent()), -1, -1},
        {"an integer", QVariant(6), -1, -1},
        {"nothing", QVariant(), -1, -1},
    };
    for (const Case& c : cases) {
        const Condition* d = delay->match_jobqueue(c.event);
        const Condition* f = failure->match_jobqueue(c.event);
        EXPECT_EQ(d ? d->id : -1, c.delay_condition) << c.name;
        EXPECT_EQ(f ? f->id : -1, c.failure_condition) << c.name;
        if (f) {
            EXPECT_EQ(failure->severity_jobqueue(c.event, *f), f->severity) << c.name;
        }
    }
    EXPECT_EQ(JqExecFailureRule::failure_bit(JQ::Job::Status(200)), 0);

    // Job-queue rules never match monitoring events; without conditions nothing matches.
    EXPECT_FALSE(delay->match(event_of(2, EventData::SlowRequest{VTime::Duration(1000, 0)})));
    auto bare = rule_from("jq-exec-failure", R"({"rule_id": 3, "rule_name": "B"})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->match_jobqueue(failure_event(JQ::Job::Timeout)));
}
