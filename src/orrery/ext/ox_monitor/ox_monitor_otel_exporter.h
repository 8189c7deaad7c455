#pragma once
// Hands every stored monitoring and job-queue event to the OpenTelemetry provider ("IOpenTelemetry")
// as one event record. The provider is not owned: once it is gone, exports stop silently.

#include "ox_monitor_request.h"

#include <data/monitor_event.h>
#include <monitor_jobqueue_event.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>

namespace Monitor {

class Rule;

class OtelExporter
{
public:
    explicit OtelExporter(QObject* provider);

    void export_monitor_event(const orrery::data::monitor::Event& event, const Request& request, int severity,
                              qint64 issue_id);
    void export_jobqueue_event(const JobQueueEvent& event, const Rule& rule, int severity, qint64 issue_id);

    static QByteArray monitor_event_attributes(qint64 issue_id, const orrery::data::monitor::Event& event,
                                               const Request& request);
    static QByteArray jobqueue_event_attributes(qint64 issue_id, int rule_type, const JobQueueEvent& event,
                                                const Rule& rule);

private:
    QPointer<QObject> m_provider;
};

} // namespace Monitor
