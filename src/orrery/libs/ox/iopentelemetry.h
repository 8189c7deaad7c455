#pragma once
// An optional OpenTelemetry exporter, registered as "IOpenTelemetry" by a component outside the
// system. Monitoring and the job queue hand it their events synchronously on the main thread.

#include "otel_trace_context.h"
#include "ox_export.h"
#include "ox_version.h"

#include <QByteArray>
#include <QObject>

#include <optional>
#include <string>

namespace Orrery::OTel {

// One exported monitoring event; the caller owns it for the duration of the call.
struct Event {
    qint64 issue_id = 0;
    QByteArray type;       // rule-type name
    QByteArray name;       // UTF-8
    qint32 severity = 2;   // -1 notice, 0 warning, 1 critical, 2 none
    QByteArray attributes; // compact JSON text, or empty
    std::optional<TraceContext> trace_context;
    qint64 time_sec = 0; // since the Unix epoch
    qint32 time_nsec = 0;
    std::optional<QByteArray> node_name; // UTF-8
};

} // namespace Orrery::OTel

namespace VornPHPX {

class OX_EXPORT IOpenTelemetry : public QObject
{
    Q_OBJECT
public:
    // One finished job-queue task.
    struct JobEvent {
        qint64 queue_id = 0;
        std::string queue_name; // UTF-8
        qint64 job_id = 0;
        qint64 task_id = 0;
        quint8 status = 0; // the task's job-queue status
    };

    using QObject::QObject;

    virtual void exportEvent(const Orrery::OTel::Event& event) = 0;
    virtual void exportJobEvent(const VornPHPX::IOpenTelemetry::JobEvent& event) = 0;
};

} // namespace VornPHPX

#define VornPHPX_IOpenTelemetry_iid ORRERY_IID_PREFIX "VornPHPX.IOpenTelemetry/1.0"
Q_DECLARE_INTERFACE(VornPHPX::IOpenTelemetry, VornPHPX_IOpenTelemetry_iid)
