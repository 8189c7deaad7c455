/*
 * Fills the session settings from the configuration file, on top of built-in defaults, and prints
 * them back in directive form. Each member's current value serves as the fallback when its
 * directive is read, so an absent directive keeps the default. The application name has to be set
 * first, because log lines, the printout and the check of the obsolete path put it before the
 * directive names.
 */
#include "ox_sess_args.h"

#include <iappconfig.h>
#include <ox_extension_frame.h>

#include <VLogger.h>
#include <fmt/format.h>

#include <limits>

namespace Session {

namespace {

constexpr int k_min_attempts = 3;
constexpr int k_max_attempts = 10;
// Both ends are allowed: 100 and 3000 pass, 99 and 3001 are refused.
constexpr int64_t k_min_delay_ms = 100;
constexpr int64_t k_max_delay_ms = 3000;
// The hash authenticates the default user, so it is never printed.
constexpr const char* k_secret_mask = "********";

} // namespace

// The defaults have to lie within the ranges that read() applies: the 500 ms delay goes through
// the same check when its directive is absent.
Args::Args()
    : product_description(QStringLiteral("Orrery")), timeout(600), table_prefix(QStringLiteral("user")),
      max_failed_login_attempts(5), initial_throttle_delay(VTime::Duration::fromMilliseconds(500))
{
}

bool Args::load(VornPHPX::IAppConfig* config)
{
    application_name = config->applicationName();
    return VornPHPX::read_directives([&] { read(config->configFile()); });
}

// Assigns the directives one by one, so a throw leaves those before the bad one already changed.
void Args::read(const VornPHPX::ConfigFile& config)
{
    product_description = config.get_value(QStringLiteral("product_description"), product_description);

    // Without the directive the optional stays empty, and begin_check then refuses a default user
    // who has no hash in the database.
    if (const auto hash = config.opt_value(QStringLiteral("session.auth_token_hash")))
        auth_token_hash = hash->toUtf8();

    timeout = config.int_value(QStringLiteral("session.timeout"), timeout, 1, std::numeric_limits<int>::max());
    max_failed_login_attempts = config.int_value(QStringLiteral("session.max_failed_login_attempts"),
                                                 max_failed_login_attempts, k_min_attempts, k_max_attempts);

    const VTime::Duration delay = config.get_duration(QStringLiteral("session.initial_throttle_delay"),
                                                      VornPHPX::ConfigFile::TimeUnit::Milliseconds,
                                                      initial_throttle_delay);
    // Checked before the assignment, so a refused delay never replaces the current one.
    const int64_t ms = delay.toMilliseconds();
    if (ms < k_min_delay_ms || ms > k_max_delay_ms)
        throw VException(fmt::format("Invalid value {} ms for the directive 'session.initial_throttle_delay' "
                                     "(allowed range is {} .. {} ms)",
                                     ms, k_min_delay_ms, k_max_delay_ms));
    initial_throttle_delay = delay;

    table_prefix = config.get_value(QStringLiteral("session.database_prefix"), table_prefix);

    // The obsolete path is still kept, because check_obsolete_database_path compares it with the
    // expected one.
    if (const auto path = config.opt_value(QStringLiteral("session.user_database_path"))) {
        VLOG(VLogger::Warning, "The '{}.session.user_database_path' directive is obsolete and should be removed",
             application_name);
        user_database_path = *path;
    }
}

// The hash appears only when it is set, and then as the mask. The product description and the
// obsolete path are not printed.
void Args::dump(std::ostream& out) const
{
    if (auth_token_hash)
        out << fmt::format("{}.session.auth_token_hash='{}'\n", application_name, k_secret_mask);
    out << fmt::format("{}.session.timeout={}\n", application_name, timeout);
    out << fmt::format("{}.session.database_prefix='{}'\n", application_name, table_prefix);
    out << fmt::format("{}.session.max_failed_login_attempts={}\n", application_name, max_failed_login_attempts);
    out << fmt::format("{}.session.initial_throttle_delay={}\n", application_name,
                       VornPHPX::ConfigFile::fmt_duration(initial_throttle_delay));
}

bool Args::check_obsolete_database_path(const QString& expected) const
{
    return VornPHPX::check_obsolete_database_directive(application_name, "session.user_database_path",
                                                       user_database_path, expected);
}

} // namespace Session
