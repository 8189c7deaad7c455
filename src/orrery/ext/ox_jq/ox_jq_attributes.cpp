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
