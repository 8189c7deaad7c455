/*
 * Turns the history's configuration directives into plain fields and prints them back as
 * name.directive=value lines. load() is the way in: it stores the application name and turns an
 * exception from read() into a logged false.
 */
#include "kite_db_args.h"

#include <iappconfig.h>
#include <ox_extension_frame.h>
#include <ox_pending_bytes.h>
#include <ox_utils.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <VLogger.h>
#include <fmt/format.h>

namespace KiteDB {

Args::Args() : database_prefix(QStringLiteral("kite")) {}

bool Args::load(VornPHPX::IAppConfig* config)
{
    // Set before read(), whose warning about the obsolete path names the application.
    application_name = config->applicationName();
    try {
        // Fields are assigned one by one, so a throw midway leaves the earlier ones changed.
        read(config->configFile());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    return true;
}

void Args::read(const VornPHPX::ConfigFile& config)
{
    if (const auto prefix = config.opt_value(QStringLiteral("kite_db.database_prefix")))
        database_prefix = *prefix;
    // The field's present value is the fallback, so an absent directive keeps the default from the
    // header.
    cleanup_frequency = config.value<int>(QStringLiteral("kite_db.cleanup_frequency"), cleanup_frequency);
    history_time = config.value<int>(QStringLiteral("kite_db.history_time"), history_time);
    history_requests = config.value<int>(QStringLiteral("kite_db.history_requests"), history_requests);
    max_request_data_size = Orrery::DataBound::configuredMiB(config);
    max_pending_size = Orrery::PendingBytes::configuredMiB(config, "kite_db.max_pending_size", max_pending_size);

    // Without the directive database_path stays as it was, null in a new object.
    if (const auto path = config.opt_value(QStringLiteral("kite_db.database_path"))) {
        VLOG(VLogger::Warning, "The '{}.kite_db.database_path' directive is obsolete and should be removed",
             application_name);
        database_path = *path;
    }
}

// Shows the values in effect, defaults included; the obsolete database_path is left out.
void Args::print_config(std::ostream& out) const
{
    out << fmt::format("{}.kite_db.database_prefix='{}'\n", application_name, database_prefix);
    out << fmt::format("{}.kite_db.cleanup_frequency={}\n", application_name, cleanup_frequency);
    out << fmt::format("{}.kite_db.history_time={}\n", application_name, history_time);
    out << fmt::format("{}.kite_db.history_requests={}\n", application_name, history_requests);
    out << fmt::format("{}.kite_db.max_request_data_size={}\n", application_name, max_request_data_size);
    out << fmt::format("{}.kite_db.max_pending_size={}\n", application_name, max_pending_size);
}

// Judges the path that read() stored, so it is meaningful only after load().
bool Args::check_obsolete_database_path(const QString& expected) const
{
    return VornPHPX::check_obsolete_database_directive(application_name, "kite_db.database_path", database_path,
                                                       expected);
}

} // namespace KiteDB
