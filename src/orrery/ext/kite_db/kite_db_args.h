#pragma once
// The directives of the request-inspection history.

#include <QString>

#include <ox_data_bound.h>

#include <ostream>

namespace VornPHPX {
class ConfigFile;
class IAppConfig;
} // namespace VornPHPX

namespace KiteDB {

class Args
{
public:
    Args();

    // Reads the directives; a bad one is logged and gives false.
    bool load(VornPHPX::IAppConfig* config);
    // Throws VException for a value that is not a decimal integer.
    void read(const VornPHPX::ConfigFile& config);
    void print_config(std::ostream& out) const;
    // False, after telling the user to move the file, when the obsolete path names another file.
    bool check_obsolete_database_path(const QString& expected) const;

    QString application_name;
    QString database_path; // obsolete; kept only to detect a moved database
    QString database_prefix;
    int cleanup_frequency = 10;    // minutes; 0 or less: no periodic cleanup
    int history_time = 7;          // days; 0 or less: no age limit
    int history_requests = 10000;  // less than 1: no count limit
    // MiB of each posted body and response body stored; a longer one is stored cut.
    int max_request_data_size = Orrery::DataBound::DefaultMiB;
    // MiB of request data that the node link hands on while the data before it still waits to be
    // stored; past it the nodes' request data is refused.
    int max_pending_size = 128;

    // The bound in characters.
    qsizetype maxRequestDataChars() const { return Orrery::DataBound::chars(max_request_data_size); }
};

} // namespace KiteDB
