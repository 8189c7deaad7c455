#pragma once
// What happens to an event after the store wrote it: the steps that follow storing (URL actions,
// OpenTelemetry export, notifying the `mon` subscribers) each follow the queue in the order they
// were added. A follower that answers false ends the event's road: those after it never see it.

#include "ox_monitor_rule.h"
#include "ox_monitor_store.h"

namespace Monitor {

class EventFollower
{
public:
    virtual ~EventFollower() = default;

    // A monitoring event of a PHP request, matched by `rule` with `condition` and stored as `ids`.
    virtual bool monitor_event(const Rule& rule, const Condition& condition, const Request& request,
                               const orrery::data::monitor::Event& event, int severity, const EventIds& ids) = 0;
    // A job-queue event, the same way.
    virtual bool jobqueue_event(const Rule& rule, const Condition& condition, const JobQueueEvent& event,
                                int severity, const EventIds& ids) = 0;
};

} // namespace Monitor
