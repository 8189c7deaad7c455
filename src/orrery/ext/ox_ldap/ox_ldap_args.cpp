/*
 * Fills the settings of the LDAP login from the configuration and the groups map file, and answers
 * which system group a directory text maps to. load runs parse, which reads the directives,
 * completes and checks them, and only then opens the map, because the map's file name is itself a
 * directive. The first fault ends that chain and leaves configured false, though members set
 * before it keep their values. After a successful load, find_group walks the rules in file order
 * and print_conf writes the directives back as configuration lines.
 */
#include "ox_ldap_args.h"

#include <iappconfig.h>
#include <ox_extension_frame.h>
#include <ox_install_dirs.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <QFile>

#include <VLogger.h>
#include <fmt/format.h>
#include <re2/re2.h>


namespace VLdap {

namespace {

// The service account's password grants access to the directory: never printed.
constexpr const char* k_secret_mask = "********";

bool is_blank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// Compiled from the UTF-8 form, quietly: the library itself logs nothing.
std::unique_ptr<re2::RE2> compile(const QString& pattern)
{
    return std::make_unique<re2::RE2>(pattern.toStdString(), re2::RE2::Quiet);
}

// An absent value becomes a line starting with a semicolon, so it stays distinct from an empty
// text, which prints as ''.
std::string quoted_or_absent(const QString& app, const char* directive, const std::optional<QString>& value)
{
    return value ? fmt::format("{}.{}='{}'\n", app, directive, *value) : fmt::format(";{}.{}=\n", app, directive);
}

} // namespace

// The default path is set here because configure passes each member's current value as the
// fallback.
Args::Args() : groups_map(VornPHPX::etc_dir() + QStringLiteral("/ldap_groups")) {}

// Defined here, where RE2 is a complete type: the header only declares it, and the unique_ptr
// member needs the full type to delete it.
Args::~Args() = default;

bool Args::load(VornPHPX::IAppConfig* config)
{
    configured = parse(config);
    return true;
}

bool Args::parse(VornPHPX::IAppConfig* config)
{
    application_name = config->applicationName();
    // configure reports a bad value by throwing, so it runs inside read_directives, whose result
    // decides whether parse goes on.
    if (!VornPHPX::read_directives([&] { configure(config->configFile()); }))
        return false;
    if (!validate())
        return false;
    return load_groups_map();
}

void Args::configure(const VornPHPX::ConfigFile& config)
{
    server_url = config.get_value(QStringLiteral("ldap.server_url"), server_url);

    if (const auto pattern = config.opt_value(QStringLiteral("ldap.valid_user_regex"))) {
        auto regex = compile(*pattern);
        // RE2 reports a bad pattern through ok() instead of throwing. The member is assigned only
        // after this check, so it never holds a pattern that failed to compile.
        if (!regex->ok())
            throw VException(fmt::format("Invalid regular expression '{}' for 'ldap.valid_user_regex': {}", *pattern,
                                         regex->error()));
        valid_user_regex = std::move(regex);
    }

    lookup_user_dn = config.value<bool>(QStringLiteral("ldap.lookup_user_dn"), lookup_user_dn);

    // These members stay absent, not empty, when their directive is missing; validate and
    // print_conf rely on the difference.
    if (const auto v = config.opt_value(QStringLiteral("ldap.service_user_dn")))
        service_user_dn = v;
    if (const auto v = config.opt_value(QStringLiteral("ldap.service_user_psw")))
        service_user_psw = v;
    if (const auto v = config.opt_value(QStringLiteral("ldap.user_auth_dn")))
        user_auth_dn = v;

    if (const auto v = config.opt_value(QStringLiteral("ldap.group_lookup_base")))
        group_lookup_base = *v;
    group_lookup_filter = config.get_value(QStringLiteral("ldap.group_lookup_filter"), group_lookup_filter);
    group_lookup_attribute = config.get_value(QStringLiteral("ldap.group_lookup_attribute"), group_lookup_attribute);

    if (const auto v = config.opt_value(QStringLiteral("ldap.user_lookup_base")))
        user_lookup_base = v;
    if (const auto v = config.opt_value(QStringLiteral("ldap.user_lookup_filter")))
        user_lookup_filter = v;

    local_rbac_fallback = config.value<bool>(QStringLiteral("ldap.local_rbac_fallback"), local_rbac_fallback);
    groups_map = config.get_value(QStringLiteral("ldap.groups_map"), groups_map);
    // The member counts milliseconds while the reader works with durations, so the default is
    // converted on the way in and the result on the way out.
    initial_throttle_ms = config
                              .get_duration(QStringLiteral("session.initial_throttle_delay"),
                                            VornPHPX::ConfigFile::TimeUnit::Milliseconds,
                                            VTime::Duration::fromMilliseconds(initial_throttle_ms))
                              .toMilliseconds();
}

bool Args::validate()
{
    // Filled in only when the directive is absent, so an explicit value wins. print_conf later
    // shows this default like a configured value.
    if (!user_auth_dn)
        user_auth_dn = lookup_user_dn ? QStringLiteral("{user_dn}") : QStringLiteral("{user}");

    // The service user and user lookup directives are required only with lookup_user_dn; the
    // others are required in both modes. Several missing directives surface one per run, since the
    // chain stops at the first.
    const char* failure = nullptr;
    if (server_url.isEmpty())
        failure = "LDAP server URL cannot be empty";
    else if (lookup_user_dn && !service_user_dn)
        failure = "LDAP service user DN must be defined when using user DN lookup";
    else if (lookup_user_dn && !service_user_psw)
        failure = "LDAP service user password must be defined when using user DN lookup";
    else if (lookup_user_dn && !user_lookup_base)
        failure = "LDAP user lookup base DN must be defined when using user DN lookup";
    else if (lookup_user_dn && !user_lookup_filter)
        failure = "LDAP user lookup filter must be defined when using user DN lookup";
    else if (group_lookup_base.isEmpty())
        failure = "LDAP group lookup base DN cannot be empty";
    else if (group_lookup_filter.isEmpty())
        failure = "LDAP group lookup filter cannot be empty";
    else if (group_lookup_attribute.isEmpty())
        failure = "LDAP group lookup attribute cannot be empty";
    else if (groups_map.isEmpty())
        failure = "LDAP groups map file name cannot be empty";

    if (failure) {
        VLOG(VLogger::Error, "{}", failure);
        return false;
    }
    return true;
}

// Rules are appended, so a second call would add them again after the first set. A file without
// entries succeeds and leaves no rules, in which case find_group matches nothing.
bool Args::load_groups_map()
{
    QFile file(groups_map);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        VLOG(VLogger::Error, "Failed to open LDAP groups map file '{}': {}", groups_map, file.errorString());
        return false;
    }
    while (!file.atEnd()) {
        // Trimming drops the line end and lets indented comment lines be recognised. It also means
        // that an entry's trailing blanks can't pass for the separator.
        const QString line = QString::fromLocal8Bit(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        QString pattern;
        QString group;
        if (!split_map_line(line, pattern, group)) {
            VLOG(VLogger::Error, "Invalid entry '{}' in the LDAP groups map file '{}'", line, groups_map);
            return false;
        }
        std::shared_ptr<const re2::RE2> regex = compile(pattern);
        if (!regex->ok()) {
            VLOG(VLogger::Error, "Invalid regular expression '{}' in the LDAP groups map file '{}': {}", pattern,
                 groups_map, regex->error());
            return false;
        }
        group_rules.push_back({std::move(regex), group});
    }
    return true;
}

// Single blanks belong to the pattern, as group names in a directory often contain them. For
// example, "cn=Dev Team  devs" gives the pattern "cn=Dev Team" and the group "devs".
bool Args::split_map_line(const QString& line, QString& pattern, QString& group)
{
    pattern.clear();
    group.clear();
    const qsizetype n = line.size();
    qsizetype i = 0;
    for (; i < n; ++i) {
        if (is_blank(line[i])) {
            // A lone blank at the very end has no group after it; returning here also keeps the
            // look at the next character within the line.
            if (i + 1 == n)
                return false;
            if (is_blank(line[i + 1]))
                break;
        }
        pattern += line[i];
    }
    if (i == n)
        return false;
    while (i < n && is_blank(line[i]))
        ++i;
    if (i == n)
        return false;
    // The group is the whole rest of the line, later runs of blanks included: "a b  c  d" gives "a
    // b" and "c  d".
    group = line.mid(i);
    return true;
}

// The order of the map file decides between overlapping rules, so specific patterns belong before
// general ones. The match covers the whole text: the pattern "admins" does not match "cn=admins".
std::optional<QString> Args::find_group(std::string_view text) const
{
    const re2::StringPiece piece(text.data(), text.size());
    for (const GroupRule& rule : group_rules)
        if (re2::RE2::FullMatch(piece, *rule.regex))
            return rule.group;
    return std::nullopt;
}

void Args::print_conf(std::ostream& out) const
{
    const QString& app = application_name;
    out << fmt::format("{}.ldap.server_url='{}'\n", app, server_url);
    if (valid_user_regex)
        out << fmt::format("{}.ldap.valid_user_regex='{}'\n", app, valid_user_regex->pattern());
    else
        out << fmt::format(";{}.ldap.valid_user_regex=\n", app);
    out << fmt::format("{}.ldap.lookup_user_dn={}\n", app, lookup_user_dn);
    out << quoted_or_absent(app, "ldap.service_user_dn", service_user_dn);
    // The mask stands in only for a password that is set, so the output still tells whether one
    // was configured.
    out << quoted_or_absent(app, "ldap.service_user_psw",
                            service_user_psw ? std::optional<QString>(QLatin1String(k_secret_mask)) : std::nullopt);
    out << quoted_or_absent(app, "ldap.user_auth_dn", user_auth_dn);
    out << fmt::format("{}.ldap.group_lookup_base='{}'\n", app, group_lookup_base);
    out << fmt::format("{}.ldap.group_lookup_filter='{}'\n", app, group_lookup_filter);
    out << fmt::format("{}.ldap.group_lookup_attribute='{}'\n", app, group_lookup_attribute);
    out << quoted_or_absent(app, "ldap.user_lookup_base", user_lookup_base);
    out << quoted_or_absent(app, "ldap.user_lookup_filter", user_lookup_filter);
    out << fmt::format("{}.ldap.local_rbac_fallback={}\n", app, local_rbac_fallback);
    out << fmt::format("{}.ldap.groups_map='{}'\n", app, groups_map);
}

} // namespace VLdap
