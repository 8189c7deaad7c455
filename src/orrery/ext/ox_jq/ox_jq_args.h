#pragma once
// The jobqueue.* directives: read once from the configuration file right after the plug-in is
// loaded, checked, printed by -C, and read-only afterwards. The plug-in holds one object; records
// that have no manager at hand find it through instance().

#include "ox_jq_attributes.h"

#include <QString>

#include <ostream>

namespace VornPHPX {
class ConfigFile;
class IAppConfig;
} // namespace VornPHPX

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

    // Takes the application name, parses the file and resolves history_time_failed; a bad value
    // is logged and gives false.
    bool load(VornPHPX::IAppConfig* config);
    // Reads and checks every directive in a fixed order; throws VException at the first bad one.
    void parse(const VornPHPX::ConfigFile& config);
    void print(std::ostream& out) const;
    // False, after telling the user to move the file back, when the obsolete database_path names
    // another file than the SQLite database in use.
    bool check_obsolete_db_path(const QString& database_file) const;

    QString application_name;
    QString database_prefix = QStringLiteral("jobqueue");
    QString database_path;         // obsolete; only compared with the SQLite file in use
    int cleanup_frequency = 10;    // minutes; 0 runs no periodic cleanup
    int history_time = 7;          // days; -1 or 0 keep finished tasks
    int history_time_failed = -1;  // days, for failed tasks; negative takes history_time
    QString default_queue_name = QStringLiteral("__default__");
    int max_queues = 12;           // the default queue included
    bool enable_cli_jobs_as_root = false;
    int allowed_exec_delay = 10;   // seconds a task may start late unreported; 0 reports nothing
    JobType job_type = JobType::Http;
    HttpMethod http_method = HttpMethod::Post;
    HttpContentType http_content_type = HttpContentType::Json;
    int job_timeout = 120;         // seconds
    QString timezone = QStringLiteral("UTC");
    RetryDelayAlgo job_retry_delay_algo = RetryDelayAlgo::FixedDelay;
    RetryMode retry_mode = RetryMode::Blocking;
    int job_retry_count = 2;
    int job_retry_delay = 1;       // seconds
    int job_retry_delay_cap = 300; // seconds
    bool persist = false;
    PersistOutput persist_job_output = PersistOutput::No;
    int max_job_output_size = 63 * 1024; // bytes, written in KiB; 0 keeps every byte
    // HTTP jobs verify the server's certificate unless told otherwise.
    bool validate_ssl = true;

private:
    Args* m_previous;
};

// 0 when `text` equals `literal` ignoring ASCII letter case (the lengths must be equal).
int compare_nocase(const QString& text, const char* literal);

} // namespace JQ
