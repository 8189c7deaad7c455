/*
 * Reads the code-tracing directives into plain fields and hands them on in the forms other code
 * needs. load() sets the application name and then runs parse(), which overwrites a field only
 * after its value has been read. From then on the fields are the one source: dump() prints them,
 * intakeLimits() converts them for the node link, and dumpPath() and jsonPath() build file names
 * on the trimmed folder. Reading them before load() gives the built-in defaults.
 */
#include "ox_ct_args.h"

#include <iappconfig.h>
#include <ox_extension_frame.h>
#include <ox_install_dirs.h>
#include <ox_pending_bytes.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <VLogger.h>
#include <fmt/format.h>
#include <limits>

namespace CT {

namespace {

// The installation's variable-data directory.

// A count that may not be negative.
int read_count(const VornPHPX::ConfigFile& config, const char* directive, int current)
{
    // The field's present value goes in as the default, so the initialisers in the class are the
    // defaults and an absent directive changes nothing. 0 is allowed because the cleanup takes it
    // as "no limit" or "no timer".
    return config.int_value(QString::fromLatin1(directive), current, 0, std::numeric_limits<int>::max());
}

// A bound that must be at least 1 and at most `max`.
int read_bound(const VornPHPX::ConfigFile& config, const char* directive, int current, int max)
{
    // Unlike read_count, 0 is out of range here: these bounds cannot be switched off by setting
    // them to 0.
    return config.int_value(QString::fromLatin1(directive), current, 1, max);
}

// Dump sizes are stored in 32-bit columns on the server engines.
constexpr int k_max_dump_size_mib = 2047;

} // namespace

Args::Args()
    : database_prefix(QStringLiteral("codetracing")),
      path(VornPHPX::var_dir() + QStringLiteral("/codetracing"))
{
}

bool Args::load(VornPHPX::IAppConfig* config)
{
    // Set before parsing, since the warnings in parse() name the directives with it.
    application_name = config->applicationName();
    return VornPHPX::read_directives([&] { parse(config->configFile()); });
}

void Args::parse(const VornPHPX::ConfigFile& config)
{
    if (const auto prefix = config.opt_value(QStringLiteral("codetracing.database_prefix")))
        database_prefix = *prefix;
    // The path methods add their own "/", so all trailing ones are cut: "/srv/ct//" becomes
    // "/srv/ct", and request 7 gets "/srv/ct/7.dump".
    if (const auto folder = config.opt_value(QStringLiteral("codetracing.path"))) {
        path = *folder;
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
    }
    cleanup_frequency = read_count(config, "codetracing.cleanup_frequency", cleanup_frequency);
    history_time = read_count(config, "codetracing.history_time", history_time);
    history_traces = read_count(config, "codetracing.history_traces", history_traces);
    history_size = read_count(config, "codetracing.history_size", history_size);
    max_open_dumps = read_bound(config, "codetracing.max_open_dumps", max_open_dumps, 100000);
    max_open_dumps_per_node =
        read_bound(config, "codetracing.max_open_dumps_per_node", max_open_dumps_per_node, 100000);
    // The share was once a connection's; a peer opens connections at will, so it is its address's.
    if (config.opt_value(QStringLiteral("codetracing.max_open_dumps_per_connection"))) {
        VLOG(VLogger::Warning,
             "The '{0}.codetracing.max_open_dumps_per_connection' directive is obsolete and should be renamed "
             "'{0}.codetracing.max_open_dumps_per_address': it bounds the dumps open from one address",
             application_name);
        // The old name is read into the new field first, and that value then serves as the default
        // for the new name below. With the old one at 50 and the new one absent the result is 50;
        // with the new one at 80 it is 80. Swapping the two reads would let the obsolete name win.
        max_open_dumps_per_address =
            read_bound(config, "codetracing.max_open_dumps_per_connection", max_open_dumps_per_address, 100000);
    }
    max_open_dumps_per_address =
        read_bound(config, "codetracing.max_open_dumps_per_address", max_open_dumps_per_address, 100000);
    // The upper bound keeps the size in bytes below 2^31: 2047 MiB is 2146435072 bytes, while 2048
    // MiB would be 2147483648.
    max_dump_size = read_bound(config, "codetracing.max_dump_size", max_dump_size, k_max_dump_size_mib);
    // The range of this one is set by the shared helper, not by read_bound.
    max_pending_size = Orrery::PendingBytes::configuredMiB(config, "codetracing.max_pending_size", max_pending_size);
    dump_idle_timeout = read_bound(config, "codetracing.dump_idle_timeout", dump_idle_timeout, 86400);
    dump_life_timeout = read_bound(config, "codetracing.dump_life_timeout", dump_life_timeout, 86400);
    // Still stored despite the warning, because checkObsoleteDbPath() needs the value; without the
    // directive the field stays empty.
    if (const auto obsolete = config.opt_value(QStringLiteral("codetracing.database_path"))) {
        VLOG(VLogger::Warning, "The '{}.codetracing.database_path' directive is obsolete and should be removed",
             application_name);
        database_path = *obsolete;
    }
}

void Args::dump(std::ostream& out) const
{
    // Printed from the fields, not from the file: the folder appears trimmed, and a value given
    // under the obsolete per-connection name appears as max_open_dumps_per_address.
    out << fmt::format("{}.codetracing.database_prefix='{}'\n", application_name, database_prefix)
        << fmt::format("{}.codetracing.path='{}'\n", application_name, path)
        << fmt::format("{}.codetracing.cleanup_frequency={}\n", application_name, cleanup_frequency)
        << fmt::format("{}.codetracing.history_time={}\n", application_name, history_time)
        << fmt::format("{}.codetracing.history_traces={}\n", application_name, history_traces)
        << fmt::format("{}.codetracing.history_size={}\n", application_name, history_size)
        << fmt::format("{}.codetracing.max_open_dumps={}\n", application_name, max_open_dumps)
        << fmt::format("{}.codetracing.max_open_dumps_per_node={}\n", application_name, max_open_dumps_per_node)
        << fmt::format("{}.codetracing.max_open_dumps_per_address={}\n", application_name,
                       max_open_dumps_per_address)
        << fmt::format("{}.codetracing.max_dump_size={}\n", application_name, max_dump_size)
        << fmt::format("{}.codetracing.max_pending_size={}\n", application_name, max_pending_size)
        << fmt::format("{}.codetracing.dump_idle_timeout={}\n", application_name, dump_idle_timeout)
        << fmt::format("{}.codetracing.dump_life_timeout={}\n", application_name, dump_life_timeout);
}

VornPHPX::CodeTraceIntakeLimits Args::intakeLimits() const
{
    VornPHPX::CodeTraceIntakeLimits limits;
    limits.max_open_dumps = max_open_dumps;
    limits.max_open_dumps_per_node = max_open_dumps_per_node;
    limits.max_open_dumps_per_address = max_open_dumps_per_address;
    // Sizes go from MiB to bytes: 1024 << 20 is 1073741824. The cast comes before the shift so
    // that the shift is done in 64 bits and not in int.
    limits.max_dump_size = int64_t(max_dump_size) << 20;
    limits.max_pending_size = int64_t(max_pending_size) << 20;
    // The timeouts are in seconds on both sides and need no conversion.
    limits.idle_timeout_sec = dump_idle_timeout;
    limits.life_timeout_sec = dump_life_timeout;
    return limits;
}

bool Args::checkObsoleteDbPath(const QString& database_name) const
{
    return VornPHPX::check_obsolete_database_directive(application_name, "codetracing.database_path", database_path,
                                                       database_name);
}

QString Args::dumpPath(quint64 request_id) const
{
    return QStringLiteral("%1/%2.dump").arg(path).arg(request_id);
}

QString Args::jsonPath(quint64 request_id) const
{
    return QStringLiteral("%1/%2.json").arg(path).arg(request_id);
}

} // namespace CT
