/*
 * Builds one OpenTelemetry record from a stored event and passes it to the provider. Both exports
 * take the same path: find the provider, start from a freshly stamped record, fill in the event's
 * identity, time and severity, add the attribute text from `EventJson` and hand the record over.
 * The static attribute methods only forward to `EventJson`, so the texts can be had without an
 * exporter.
 */
#include "ox_monitor_otel_exporter.h"

#include "mon_names.h"
#include "ox_monitor_event_json.h"
#include "ox_monitor_log_text.h"
#include "ox_monitor_rule.h"

#include <iopentelemetry.h>

#include <VLogger.h>

namespace Monitor {

namespace {

using EventData = orrery::data::monitor::detail::Event;

// A fresh record: severity none, stamped now.
Orrery::OTel::Event new_record()
{
    Orrery::OTel::Event record;
    const VTime::Timestamp now = VTime::now();
    record.time_sec = now.sec;
    record.time_nsec = now.nsec;
    return record;
}

} // namespace

OtelExporter::OtelExporter(QObject* provider) : m_provider(provider) {}

QByteArray OtelExporter::monitor_event_attributes(qint64 issue_id, const orrery::data::monitor::Event& event,
                                                  const Request& request)
{
    return EventJson::monitor_event_attributes(issue_id, event, request);
}

QByteArray OtelExporter::jobqueue_event_attributes(qint64 issue_id, int rule_type, const JobQueueEvent& event,
                                                   const Rule& rule)
{
    return EventJson::jobqueue_event_attributes(issue_id, rule_type, event, rule);
}

void OtelExporter::export_monitor_event(const orrery::data::monitor::Event& event, const Request& request,
                                        int severity, qint64 issue_id)
{
    // The guarded pointer turns null when the provider object is destroyed, and casting null gives
    // null, so the one test below covers both a provider that is gone and an object that lacks the
    // interface.
    auto* provider = qobject_cast<VornPHPX::IOpenTelemetry*>(m_provider.data());
    if (!provider)
        return;
    if (event->type == EventData::UnknownType) {
        VLOG(VLogger::Warning, "Unknown monitoring event type {}", event->type);
        return;
    }
    VLOG(VLogger::Info, "Emitting monitoring event '{}' for request {}", name_for_log(event->name),
         request.request_id.value());

    Orrery::OTel::Event record = new_record();
    record.issue_id = issue_id;
    record.type = QByteArray::fromStdString(rule_type_to_string(event->type));
    record.name = event->name.toUtf8();
    if (request.trace_context)
        record.trace_context = *request.trace_context;
    // Replaces the stamp set by `new_record()`, so the record carries the event's own time and not
    // the time of the export.
    record.time_sec = event->time.sec;
    record.time_nsec = event->time.nsec;
    record.severity = severity;
    if (!request.node_name.isEmpty())
        record.node_name = request.node_name.toUtf8();
    record.attributes = monitor_event_attributes(issue_id, event, request);
    provider->exportEvent(record);
}

void OtelExporter::export_jobqueue_event(const JobQueueEvent& event, const Rule& rule, int severity, qint64 issue_id)
{
    auto* provider = qobject_cast<VornPHPX::IOpenTelemetry*>(m_provider.data());
    if (!provider)
        return;
    VLOG(VLogger::Info, "Emitting monitoring event '{}'", name_for_log(rule.name()));

    Orrery::OTel::Event record = new_record();
    record.issue_id = issue_id;
    // A job-queue event is reported under the type and name of the rule that matched it, whereas a
    // monitoring event brings its own.
    record.type = QByteArray::fromStdString(rule_type_to_string(rule.type()));
    record.name = rule.name().toUtf8();
    record.severity = severity;
    record.trace_context = event->trace_context;
    record.time_sec = event->time.sec;
    record.time_nsec = event->time.nsec;
    record.attributes = jobqueue_event_attributes(issue_id, rule.type(), event, rule);
    provider->exportEvent(record);
}

} // namespace Monitor
