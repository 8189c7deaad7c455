#pragma once
// The directives of the configuration store.

#include <QString>

#include <ostream>

namespace VornPHPX {
class ConfigFile;
class IAppConfig;
} // namespace VornPHPX

namespace Conf {

class Args
{
public:
    Args();

    // Reads the directives; a bad one is logged and gives false.
    bool load(VornPHPX::IAppConfig* config);
    void read(const VornPHPX::ConfigFile& config);
    void print_config(std::ostream& out) const;
    // False, after telling the user to move the file, when the obsolete path names another file.
    bool check_obsolete_database_path(const QString& expected) const;

    QString application_name;
    QString database_path; // obsolete; kept only to detect a moved database
    QString database_prefix;
};

} // namespace Conf
