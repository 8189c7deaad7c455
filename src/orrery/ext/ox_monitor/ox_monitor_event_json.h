#pragma once
// The one writer of the JSON texts that monitoring sends outside: the documents that URL actions post
// for a stored event, and the attribute texts of the OpenTelemetry export. Both are compact, with
// members ordered by name, and leave out members whose data is absent; they differ in what they carry.

#include "ox_monitor_request.h"

#include <data/monitor_event.h>
#include <monitor_jobqueue_event.h>

#include <QByteArray>
#include <QJsonValue>

#include <VTime.h>
#include <VVariant.h>

namespace Monitor {

class Rule;

class EventJson
{
public:
    // The URL-action documents.
    static QByteArray monitor_event_payload(const Request& request, const orrery::data::monitor::Event& event,
                                            int severity, qint64 event_id, qint64 issue_id);
    static QByteArray jobqueue_event_payload(const JobQueueEvent& event, const Rule& rule, int severity,
                                             qint64 event_id, qint64 issue_id);

    // The OpenTelemetry attribute texts; empty for event and rule types they have no text for.
    static QByteArray monitor_event_attributes(qint64 issue_id, const orrery::data::monitor::Event& event,
                                               const Request& request);
    static QByteArray jobqueue_event_attributes(qint64 issue_id, int rule_type, const JobQueueEvent& event,
                                                const Rule& rule);

    // Seconds since the epoch with microsecond resolution, a remainder of 500 ns or more rounding up.
    static double time_sec(const VTime::Timestamp& time);
    // Seconds and nanoseconds as one number of seconds.
    static double duration_sec(const VTime::Duration& duration);
    // A PHP value as JSON: booleans, integers, strings and JSON texts (the parsed object or array)
    // convert, doubles only when `with_double`; every other kind is null.
    static QJsonValue php_value(const orrery::data::php::VVal& value, bool with_double);
    // A superglobal variable as JSON; an unsigned 64-bit value is written as the signed number with
    // the same bits.
    static QJsonValue superglobal_value(const VVariant& value);
    // 0 "http", 1 "cli", 2 "php-cli", 3 "ext", anything else "undef".
    static QString job_type_name(int job_type);
};

} // namespace Monitor
