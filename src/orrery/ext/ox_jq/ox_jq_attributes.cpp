/*
 * Checks attribute values for type, length and range before they are used, and gives job types
 * their text form.
 */
#include "ox_jq_attributes.h"

namespace JQ {

const char* job_type_name(JobType type)
{
    switch (type) {
    case JobType::Http:
        return "http";
    case JobType::Cli:
        return "cli";
    case JobType::PhpCli:
        return "php-cli";
    case JobType::Ext:
        return "ext";
    }
    return "undef";
}

// Absence is settled first, so an optional name that is missing passes. A present one must really
// hold a QString: a number is refused even though QVariant could convert it to text.
std::optional<std::string> node_name_error(const Attributes& attrs, NameOf what, bool required)
{
    constexpr qsizetype max_length = 256;
    const bool queue = what == NameOf::Queue;
    const int key = queue ? int(Queue::name) : int(Job::name);
    if (!attrs.contains(key)) {
        if (required)
            return std::string(queue ? "Queue" : "Job") + " name must be provided";
        return std::nullopt;
    }
    const QVariant value = attrs.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::string(queue ? "Queue" : "Job") + " name must be a string";
    if (value.toString().size() > max_length)
        return std::string("Too long ") + (queue ? "queue" : "job") + " name";
    return std::nullopt;
}

// Text such as "12" converts like a number. Text such as "abc" clears `ok`, which keeps it apart
// from a genuine 0.
std::optional<qint64> int_in_range(const QVariant& value, qint64 low, qint64 high)
{
    bool ok = false;
    // Read whole before narrowing, so that 257 never passes as a byte's 1.
    const qint64 n = value.toLongLong(&ok);
    if (!ok || n < low || n > high)
        return std::nullopt;
    return n;
}

} // namespace JQ
