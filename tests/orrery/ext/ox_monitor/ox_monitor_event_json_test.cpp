// The JSON texts monitoring sends outside: the URL-action documents of monitoring and job-queue
// events, the OpenTelemetry attribute texts, and the traceparent text, each as exact compact text.

#include "monitor_test_support.h"

#include <ox_monitor_action_handler.h>
#include <ox_monitor_otel_exporter.h>
#include <ox_monitor_rule.h>

#include <limits>

using namespace montest;
using Monitor::ActionHandler;
using Monitor::OtelExporter;

namespace {

using orrery::data::php::Null;
using orrery::data::php::SourceLocation;
using orrery::data::php::VVal;
using orrery::data::php::VornArray;

const SourceLocation k_index{QStringLiteral("/srv/app/index.php"), 12};
// Two neighbouring members without outer braces, so that they can be spliced into an expected
// document. The values must match what request(42) builds. Members stand in alphabetical order
// throughout the expected texts, which decides where each piece fits.
const char* const k_request = R"("request":{"node_name":"web-1","php_version":"8.2.7","pid":4242,"url":"/shop/cart.php?id=1"},"request_id":42)";
// The OpenTelemetry texts carry the same request without its pid.
const char* const k_otel_request = R"("request":{"node_name":"web-1","php_version":"8.2.7","url":"/shop/cart.php?id=1"},"request_id":42)";

// Removes the const from the event's data so that a test can set single fields. The write goes
// straight into that data, so another Event sharing it would see the change; the tests therefore
// edit only events they have just built.
EventData* edit(const orrery::data::monitor::Event& e)
{
    return const_cast<EventData*>(e.data());
}

// Pins the time, which the action documents print as time_sec and which must be fixed for an exact
// comparison.
orrery::data::monitor::Event at(orrery::data::monitor::Event e, VTime::Timestamp time)
{
    edit(e)->time = time;
    return e;
}

// Durations and times are pairs of seconds and nanoseconds, so {2, 500000000} means 2.5 s.
orrery::data::monitor::Event slow(VTime::Duration d, VTime::Timestamp time = {1700000000, 0})
{
    return at(slow_request(42, QStringLiteral("Slow Request Execution"), d), time);
}

// Changes the type number alone. The slow-request data stays, so the event's type and its data
// disagree, as the cases for types 7 and 8 need.
orrery::data::monitor::Event with_type(orrery::data::monitor::Event e, int type)
{
    edit(e)->type = type;
    return e;
}

// Adds the arguments as key and value pairs in the given order. A default VVal stands for an
// undefined key or value.
orrery::data::php::Function function_with_args(const char* name, std::optional<SourceLocation> where,
                                               const QList<std::pair<VVal, VVal>>& args)
{
    orrery::data::php::Function f = function(name, std::move(where));
    for (const auto& [key, value] : args)
        f.function_args.push_back(key, value);
    return f;
}

// Passing VVal() as user data means there is none, which the documents treat differently from an
// explicit null.
orrery::data::monitor::Event custom(const char* type, const char* text, VVal user_data)
{
    return at(event(42, QStringLiteral("Custom"),
                    EventData::CustomEvent{QString::fromUtf8(type), QString::fromUtf8(text), user_data, 0}),
              {1700000000, 0});
}

// The job-queue documents print the rule's name, and the action documents also take their type
// from the rule. The caller keeps the shared pointer alive while the case tables hold raw pointers
// to it.
std::shared_ptr<Monitor::Rule> rule(const char* type, const char* name)
{
    auto r = Monitor::Rule::create(type);
    r->set_name(name);
    r->set_id(1);
    return r;
}

// Every member a monitoring document can carry at once.
TEST(MonitorPayload, MonitoringEventDocumentMemberByMember)
{
    Monitor::Request r = request(42);
    r.superglobals[QStringLiteral("_SERVER")][QStringLiteral("REQUEST_METHOD")] = VVariant(std::string_view("GET"));
    // The largest unsigned 64-bit value comes out as -1, because the same bits are read as a
    // signed number.
    r.superglobals[QStringLiteral("_ENV")][QStringLiteral("BIG")] =
        VVariant(VVariant::Value(std::numeric_limits<uint64_t>::max()));
    r.superglobals[QStringLiteral("_ENV")][QStringLiteral("ON")] = VVariant(VVariant::Value(true));
    // Text marked as JSON is embedded as an object, not printed as a quoted string.
    r.superglobals[QStringLiteral("_ENV")][QStringLiteral("CFG")] = VVariant::json(R"({"a":1})");
    // A null superglobal value stays in the document as null, whereas a null function argument is
    // dropped.
    r.superglobals[QStringLiteral("_ENV")][QStringLiteral("NONE")] = VVariant::null();
    // The bare operator[] inserts the empty group, so the statement has an effect although nothing
    // is assigned.
    r.superglobals[QStringLiteral("_GET")]; // empty: left out

    // 123456500 ns is 0.1234565 s, and the document shows it with six decimals as .123457.
    auto e = at(php_error(42, QStringLiteral("PHP Error"), 2, k_index), {1700000000, 123456500});
    // Of seven arguments four survive: "a", 7, 1.5 and the embedded JSON object. The one without a
    // key, the null, and the bytes that are not valid JSON are left out, and no gap marks their
    // place.
    edit(e)->function = function_with_args("handle", k_index,
                                           {{value_of(int64_t(0)), string_value("a")},
                                            {VVal(), string_value("no key")},
                                            {value_of(int64_t(1)), value_of(Null{})},
                                            {value_of(int64_t(2)), value_of(int64_t(7))},
                                            {value_of(int64_t(3)), value_of(1.5)},
                                            {value_of(int64_t(4)), value_of(QByteArray(R"({"k":[1]})"))},
                                            {value_of(int64_t(5)), value_of(QByteArray("not json"))}});
    // The trace is optional, so an empty one has to be assigned before frames can be appended.
    edit(e)->stack_trace = orrery::data::php::StackTrace();
    edit(e)->stack_trace->append(function("main", k_index));
    // A frame with neither name nor location still keeps its place in the trace, as an empty
    // object.
    edit(e)->stack_trace->append(function(""));

    // The last three arguments are severity, event ID and issue ID: 1 prints as critical, then 5
    // and 3.
    EXPECT_EQ(ActionHandler::monitor_event_json(r, e, 1, 5, 3).toStdString(),
              R"({"error":{"error_type":2,"error_type_str":"E_WARNING","file_name":"/srv/app/index.php","line_no":12,)"
              R"("message":"Division by zero"},"event_id":5,"function":{"file_name":"/srv/app/index.php",)"
              R"("function_args":["a",7,1.5,{"k":[1]}],"function_name":"handle","line_no":12},"issue_id":3,)"
              R"("name":"PHP Error",)" + std::string(k_request) +
                  R"(,"severity":"critical","stack_trace":[{"file_name":"/srv/app/index.php","function_name":"main",)"
                  R"("line_no":12},{}],"time_sec":1700000000.123457,"type":"php-error","variables":{"_ENV":)"
                  R"({"BIG":-1,"CFG":{"a":1},"NONE":null,"ON":true},"_SERVER":{"REQUEST_METHOD":"GET"}}})");
}

TEST(MonitorPayload, EdgeCases)
{
    // Fits only the documents in which no member sorts before event_id or between it and issue_id.
    // Cases with duration_sec, error, custom or function spell out their own beginning.
    const std::string ids = R"({"event_id":1,"issue_id":2,)";
    auto function_error = [](orrery::data::php::Function f) {
        return at(event(42, QStringLiteral("Function Error"), EventData::FunctionError{}, std::move(f)), {1700000000, 0});
    };
    struct Case {
        const char* what;
        orrery::data::monitor::Event event;
        // 0 prints as warning, 1 as critical and -1 as notice; for 2 the severity member is left
        // out.
        int severity;
        std::string expected;
    };
    // Each case alters one thing and shows which member disappears. Nanoseconds must lie between 0
    // and 999999999: -5 drops duration_sec, and -1 or 1000000000 drops time_sec, while the rest of
    // the document stays. An unknown type loses its type name and its duration, since the type
    // selects the data to print. Zero memory, empty custom texts and an empty function are
    // omitted, but a PHP error without data still prints error_type 0.
    const Case cases[] = {
        {"a valid duration", slow({2, 500000000}), 0,
         std::string(R"({"duration_sec":2.5,"event_id":1,"issue_id":2,"name":"Slow Request Execution",)") + k_request +
             R"(,"severity":"warning","time_sec":1700000000,"type":"request-slow-exec"})"},
        {"1 s and -5 ns is no duration", slow({1, -5}), 0,
         ids + R"("name":"Slow Request Execution",)" + k_request +
             R"(,"severity":"warning","time_sec":1700000000,"type":"request-slow-exec"})"},
        {"type 8, severity 2", with_type(slow({2, 0}), 8), 2,
         ids + R"("name":"Slow Request Execution",)" + k_request + R"(,"time_sec":1700000000})"},
        {"negative nanoseconds: no time", slow({2, 0}, {1700000000, -1}), -1,
         std::string(R"({"duration_sec":2,"event_id":1,"issue_id":2,"name":"Slow Request Execution",)") + k_request +
             R"(,"severity":"notice","type":"request-slow-exec"})"},
        {"a whole second of nanoseconds: no time", slow({2, 0}, {1700000000, 1000000000}), -1,
         std::string(R"({"duration_sec":2,"event_id":1,"issue_id":2,"name":"Slow Request Execution",)") + k_request +
             R"(,"severity":"notice","type":"request-slow-exec"})"},
        {"only undefined and null arguments",
         function_error(function_with_args("f", {}, {{value_of(int64_t(0)), VVal()}, {value_of(int64_t(1)), value_of(Null{})}})),
         0,
         std::string(R"({"event_id":1,"function":{"function_name":"f"},"issue_id":2,"name":"Function Error",)") + k_request +
             R"(,"severity":"warning","time_sec":1700000000,"type":"function-error"})"},
        {"an empty function", function_error(function_with_args("", {}, {{VVal(), string_value("x")}})), 0,
         ids + R"("name":"Function Error",)" + k_request +
             R"(,"severity":"warning","time_sec":1700000000,"type":"function-error"})"},
        {"a PHP error without data",
         at(event(42, QStringLiteral("PHP Error"), EventData::PhpError{}), {1700000000, 0}), 0,
         std::string(R"({"error":{"error_type":0},"event_id":1,"issue_id":2,"name":"PHP Error",)") + k_request +
             R"(,"severity":"warning","time_sec":1700000000,"type":"php-error"})"},
        {"an empty custom event", custom("", "", VVal()), 0,
         ids + R"("name":"Custom",)" + k_request + R"(,"severity":"warning","time_sec":1700000000,"type":"custom"})"},
        {"a custom event", custom("order", "paid", value_of(2.25)), 0,
         std::string(R"({"custom":{"text":"paid","type":"order","user_data":2.25},"event_id":1,"issue_id":2,"name":"Custom",)") + k_request +
             R"(,"severity":"warning","time_sec":1700000000,"type":"custom"})"},
        {"custom null user data", custom("", "", value_of(Null{})), 0,
         std::string(R"({"custom":{"user_data":null},"event_id":1,"issue_id":2,"name":"Custom",)") + k_request +
             R"(,"severity":"warning","time_sec":1700000000,"type":"custom"})"},
        {"no memory usage", at(event(42, QStringLiteral("High Memory"), EventData::HighMemoryUsage{0}), {1700000000, 0}), 1,
         ids + R"("name":"High Memory",)" + k_request +
             R"(,"severity":"critical","time_sec":1700000000,"type":"request-high-mem-usage"})"},
        {"memory usage", at(event(42, QStringLiteral("High Memory"), EventData::HighMemoryUsage{1073741824}), {1700000000, 0}), 1,
         ids + R"("memory_usage_bytes":1073741824,"name":"High Memory",)" + k_request +
             R"(,"severity":"critical","time_sec":1700000000,"type":"request-high-mem-usage"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ActionHandler::monitor_event_json(request(42), c.event, c.severity, 1, 2).toStdString(), c.expected)
            << c.what;
}

// Each case starts from the same late HTTP job and changes a few fields, so the expected texts
// differ only where those fields count.
TEST(MonitorPayload, JobQueueEventDocuments)
{
    const auto delay = rule("jq-exec-delay", "Job Execution Delay");
    const auto failure = rule("jq-exec-failure", "Job Failure");
    // Hands the event's data to the given function by reference and returns the changed event.
    // Every call builds a new base event, so no case affects another.
    auto edited = [](auto change) {
        Monitor::JobQueueEvent e = jobqueue_event();
        change(*e.operator->());
        return e;
    };
    struct Case {
        const char* what;
        Monitor::JobQueueEvent event;
        // Not owned: the two shared pointers above must outlive the table.
        const Monitor::Rule* rule;
        int severity;
        std::string expected;
    };
    const std::string head = R"({"event_id":9,"issue_id":8,"job":{)";
    // Usable only when no member sorts in between. The failed job prints output between job_name
    // and queue_id, so it writes these members out itself.
    const std::string ids = R"("job_id":7,"job_name":"nightly report","queue_id":3,"queue_name":"reports",)";
    // The job type decides how the target is shown: as url for http and as script for cli. The
    // php-cli job and the types 4 and 9 leave it out.
    const Case cases[] = {
        {"a late HTTP job", jobqueue_event(), delay.get(), 0,
         head + R"("exec_delay_sec":90.5,)" + ids +
             R"("task_id":70,"type":"http","url":"https://intranet.example/report"},"name":"Job Execution Delay",)"
             R"("severity":"warning","time_sec":1700000100,"type":"jq-exec-delay"})"},
        {"no job type, no retries, no status, no severity", edited([](auto& d) {
             // Type 4 prints no type member at all, unlike the unknown type 9 below, which prints
             // as undef.
             d.job_type = 4;
             // A retry count of 0 is left out, and so is -1 in a later case; only the 3 of the
             // failed job is printed.
             d.retry_count = 0;
             d.exec_delay.reset();
             d.job_name.reset();
         }),
         delay.get(), 2,
         head + R"("job_id":7,"queue_id":3,"queue_name":"reports","task_id":70},"name":"Job Execution Delay",)"
                R"("time_sec":1700000100,"type":"jq-exec-delay"})"},
        {"a failed PHP-CLI job", edited([](auto& d) {
             d.job_type = 2;
             d.exec_delay.reset();
             // The status appears as exec_failure, in the text form failed-worker-error.
             d.status = JQ::Job::FailedWorkerError;
             d.retry_count = 3;
             d.reason = QStringLiteral("worker died");
             d.output = QByteArray("Fatal error: \xc3\xa9");
             // 250000000 ns adds a quarter of a second, so time_sec ends in .25.
             d.time = {1700000100, 250000000};
         }),
         failure.get(), 1,
         head + R"("exec_failure":"failed-worker-error","job_id":7,"job_name":"nightly report",)" +
             "\"output\":\"Fatal error: \xc3\xa9\",\"queue_id\":3,\"queue_name\":\"reports\",\"reason\":\"worker died\","
             "\"retry_count\":3,\"task_id\":70,"
             R"("type":"php-cli"},"name":"Job Failure","severity":"critical","time_sec":1700000100.25,)"
             R"("type":"jq-exec-failure"})"},
        {"a CLI job, retry count -1", edited([](auto& d) {
             d.job_type = 1;
             d.target = QStringLiteral("/usr/local/bin/report");
             d.exec_delay.reset();
             d.retry_count = -1;
         }),
         delay.get(), 0,
         head + ids + R"("script":"/usr/local/bin/report","task_id":70,"type":"cli"},"name":"Job Execution Delay",)"
                      R"("severity":"warning","time_sec":1700000100,"type":"jq-exec-delay"})"},
        {"an unknown job type", edited([](auto& d) {
             d.job_type = 9;
             d.exec_delay.reset();
         }),
         delay.get(), 0,
         head + ids + R"("task_id":70,"type":"undef"},"name":"Job Execution Delay","severity":"warning",)"
                      R"("time_sec":1700000100,"type":"jq-exec-delay"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ActionHandler::jobqueue_event_json(c.event, *c.rule, c.severity, 9, 8).toStdString(), c.expected)
            << c.what;
}

// The attribute texts follow rules of their own: no event ID, severity or time, durations in
// milliseconds, and an empty result for a type that is not exported.
TEST(MonitorOtelAttributes, MonitoringEvents)
{
    Monitor::Request nameless = request(42);
    // An empty node name removes the member from the request object instead of printing an empty
    // string.
    nameless.node_name.clear();
    // An empty function name is kept here as "function_name":"", while the action document drops
    // such a function.
    auto fn_error = at(event(42, QStringLiteral("Function Error"), EventData::FunctionError{}, function("")), {1, 0});
    edit(fn_error)->stack_trace = orrery::data::php::StackTrace();
    edit(fn_error)->stack_trace->append(function("", k_index));
    // The function gets an argument to show that the attribute text leaves arguments out. Its time
    // of 1 s and 250000000 ns becomes 1000 + 250 = 1250 ms.
    auto slow_fn = at(event(42, QStringLiteral("Slow Function"), EventData::SlowFunctionExec{{1, 250000000}},
                            function_with_args("run", k_index, {{value_of(int64_t(0)), string_value("a")}})),
                      {1, 0});
    struct Case {
        const char* what;
        orrery::data::monitor::Event event;
        // A pointer, so that a case can choose between the full request and the one without a node
        // name. Both are locals that outlive the table.
        const Monitor::Request* request;
        std::string expected;
    };
    const Monitor::Request r = request(42);
    const std::string head = R"({"issue_id":3,)";
    // Several results differ from the action documents for the same input. A PHP error without
    // data keeps its empty error_type_str and message, and an empty custom event leaves an empty
    // object. The integer -4 is kept as user data, but the double 2.25 becomes null. Types 7 and 8
    // give an empty text even though the event still holds slow-request data.
    const Case cases[] = {
        {"a slow request", slow({2, 500000000}), &r,
         R"({"exec_time_msec":2500,"issue_id":3,"name":"Slow Request Execution",)" + std::string(k_otel_request) +
             R"(,"type":"request-slow-exec"})"},
        {"no node name", slow({1, -5}), &nameless,
         head + R"("name":"Slow Request Execution","request":{"php_version":"8.2.7","url":"/shop/cart.php?id=1"},)"
                R"("request_id":42,"type":"request-slow-exec"})"},
        {"a slow function without arguments", slow_fn, &r,
         R"({"exec_time_msec":1250,"function":{"file_name":"/srv/app/index.php","function_name":"run","line_no":12},)"
         R"("issue_id":3,"name":"Slow Function",)" + std::string(k_otel_request) + R"(,"type":"function-slow-exec"})"},
        {"empty function names stay", fn_error, &r,
         std::string(R"({"function":{"function_name":""},"issue_id":3,"name":"Function Error",)") + std::string(k_otel_request) +
             R"(,"stack_trace":[{"file_name":"/srv/app/index.php","function_name":"","line_no":12}],)"
             R"("type":"function-error"})"},
        {"no memory usage", at(event(42, QStringLiteral("High Memory"), EventData::HighMemoryUsage{0}), {1, 0}), &r,
         head + R"("name":"High Memory",)" + k_otel_request + R"(,"type":"request-high-mem-usage"})"},
        {"a PHP error without data", at(event(42, QStringLiteral("PHP Error"), EventData::PhpError{}), {1, 0}), &r,
         std::string(R"({"error":{"error_type":0,"error_type_str":"","message":""},"issue_id":3,"name":"PHP Error",)") +
             std::string(k_otel_request) + R"(,"type":"php-error"})"},
        {"a double as user data", custom("order", "", value_of(2.25)), &r,
         std::string(R"({"custom":{"type":"order","user_data":null},"issue_id":3,"name":"Custom",)") + std::string(k_otel_request) +
             R"(,"type":"custom"})"},
        {"an empty custom event", custom("", "", VVal()), &r,
         std::string(R"({"custom":{},"issue_id":3,"name":"Custom",)") + std::string(k_otel_request) + R"(,"type":"custom"})"},
        {"an integer as user data", custom("", "", value_of(int64_t(-4))), &r,
         std::string(R"({"custom":{"user_data":-4},"issue_id":3,"name":"Custom",)") + std::string(k_otel_request) +
             R"(,"type":"custom"})"},
        {"type 8", with_type(slow({1, 0}), 8), &r, ""},
        {"type 7", with_type(slow({1, 0}), 7), &r, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OtelExporter::monitor_event_attributes(3, c.event, *c.request).toStdString(), c.expected) << c.what;
}

// The event type is passed as a number and sets the printed type, while the name comes from the
// rule. That is why the second text says jq-exec-failure although its rule is the delay rule.
TEST(MonitorOtelAttributes, JobQueueEvents)
{
    const auto delay = rule("jq-exec-delay", "Job Execution Delay");
    Monitor::JobQueueEvent failed = jobqueue_event();
    // Type 4 prints as undef here, whereas the action document leaves the type out.
    failed->job_type = 4;
    failed->status = JQ::Job::Timeout;
    failed->reason = QStringLiteral("timed out");
    // Neither the retry count nor the status nor the task ID appears in the attribute text; of the
    // failure only the reason does.
    failed->retry_count = 2;
    EXPECT_EQ(OtelExporter::jobqueue_event_attributes(8, 6, jobqueue_event(), *delay).toStdString(),
              R"({"exec_delay_sec":90.5,"issue_id":8,"job":{"job_id":7,"job_name":"nightly report","queue_id":3,)"
              R"("queue_name":"reports","type":"http","url":"https://intranet.example/report"},)"
              R"("name":"Job Execution Delay","type":"jq-exec-delay"})");
    // The changed event still has its delay, but for type 7 exec_delay_sec is not printed.
    EXPECT_EQ(OtelExporter::jobqueue_event_attributes(8, 7, failed, *delay).toStdString(),
              R"({"issue_id":8,"job":{"job_id":7,"job_name":"nightly report","queue_id":3,"queue_name":"reports",)"
              R"("reason":"timed out","type":"undef"},"name":"Job Execution Delay","type":"jq-exec-failure"})");
    // Type 2 is a slow request, not a job-queue type, so the result is empty.
    EXPECT_EQ(OtelExporter::jobqueue_event_attributes(8, 2, jobqueue_event(), *delay), QByteArray());
}

TEST(MonitorTraceparent, PrintsTheW3cText)
{
    Orrery::OTel::TraceContext context;
    // The byte 0x01 needs a leading zero in hex, so a missing pad would shorten the text and fail
    // the comparison.
    context.trace_id.fill(0x01);
    context.parent_id.fill(0xff);
    context.trace_flags = 1;
    std::string ones;
    // Sixteen bytes of two hex digits each give the 32 digits of a trace ID; the eight bytes of
    // the parent ID give the sixteen f's.
    for (int i = 0; i < 16; ++i)
        ones += "01";
    // The parts are version 00, trace ID, parent ID and flags, with the flag value 1 padded to 01.
    EXPECT_EQ(context.to_traceparent(), "00-" + ones + "-ffffffffffffffff-01");
}

} // namespace
