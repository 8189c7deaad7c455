#pragma once
// The jobqueue.* directives that the job-queue model and storage read, with their defaults.
// The plug-in creates one object before any storage object; instance() finds it.

#include "ox_jq_attributes.h"

#include <QString>

namespace JQ {

class Args
{
public:
    Args();
    ~Args();
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // The newest living directives object, or null.
    static Args* instance();

    // Keeps the KiB value in bytes, saturating at the largest unsigned 32-bit count.
    void set_max_job_output_size_kib(quint64 kib);

    QString database_prefix = QStringLiteral("jobqueue");
    int cleanup_frequency = 10;    // minutes; 0 runs no periodic cleanup
    int history_time = 7;          // days; -1 or 0 keep finished tasks
    int history_time_failed = -1;  // days, for failed tasks
    JobType job_type = JobType::Http;
    HttpContentType http_content_type = HttpContentType::Json;
    HttpMethod http_method = HttpMethod::Post;
    int job_timeout = 120;         // seconds
    RetryDelayAlgo job_retry_delay_algo = RetryDelayAlgo::FixedDelay;
    RetryMode retry_mode = RetryMode::Blocking;
    int job_retry_count = 2;
    int job_retry_delay = 1;       // seconds
    int job_retry_delay_cap = 300; // seconds
    QString timezone = QStringLiteral("UTC");
    bool persist = false;
    PersistOutput persist_job_output = PersistOutput::No;
    // HTTP jobs verify the server's certificate unless told otherwise.
    bool validate_ssl = true;
    quint32 max_job_output_size = 63 * 1024; // bytes; 0 keeps every byte

private:
    Args* m_previous;
};

} // namespace JQ
