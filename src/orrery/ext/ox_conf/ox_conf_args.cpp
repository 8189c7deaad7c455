/*
 * Fills the store's directives from the daemon's configuration file and reports on them. load()
 * has to come first, because it records the application name that the obsolete-path messages and
 * the printed line use as their prefix.
 */
#include "ox_conf_args.h"

#include <iappconfig.h>
#include <ox_extension_frame.h>
#include <vconfigfile.h>

#include <VLogger.h>
#include <fmt/format.h>

namespace Conf {

Args::Args() : database_prefix(QStringLiteral("conf")) {}

bool Args::load(VornPHPX::IAppConfig* config)
{
    application_name = config->applicationName();
    return VornPHPX::read_directives([&] { read(config->configFile()); });
}

void Args::read(const VornPHPX::ConfigFile& config)
{
    // A directive that is absent leaves its field alone, so without this one the constructor's
    // "conf" stays the table prefix.
    if (const auto prefix = config.opt_value(QStringLiteral("conf.database_prefix")))
        database_prefix = *prefix;

    if (const auto path = config.opt_value(QStringLiteral("conf.database_path"))) {
        VLOG(VLogger::Warning, "The '{}.conf.database_path' directive is obsolete and should be removed",
             application_name);
        database_path = *path;
    }
}

void Args::print_config(std::ostream& out) const
{
    out << fmt::format("{}.conf.database_prefix='{}'\n", application_name, database_prefix);
}

bool Args::check_obsolete_database_path(const QString& expected) const
{
    return VornPHPX::check_obsolete_database_directive(application_name, "conf.database_path", database_path, expected);
}

} // namespace Conf
