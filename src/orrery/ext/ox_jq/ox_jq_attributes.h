#pragma once
// The vocabulary of jobs and queues: the attribute container that every front end fills, the job
// and queue attribute keys (numbers shared with the node protocol, gaps included) and the
// enumerations that attributes and records carry.

#include <jq_status.h>

#include <QMap>
#include <QVariant>

#include <optional>
#include <string>

namespace JQ {

enum class JobType : quint8 { Http = 0, Cli = 1, PhpCli = 2, Ext = 3 };
enum class JobPriority : quint8 { Low = 0, Normal = 1, High = 2, Urgent = 3 };
enum class RetryMode : quint8 { Blocking = 0, Reschedule = 1 };
enum class HttpMethod : quint8 { Get = 0, Post = 1, Put = 2 };
enum class HttpContentType : quint8 { Json = 0, UrlEncoded = 1, VornServer = 2 };
enum class PersistOutput : quint8 { No = 0, Yes = 1, Error = 2 };
enum class RetryDelayAlgo : quint8 {
    FixedDelay = 0,
    LinearBackoff = 1,
    ExponentialBackoff = 2,
    ExponentialJitter = 3,
    DecorrelatedJitter = 4,
};

// The largest number of seconds whose milliseconds fit a signed 32-bit timer interval.
inline constexpr int MaxSeconds = 2147483;
// Names of jobs and queues live in VARCHAR(255) columns.
inline constexpr int MaxNameLength = 255;

namespace Job {
enum Attr : int {
    id = 0,
    type = 1,
    queue = 2,
    name = 3,
    predecessor = 4,
    priority = 5,
    target = 6,
    exec_time = 7,
    cron_schedule = 8,
    timeout = 9,
    max_retry_count = 10,
    retry_delay = 11,
    body_vars = 12,
    env_vars = 13,
    arg_vars = 14,
    http_method = 15,
    http_content_type = 16,
    http_raw_body = 17,
    // 18 is not used
    validate_ssl = 19,
    persist = 20,
    persist_output = 21,
    retry_delay_algo = 22,
    retry_delay_cap = 23,
    traceparent = 24,
    retry_mode = 25, // sent to version-3 nodes only, ignored on input
    timezone = 26,
};
} // namespace Job

namespace Queue {
enum Attr : int {
    id = 0,
    name = 1,
    priority = 2,
    job_type = 3,
    job_priority = 4,
    job_timeout = 5,
    job_retry_count = 6,
    job_retry_delay = 7,
    job_body_vars = 8,
    job_env_vars = 9,
    job_arg_vars = 10,
    job_http_content_type = 11,
    job_http_method = 12,
    // 13 is not used
    job_validate_ssl = 14,
    job_persist = 15,
    job_persist_output = 16,
    suspended = 17,
    job_retry_delay_algo = 18,
    job_retry_delay_cap = 19,
    retry_mode = 20,
    job_timezone = 21,
};
} // namespace Queue

// What a front end was given for a job or a queue, keyed by Job::Attr or Queue::Attr.
class Attributes
{
public:
    // The value under the key, or an invalid QVariant when the key is absent.
    QVariant value(int key) const { return values.value(key); }
    bool contains(int key) const { return values.contains(key); }

    qint64 id = -1; // the job a modification or deletion refers to
    QMap<int, QVariant> values;
};

// What the PHP nodes' front ends check of a queue name (Queue::name) or a job name (Job::name)
// before the manager sees it: when present, text of at most 256 UTF-16 code units; a required
// queue name must be present. The refusal's text ("Queue name must be provided", "Queue name must
// be a string", "Too long queue name", and the same for "Job"), or none.
enum class NameOf { Queue, Job };
std::optional<std::string> node_name_error(const Attributes& attrs, NameOf what, bool required = false);

// "http", "cli", "php-cli", "ext"; "undef" for any other value.
const char* job_type_name(JobType type);

// The integer value of an attribute or a column when it converts and lies within [low, high].
std::optional<qint64> int_in_range(const QVariant& value, qint64 low, qint64 high);

// A value counts as given when it has a type and is not null.
inline bool is_given(const QVariant& value)
{
    return value.isValid() && !value.isNull();
}

} // namespace JQ
