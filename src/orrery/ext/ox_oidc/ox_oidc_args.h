#pragma once
// The plug-in's global directives: the session timeout of pending authorizations, the cache folder,
// the provider list and the CA bundle trusted for the identity providers' certificates.

#include <ox_install_dirs.h>

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>

namespace VornPHPX {
class ConfigFile;
class IAppConfig;
} // namespace VornPHPX

namespace OIDC {

class Args
{
public:
    // Reads the directives, then runs `loaded`; a VException from reading is logged and gives false.
    bool parse(VornPHPX::IAppConfig* config);
    // Throws VException for a bad value.
    void configure(const VornPHPX::ConfigFile& config);
    // Writes the global lines, then runs `print_more`.
    void print(std::ostream& out) const;

    int session_timeout = 600;
    QString cache_dir = VornPHPX::var_dir() + QStringLiteral("/cache");
    QString app_name;
    QStringList providers;
    // oidc.ca_file: PEM certificates trusted beside the system's; empty for the system's only.
    QString ca_file;
    QList<QSslCertificate> ca_certificates;

    // The extension's own steps after the directives (providers) and after the global lines.
    std::function<bool(VornPHPX::IAppConfig*)> loaded;
    std::function<void(std::ostream&)> print_more;
};

} // namespace OIDC
