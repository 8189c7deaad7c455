/*
 * Reads the monitoring directives into public fields and prints them back in the form in which
 * they are configured. The fields start with their defaults, and each numeric directive is read
 * with the field's present value as the fallback, together with its permitted range. load() is the
 * entry point, and read_config() does the work inside its error handling.
 */
#include "ox_monitor_args.h"

#include <iappconfig.h>
#include <ox_extension_frame.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <ox_pending_bytes.h>

#include <VLogger.h>
#include <fmt/format.h>

#include <limits>

namespace Monitor {

Args::Args() : database_prefix(QStringLiteral("monitor")) {}

bool Args::load(VornPHPX::IAppConfig* config)
{
    // Set before the directives are read, because the warning about the obsolete database path
    // already prints it.
    application_name = config->applicationName();
    return VornPHPX::read_directives([&] { read_config(config->configFile()); });
}

void Args::read_config(const VornPHPX::ConfigFile& config)
{
    if (const auto prefix = config.opt_value(QStringLiteral("monitor.database_prefix")))
        database_prefix = *prefix;

    // These two have no upper limit of their own, only that of int; 0 is allowed because it
    // switches the function off.
    constexpr int most = std::numeric_limits<int>::max();
    cleanup_frequency = config.int_value(QStringLiteral("monitor.cleanup_frequency"), cleanup_frequency, 0, most);
    history_time = config.int_value(QStringLiteral("monitor.history_time"), history_time, 0, most);

    aggregate_events = config.value<bool>(QStringLiteral("monitor.aggregate_events"), aggregate_events);

    aggregate_ttl = config.int_value(QStringLiteral("monitor.aggregate_ttl"), aggregate_ttl, 1, 3600);

    if (const auto ca_file = config.opt_value(QStringLiteral("monitor.url_action_ca_file")))
        url_action_ca_file = *ca_file;

    // At least one second. The limit of 3600 also keeps the later conversion to milliseconds
    // within an int.
    url_action_timeout = config.int_value(QStringLiteral("monitor.url_action_timeout"), url_action_timeout, 1, 3600);

    max_pending_size = Orrery::PendingBytes::configuredMiB(config, "monitor.max_pending_size", max_pending_size);

    // Stored only when present, so an empty database_path means that the obsolete directive is not
    // in use.
    if (const auto path = config.opt_value(QStringLiteral("monitor.database_path"))) {
        VLOG(VLogger::Warning, "The '{}.monitor.database_path' directive is obsolete and should be removed",
             application_name);
        database_path = *path;
    }
}

// Every directive except the obsolete database_path is printed, each with the application name in
// front.
void Args::print_config(std::ostream& out) const
{
    out << fmt::format("{}.monitor.database_prefix='{}'\n", application_name, database_prefix)
        << fmt::format("{}.monitor.cleanup_frequency={}\n", application_name, cleanup_frequency)
        << fmt::format("{}.monitor.history_time={}\n", application_name, history_time)
        << fmt::format("{}.monitor.aggregate_events={}\n", application_name, aggregate_events ? "yes" : "no")
        << fmt::format("{}.monitor.aggregate_ttl={}\n", application_name, aggregate_ttl)
        << fmt::format("{}.monitor.url_action_ca_file='{}'\n", application_name, url_action_ca_file)
        << fmt::format("{}.monitor.url_action_timeout={}\n", application_name, url_action_timeout)
        << fmt::format("{}.monitor.max_pending_size={}\n", application_name, max_pending_size);
}

bool Args::check_obsolete_database_path(const QString& database_file) const
{
    return VornPHPX::check_obsolete_database_directive(application_name, "monitor.database_path", database_path,
                                                       database_file);
}

} // namespace Monitor
