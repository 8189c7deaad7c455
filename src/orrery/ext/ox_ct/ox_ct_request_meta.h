/*
 * Flattens the record announcing a PHP request's start into one plain struct of integers and
 * strings, so that the later steps need not keep or unpack the record.
 */
#pragma once
// What code tracing keeps of a request's start until the request ends: the catalogue's columns.

#include "data/php_rinit.h"

#include <QString>

#include <cstdint>

namespace CT {

struct RequestMeta {
    quint64 request_id = 0;
    qint64 start_seconds = 0;
    qint32 start_nanoseconds = 0;
    int php_major = 0;
    int php_minor = 0;
    int php_release = 0;
    QString method;
    QString target;
    QString node_name;

    // The start time stays split in two fields: a start at 12.5 seconds gives 12 and 500000000.
    // Nothing is range-checked here, as the casts only fit each number to its member's type.
    static RequestMeta from(const orrery::data::php::RInit& data)
    {
        RequestMeta meta;
        meta.request_id = quint64(data->request_id.value());
        meta.start_seconds = data->time.sec;
        meta.start_nanoseconds = qint32(data->time.nsec);
        meta.php_major = int(data->php_version.major);
        meta.php_minor = int(data->php_version.minor);
        meta.php_release = int(data->php_version.release);
        meta.method = data->method;
        meta.target = data->target;
        meta.node_name = data->node_name;
        return meta;
    }
};

} // namespace CT
