#pragma once
// The queue and job status enumerations of the job-queue model, which the IJobQueue signals carry.
// Namespaces, so that the job-queue model can add its other enumerations beside them.

#include "ox_export.h"

#include <QMetaType>

namespace JQ {

namespace Queue {
enum Status : quint8 { Running = 0, Suspended = 1, Deleted = 2 };
} // namespace Queue

namespace Job {
enum Status : quint8 {
    Created = 0,
    Scheduled = 1,
    WaitingOnParent = 2,
    Running = 3,
    Suspended = 4,
    Timeout = 5,
    FailedNoWorker = 6,
    FailedWorkerError = 7,
    Deleted = 8,
    Completed = 9,
    Unknown = 10,
    Undefined = 11, // no status set yet
};
} // namespace Job

// "created" … "unknown" for 0 to 10, "undef" for every other value; never null.
OX_EXPORT const char* status_name(Job::Status status);

// The status groups by which the job-queue storage selects rows.
OX_EXPORT bool is_active_status(Job::Status status);  // 0 to 4
OX_EXPORT bool is_final_status(Job::Status status);   // 5 to 10
OX_EXPORT bool is_failure_status(Job::Status status); // 5, 6, 7, 10

// Bit 0 of a task's flags: started by a run-now request, not by the job's schedule.
inline constexpr quint64 TaskFlagRunNow = 1;

} // namespace JQ

Q_DECLARE_METATYPE(JQ::Queue::Status)
Q_DECLARE_METATYPE(JQ::Job::Status)
