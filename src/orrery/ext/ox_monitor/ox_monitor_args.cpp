#include "ox_monitor_args.h"

#include <iappconfig.h>
#include <ox_extension_frame.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <ox_pending_bytes.h>

#include <VLogger.h>
#include <fmt/format.h>

namespace Monitor {

namespace {

[[noreturn]] void invalid_value(int value, const char* directive)
{
    throw VException(fmt::format("Invalid value {} for the directive '{}'", value, directive));
}

} // namespace

Args::Args() : database_prefix(QStringLiteral("monitor")) {}

bool Args::load(VornPHPX::IAppConfig* config)
{
    application_name = config->applicationName();
    return VornPHPX::read_directives([&] { read_config(config->configFile()); });
}

void Args::read_config(const VornPHPX::ConfigFile& config)
{
    if (const auto prefix = config.opt_value(QStringLiteral("monitor.database_prefix")))
        database_prefix = *prefix;

    const int frequency = config.value<int>(QStringLiteral("monitor.cleanup_frequency"), cleanup_frequency);
    if (frequency < 0)
        invalid_value(frequency, "monitor.cleanup_frequency");
    cleanup_frequency = frequency;

    const int history = config.value<int>(QStringLiteral("monitor.history_time"), history_time);
    if (history < 0)
        invalid_value(history, "monitor.history_time");
    history_time = history;

    aggregate_events = config.value<bool>(QStringLiteral("monitor.aggregate_events"), aggregate_events);

    const int ttl = config.value<int>(QStringLiteral("monitor.aggregate_ttl"), aggregate_ttl);
    if (ttl < 1 || ttl > 3600)
        invalid_value(ttl, "monitor.aggregate_ttl");
    aggregate_ttl = ttl;

    if (const auto ca_file = config.opt_value(QStringLiteral("monitor.url_action_ca_file")))
        url_action_ca_file = *ca_file;

    const int timeout = config.value<int>(QStringLiteral("monitor.url_action_timeout"), url_action_timeout);
    if (timeout < 1 || timeout > 3600)
        invalid_value(timeout, "monitor.url_action_timeout");
    url_action_timeout = timeout;

    max_pending_size = Orrery::PendingBytes::configuredMiB(config, "monitor.max_pending_size", max_pending_size);

    if (const auto path = config.opt_value(QStringLiteral("monitor.database_path"))) {
        VLOG(VLogger::Warning, "The '{}.monitor.database_path' directive is obsolete and should be removed",
             application_name);
        database_path = *path;
    }
}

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
