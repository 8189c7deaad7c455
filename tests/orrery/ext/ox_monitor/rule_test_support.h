#pragma once
// Building rules and events for the rule tests.

#include <ox_monitor_rule.h>

#include <data/monitor_event.h>
#include <monitor_jobqueue_event.h>

#include <VJson.h>

#include <QVariant>

#include <memory>
#include <string>

namespace MonitorTest {

using EventData = orrery::data::monitor::detail::Event;

// A rule of the type, loaded from the JSON object text; null when either step refuses.
inline std::shared_ptr<Monitor::Rule> rule_from(const std::string& type, const std::string& json)
{
    auto rule = Monitor::Rule::create(type);
    if (!rule || !rule->load(VJson::Document::fromJson(json).object()))
        return {};
    return rule;
}

// An event of the type with the payload alternative given.
inline orrery::data::monitor::Event event_of(int type, EventData::Details details)
{
    auto* data = new EventData;
    data->type = type;
    data->details = std::move(details);
    return orrery::data::monitor::Event(data);
}

inline QVariant delay_event(std::optional<VTime::Duration> delay)
{
    Monitor::JobQueueEvent event;
    event->exec_delay = delay;
    return QVariant::fromValue(event);
}

inline QVariant failure_event(JQ::Job::Status status)
{
    Monitor::JobQueueEvent event;
    event->status = status;
    return QVariant::fromValue(event);
}

} // namespace MonitorTest
