/*
 * Maps job statuses to names and groups by their numeric value, so the table and the range tests
 * depend on the order of the enumeration.
 */
#include "jq_status.h"

namespace JQ {

const char* status_name(Job::Status status)
{
    static constexpr const char* names[] = {
        "created", "scheduled", "waiting-on-parent", "running", "suspended", "timeout",
        "failed-no-worker", "failed-worker-error", "deleted", "completed", "unknown",
    };
    const unsigned v = static_cast<quint8>(status);
    // Undefined (11) and larger numbers fall past the eleven names and give "undef".
    return v < std::size(names) ? names[v] : "undef";
}

bool is_active_status(Job::Status status)
{
    return static_cast<quint8>(status) <= Job::Suspended;
}

bool is_final_status(Job::Status status)
{
    const unsigned v = static_cast<quint8>(status);
    // Deleted (8) and Completed (9) count here, though is_failure_status rejects them.
    return v >= Job::Timeout && v <= Job::Unknown;
}

bool is_failure_status(Job::Status status)
{
    switch (status) {
    case Job::Timeout:
    case Job::FailedNoWorker:
    case Job::FailedWorkerError:
    case Job::Unknown:
        return true;
    default:
        return false;
    }
}

} // namespace JQ
