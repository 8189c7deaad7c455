#pragma once
// The directives of monitoring: database prefix, event aggregation, cleanup and history, and how URL
// actions reach their targets.

#include <QString>

#include <ostream>

namespace VornPHPX {
class ConfigFile;
class IAppConfig;
} // namespace VornPHPX

namespace Monitor {

class Args
{
public:
    Args();

    // Takes the application name and reads the directives; a bad one is logged and gives false.
    bool load(VornPHPX::IAppConfig* config);
    // Reads the directives in a fixed order and throws VException at the first bad one; values
    // read before it stay.
    void read_config(const VornPHPX::ConfigFile& config);
    void print_config(std::ostream& out) const;
    // False, after telling the user to move the file, when the obsolete path names another file.
    bool check_obsolete_database_path(const QString& database_file) const;

    QString application_name;
    QString database_path; // obsolete; kept only to detect a moved database
    QString database_prefix;
    bool aggregate_events = false;
    int aggregate_ttl = 300;     // seconds, 1..3600
    int cleanup_frequency = 10;  // minutes; 0 turns periodic cleanup off
    int history_time = 30;       // days; 0 keeps issues for ever
    QString url_action_ca_file;  // PEM bundle trusted beside the system's CAs; empty: system CAs only
    int url_action_timeout = 30; // seconds a URL action may take, 1..3600
    // MiB of monitoring events that the node link hands on while those before them still wait to
    // be stored; past it the nodes' events are refused.
    int max_pending_size = 64;
};

} // namespace Monitor
