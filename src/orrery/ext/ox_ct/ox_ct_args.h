#pragma once
// The code-tracing directives (module "codetracing"), read once at start-up.

#include <icodetracingreal.h>

#include <QString>

#include <ostream>

namespace VornPHPX {
class ConfigFile;
class IAppConfig;
} // namespace VornPHPX

namespace CT {

class Args
{
public:
    Args();

    // Takes the application name and reads the directives; a bad one is logged and gives false.
    bool load(VornPHPX::IAppConfig* config);
    // Reads the directives in their order; the first bad one throws VException and the rest keep
    // their defaults.
    void parse(const VornPHPX::ConfigFile& config);
    // The effective directives, one line each (the obsolete path never).
    void dump(std::ostream& out) const;
    // False, after telling the user to move the file, when the obsolete database path names
    // another file than the SQLite database `database_name`.
    bool checkObsoleteDbPath(const QString& database_name) const;

    // The dump file and the processed trace of a request: "<path>/<id>.dump" and "<path>/<id>.json".
    QString dumpPath(quint64 request_id) const;
    QString jsonPath(quint64 request_id) const;

    QString application_name;
    QString database_path; // obsolete; kept only to detect a moved database
    QString database_prefix;
    QString path;               // folder of the dump and JSON files, without a trailing "/"
    int cleanup_frequency = 10; // minutes between cleanup runs; 0: none
    int history_time = 30;      // days of traces kept; 0: no age limit
    int history_size = 500;     // megabytes of dump and JSON files kept; 0: no size limit
    int history_traces = 100;   // traces kept; 0: no count limit
    // What the node link takes: dumps open at once in total, per node name and per peer address, the
    // largest dump (MiB; below 2 GiB, the catalogue's size column), the bytes waiting to be written
    // (MiB), the seconds an open dump may go without a chunk and the seconds it may stay open.
    int max_open_dumps = 1000;
    int max_open_dumps_per_node = 200;
    int max_open_dumps_per_address = 100;
    int max_dump_size = 1024;
    int max_pending_size = 256;
    int dump_idle_timeout = 60;
    int dump_life_timeout = 300;

    // The bounds as the node link reads them.
    VornPHPX::CodeTraceIntakeLimits intakeLimits() const;
};

} // namespace CT
