/*
 * Loads the plug-in's directives into plain fields and prints some of them back. parse() is the
 * way in: it runs configure() under read_directives and calls the optional hook only when that
 * succeeded.
 */
#include "ox_oidc_args.h"

#include <iappconfig.h>
#include <ox_extension_frame.h>
#include <ox_utils.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <VLogger.h>
#include <fmt/format.h>

namespace OIDC {

bool Args::parse(VornPHPX::IAppConfig* config)
{
    app_name = config->applicationName();
    if (!VornPHPX::read_directives([&] { configure(config->configFile()); }))
        return false;
    return !loaded || loaded(config);
}

void Args::configure(const VornPHPX::ConfigFile& config)
{
    cache_dir = config.get_value(QStringLiteral("cache_dir"), cache_dir);
    session_timeout = config.value<int>(QStringLiteral("oidc.session_timeout"), session_timeout);
    providers = config.get_values(QStringLiteral("oidc.provider"));
    ca_file = config.get_value(QStringLiteral("oidc.ca_file"), ca_file);
    // A repeated configure() must not keep the certificates of an earlier ca_file.
    ca_certificates.clear();
    if (!ca_file.isEmpty()) {
        ca_certificates = QSslCertificate::fromPath(ca_file, QSsl::Pem);
        // fromPath gives an empty list for a missing file just as for one without PEM
        // certificates, so either one makes the configuration fail.
        if (ca_certificates.isEmpty())
            throw VException(fmt::format("No CA certificate in '{}' ({}.oidc.ca_file)", Orrery::log_text(ca_file),
                                         app_name));
    }
}

void Args::print(std::ostream& out) const
{
    out << fmt::format("{}.oidc.session_timeout={}\n", app_name, session_timeout);
    out << fmt::format("{}.oidc.ca_file='{}'\n", app_name, ca_file);
    if (print_more)
        print_more(out);
}

} // namespace OIDC
