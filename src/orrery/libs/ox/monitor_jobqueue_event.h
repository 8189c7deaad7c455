#pragma once
// What the job queue hands to monitoring when a task starts late (type 6) or fails (type 7), inside
// a QVariant through IMonitor. Implicitly shared: copies share one payload and a write through a
// copy that is not alone detaches it, so the record can cross threads by copying one pointer.

#include "jq_status.h"
#include "otel_trace_context.h"
#include "ox_export.h"

#include <VTime.h>

#include <QByteArray>
#include <QMetaType>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

#include <cstdint>
#include <optional>

namespace Monitor {

class OX_EXPORT JobQueueEvent {
public:
    // A point in time in seconds since the epoch and milliseconds.
    struct MsecTime {
        int64_t sec = 0;
        int32_t msec = 0;
    };

    struct OX_EXPORT Data : public QSharedData {
        VTime::Timestamp time = VTime::now(); // when the event was raised
        int64_t job_id = -1;
        std::optional<QString> job_name;
        int64_t task_id = -1;
        int64_t queue_id = -1;
        QString queue_name;
        uint8_t job_type = 4; // 0 http, 1 cli, 2 php-cli, 3 ext, 4 none
        QString target;       // the URL of an http job, the script of a cli job
        JQ::Job::Status status = JQ::Job::Undefined;
        int32_t retry_count = -1;
        std::optional<QString> reason; // why the task failed
        std::optional<QByteArray> output;
        MsecTime scheduled_time; // 0 and 0 when the job has none
        std::optional<MsecTime> start_time;
        std::optional<VTime::Duration> exec_delay; // how late the task started (delay events)
        std::optional<QByteArray> agg_data;        // identity bytes of the aggregation key
        std::optional<Orrery::OTel::TraceContext> trace_context;
    };

    // A fresh record stamped with the current time.
    JobQueueEvent();

    const Data* operator->() const { return d.constData(); }
    const Data& operator*() const { return *d; }
    // Detaches first when the payload is shared.
    Data* operator->() { return d.data(); }
    // Whether both share one payload.
    bool same(const JobQueueEvent& other) const { return d.constData() == other.d.constData(); }

private:
    QSharedDataPointer<Data> d;
};

} // namespace Monitor

Q_DECLARE_METATYPE(Monitor::JobQueueEvent)
