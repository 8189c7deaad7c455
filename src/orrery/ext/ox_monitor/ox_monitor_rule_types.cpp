/*
 * Decides which condition of a rule an event fires. A monitoring event comes typed and goes
 * through details_of(), which lets it pass only when its type and payload are the rule's own; a
 * job-queue event comes wrapped in a QVariant and is unwrapped first. The conditions are then
 * tested in list order and the first that passes is returned by pointer, null meaning no match.
 * Durations are brought to the unit of the threshold before they are compared.
 */
#include "ox_monitor_rule_types.h"

#include <monitor_jobqueue_event.h>

#include <optional>

namespace Monitor {

namespace {

using EventData = orrery::data::monitor::detail::Event;

// The payload of an event of the rule's own type, or null.
template <class Details>
const Details* details_of(const orrery::data::monitor::Event& event, RuleType type)
{
    // The null test has to stand before event->type, which would otherwise go through a null
    // event.
    if (event.isNull() || event->type != type)
        return nullptr;
    // If the payload is another alternative than the type announces, get_if gives null and the
    // rule does not match.
    return std::get_if<Details>(&event->details);
}

// A well-formed duration in milliseconds: nanoseconds within one second and of the seconds' sign.
std::optional<double> duration_ms(const VTime::Duration& d)
{
    if (!d.isNormalized())
        return std::nullopt;
    // Example: 1 s and 500,000,000 ns give 1000.0 + 500.0 = 1500.0 ms.
    return double(d.sec) * 1000.0 + double(d.nsec) / 1'000'000.0;
}

// The first condition whose threshold the measure reaches; none without a measure.
const Condition* first_reached(const QList<Condition>& conditions, const std::optional<double>& measure)
{
    if (!measure)
        return nullptr;
    // List order decides, not the closest threshold: with thresholds 100 and 500 in that order, a
    // measure of 700 returns the condition of 100.
    for (const Condition& c : conditions)
        if (*measure >= c.threshold)
            return &c;
    return nullptr;
}

std::optional<JobQueueEvent> jobqueue_event(const QVariant& event)
{
    // value<>() on an unsuitable variant would give a default-constructed record, so the test
    // comes first.
    if (!event.canConvert<JobQueueEvent>())
        return std::nullopt;
    return event.value<JobQueueEvent>();
}

} // namespace

const Condition* SlowFunctionExecRule::match(const orrery::data::monitor::Event& event) const
{
    const auto* slow = details_of<EventData::SlowFunctionExec>(event, RuleType::SlowFunctionExec);
    return slow ? first_reached(conditions(), duration_ms(slow->duration)) : nullptr;
}

const Condition* FunctionErrorRule::match(const orrery::data::monitor::Event& event) const
{
    if (!details_of<EventData::FunctionError>(event, RuleType::FunctionError))
        return nullptr;
    // The event type is the whole test here; the predicate accepts whatever condition it is given.
    return first_passing([](const Condition&) { return true; });
}

const Condition* SlowRequestRule::match(const orrery::data::monitor::Event& event) const
{
    const auto* slow = details_of<EventData::SlowRequest>(event, RuleType::SlowRequest);
    return slow ? first_reached(conditions(), duration_ms(slow->duration)) : nullptr;
}

uint64_t HighMemoryUsageRule::threshold_bytes(double threshold_kib)
{
    // A double converted to an integer type that cannot hold it is undefined; 2^64 itself is such.
    constexpr double Limit = 18446744073709551616.0;
    const double bytes = threshold_kib * 1024.0;
    // Written as a negation so that NaN, which fails every comparison, ends here with 0 as well.
    if (!(bytes > 0.0))
        return 0;
    if (bytes >= Limit)
        return UINT64_MAX;
    return uint64_t(bytes);
}

const Condition* HighMemoryUsageRule::match(const orrery::data::monitor::Event& event) const
{
    const auto* high = details_of<EventData::HighMemoryUsage>(event, RuleType::HighMemoryUsage);
    if (!high)
        return nullptr;
    const auto used = uint64_t(high->memory_usage);
    // Without this a threshold of 0 would match an event that reports no memory, since 0 >= 0.
    if (used == 0)
        return nullptr;
    return first_passing([&](const Condition& c) { return used >= threshold_bytes(c.threshold); });
}

const Condition* PhpErrorRule::match(const orrery::data::monitor::Event& event) const
{
    const auto* error = details_of<EventData::PhpError>(event, RuleType::PhpError);
    if (!error)
        return nullptr;
    // One shared bit is enough: error type 8 passes a mask of 10 (8 + 2) but not a mask of 6.
    return first_passing([&](const Condition& c) { return (error->error_type & c.mask) != 0; });
}

const Condition* CustomEventRule::match(const orrery::data::monitor::Event& event) const
{
    if (!details_of<EventData::CustomEvent>(event, RuleType::CustomEvent))
        return nullptr;
    return first_passing([](const Condition&) { return true; });
}

int CustomEventRule::severity(const orrery::data::monitor::Event& event, const Condition& condition) const
{
    const auto* custom = details_of<EventData::CustomEvent>(event, RuleType::CustomEvent);
    if (custom && custom->severity != Severity::None)
        return custom->severity;
    return condition.severity;
}

const Condition* JqExecDelayRule::match_jobqueue(const QVariant& event) const
{
    const std::optional<JobQueueEvent> record = jobqueue_event(event);
    // A job-queue event without a delay cannot be measured and matches nothing.
    if (!record || !(*record)->exec_delay)
        return nullptr;
    const VTime::Duration& delay = *(*record)->exec_delay;
    // Kept in seconds, unlike duration_ms(): 2 s and 500,000,000 ns are compared as 2.5.
    return first_reached(conditions(), double(delay.sec) + double(delay.nsec) / 1'000'000'000.0);
}

// Each status has a bit of its own so that one mask can name several: mask 5 takes timeout (1) and
// failed-worker-error (4).
int32_t JqExecFailureRule::failure_bit(JQ::Job::Status status)
{
    switch (status) {
    case JQ::Job::Timeout:
        return 1;
    case JQ::Job::FailedNoWorker:
        return 2;
    case JQ::Job::FailedWorkerError:
        return 4;
    case JQ::Job::Unknown:
        return 8;
    default:
        return 0;
    }
}

const Condition* JqExecFailureRule::match_jobqueue(const QVariant& event) const
{
    const std::optional<JobQueueEvent> record = jobqueue_event(event);
    if (!record)
        return nullptr;
    const int32_t bit = failure_bit((*record)->status);
    return first_passing([&](const Condition& c) { return (bit & c.mask) != 0; });
}

} // namespace Monitor
