// The OpenTelemetry export: the record's fields for monitoring and job-queue events, the trace
// context passed unchanged, the node name only when set, and silence once the provider is gone.

#include "monitor_test_support.h"

#include <ox_monitor_otel_exporter.h>
#include <ox_monitor_rule.h>

#include <iopentelemetry.h>

using namespace montest;
using Monitor::OtelExporter;

namespace {

// Keeps a copy of each exported event for the tests to inspect. Because the class has Q_OBJECT and
// is defined in a .cpp file, the .moc include at the end of the file is needed for it to link.
class Provider : public VornPHPX::IOpenTelemetry
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IOpenTelemetry)
public:
    void exportEvent(const Orrery::OTel::Event& event) override { records.append(event); }
    void exportJobEvent(const VornPHPX::IOpenTelemetry::JobEvent&) override {}

    QList<Orrery::OTel::Event> records;
};

TEST(MonitorOtelExporter, MonitoringEventRecords)
{
    vdbtest::LogCapture log;
    // On the heap so that it can be destroyed in mid-test while the exporter still refers to it.
    auto provider = std::make_unique<Provider>();
    OtelExporter exporter(provider.get());

    Monitor::Request traced = request(42);
    traced.trace_context = Orrery::OTel::TraceContext("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    auto e = slow_request(42, QStringLiteral("Slow Request Execution"), {2, 0});
    // data() gives read access only, and the record can be compared with exact numbers only if the
    // time is fixed.
    const_cast<EventData*>(e.data())->time = {1700000000, 123456789};
    exporter.export_monitor_event(e, traced, 1, 77);
    ASSERT_EQ(provider->records.size(), 1);
    const Orrery::OTel::Event& r = provider->records[0];
    EXPECT_EQ(r.issue_id, 77);
    EXPECT_EQ(r.type, "request-slow-exec");
    EXPECT_EQ(r.name, "Slow Request Execution");
    EXPECT_EQ(r.severity, 1);
    EXPECT_EQ(r.time_sec, 1700000000);
    EXPECT_EQ(r.time_nsec, 123456789);
    ASSERT_TRUE(r.trace_context);
    EXPECT_EQ(r.trace_context->to_traceparent(), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    EXPECT_EQ(r.node_name, std::optional<QByteArray>("web-1"));
    // Checks that the attributes are handed on unchanged; their content is not spelled out here.
    EXPECT_EQ(r.attributes, OtelExporter::monitor_event_attributes(77, e, traced));
    EXPECT_TRUE(log.contains("Emitting monitoring event 'Slow Request Execution' for request 42"));

    // No trace context, an invalid one passed as it is, no node name.
    Monitor::Request plain = request(43);
    plain.node_name.clear();
    exporter.export_monitor_event(e, plain, 0, 78);
    Monitor::Request invalid = request(44);
    invalid.trace_context = Orrery::OTel::TraceContext("garbage");
    exporter.export_monitor_event(e, invalid, 0, 79);
    ASSERT_EQ(provider->records.size(), 3);
    EXPECT_FALSE(provider->records[1].trace_context);
    EXPECT_FALSE(provider->records[1].node_name);
    ASSERT_TRUE(provider->records[2].trace_context);
    // Present and valid are two separate things: the exporter passes the unusable context on and
    // leaves the judgement to the provider.
    EXPECT_FALSE(provider->records[2].trace_context->valid);

    // Type 8 is not exported.
    auto unknown = slow_request(42, QStringLiteral("Odd"), {2, 0});
    // The known types run from 0 to 7, so 8 is the first one without a name. It is logged, and the
    // number of records stays at 3.
    const_cast<EventData*>(unknown.data())->type = 8;
    exporter.export_monitor_event(unknown, traced, 0, 80);
    EXPECT_EQ(provider->records.size(), 3);
    EXPECT_TRUE(log.contains("Unknown monitoring event type 8"));

    // The provider is gone: nothing happens, nothing is logged.
    provider.reset();
    // The earlier exports logged "Emitting" too, so the check below needs an empty capture.
    log.clear();
    exporter.export_monitor_event(e, traced, 1, 81);
    exporter.export_jobqueue_event(jobqueue_event(), *Monitor::Rule::create("jq-exec-delay"), 0, 82);
    EXPECT_FALSE(log.contains("Emitting"));
}

TEST(MonitorOtelExporter, JobQueueEventRecords)
{
    // Declared before the exporter and therefore destroyed after it.
    Provider provider;
    OtelExporter exporter(&provider);
    auto rule = Monitor::Rule::create("jq-exec-failure");
    // The record takes its name from the rule, not from the event.
    rule->set_name("Job Failure");
    Monitor::JobQueueEvent e = jobqueue_event();
    // The trailing 00 means "not sampled", which does not make the context invalid.
    e->trace_context = Orrery::OTel::TraceContext("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
    exporter.export_jobqueue_event(e, *rule, -1, 5);
    ASSERT_EQ(provider.records.size(), 1);
    const Orrery::OTel::Event& r = provider.records[0];
    EXPECT_EQ(r.issue_id, 5);
    EXPECT_EQ(r.type, "jq-exec-failure");
    EXPECT_EQ(r.name, "Job Failure");
    EXPECT_EQ(r.severity, -1);
    EXPECT_EQ(r.time_sec, 1700000100);
    ASSERT_TRUE(r.trace_context);
    EXPECT_TRUE(r.trace_context->valid);
    // A job-queue event comes without a request, so there is no node to name.
    EXPECT_FALSE(r.node_name);
    // Here 5 is the issue id given to the export and 7 the number of the type jq-exec-failure.
    EXPECT_EQ(r.attributes, OtelExporter::jobqueue_event_attributes(5, 7, e, *rule));
}

} // namespace

#include "ox_monitor_otel_exporter_test.moc"
