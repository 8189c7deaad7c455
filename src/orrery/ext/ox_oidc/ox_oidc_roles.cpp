/*
 * Maps the role names of an identity provider to permission bits of local services. configure()
 * reads the optional map file line by line into a list of compiled patterns, each with its set of
 * roles, and fails on the first bad entry. apply_claims() later walks the roles of a token: a role
 * with the local prefix is applied directly, another one through the first rule that matches it,
 * so the order of the file matters. Both ways end in apply_role(), which looks up the service at
 * that moment and adds the bits to the user.
 */
#include "ox_oidc_roles.h"

#include "ox_oidc_main.h"
#include "ox_oidc_provider.h"
#include "ox_oidc_usermanager.h"

#include <iappconfig.h>
#include <ox_auth.h>
#include <ox_utils.h>
#include <vconfigfile.h>

#include <QFile>
#include <QStringList>

#include <VLogger.h>
#include <fmt/format.h>
#include <re2/re2.h>

namespace OIDC {

namespace {

// Lower case, and so are the texts compared with it: the file's roles and the token's roles are
// lowered before the test.
const QString Prefix = QStringLiteral("orrery.");

// Service and permission of a system role's text after the prefix.
std::pair<QString, std::optional<QString>> split_role(const QString& role)
{
    // Expects a role that starts with the prefix, whose 7 characters are cut off unchecked.
    const QString rest = role.mid(Prefix.size());
    // Only the first dot splits: "orrery.conf.read" gives "conf" and "read", "orrery.conf" gives
    // "conf" and no permission, and "orrery.conf.read.x" gives the permission "read.x", which
    // permission_bits() does not know.
    const qsizetype dot = rest.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return {rest, std::nullopt};
    return {rest.left(dot), rest.mid(dot + 1)};
}

// 0 for an unknown permission name.
unsigned permission_bits(const std::optional<QString>& permission)
{
    // No permission means all three bits, 4 + 2 + 1, and so does a trailing dot as in
    // "orrery.conf.". A role names one permission at most; read and write together take two roles,
    // which add up to 6.
    if (!permission || permission->isEmpty())
        return 7;
    if (*permission == QLatin1String("read"))
        return 4;
    if (*permission == QLatin1String("write"))
        return 2;
    if (*permission == QLatin1String("execute"))
        return 1;
    return 0;
}

} // namespace

const QSet<QString>& Roles::file_services()
{
    // Limits the map file only. A prefixed role that comes in a token is checked against the user
    // manager's services instead.
    static const QSet<QString> services{"conf", "ct", "jq", "mon", "kite"};
    return services;
}

Roles::Roles(Provider* provider) : m_provider(provider) {}

Roles::~Roles() = default;

// Drops the rules but keeps the path, so print_conf() still names the file.
void Roles::clear()
{
    m_rules.clear();
}

bool Roles::configure(VornPHPX::IAppConfig* config)
{
    m_app_name = config->applicationName();
    const auto value = config->configFile().opt_value(QStringLiteral("oidc.%1.roles_map").arg(m_provider->name()));
    // The map is optional: without it there are no rules, and only roles that carry the prefix
    // themselves have an effect.
    if (!value)
        return true;
    m_path = m_provider->expand(*value);
    if (!load_file(*m_path))
        return false;
    // A file of blank lines and comments is accepted with a warning, unlike a file that cannot be
    // opened.
    if (m_rules.empty())
        VLOG(VLogger::Warning, "{} OIDC provider roles mapping file '{}' is empty", m_provider->log_name(),
             Orrery::log_text(*m_path));
    return true;
}

bool Roles::load_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        VLOG(VLogger::Error, "Failed to open {} OIDC roles map file '{}': {}", m_provider->log_name(),
             Orrery::log_text(path), file.errorString());
        return false;
    }
    // Carries the rule under construction from line to line, along with the path and line number
    // for messages. A rule stays open until the next pattern or the end of the file, because
    // continuation lines may add roles to it.
    Entry entry;
    entry.path = path;
    while (!file.atEnd()) {
        QString line = QString::fromLocal8Bit(file.readLine());
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        // Counted before blank lines and comments are skipped, so messages show the real line of
        // the file.
        ++entry.line;
        const QString trimmed = line.trimmed();
        // Skipped lines do not close the open rule: its roles may continue after a comment. An
        // indented ";" or "#" starts a comment too, not a continuation.
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')) || trimmed.startsWith(QLatin1Char('#')))
            continue;
        // The line goes on untrimmed, since leading white space is what marks a continuation. It
        // is not empty here, which parse_entry() relies on when it looks at the first character.
        if (!parse_entry(entry, line))
            return false;
    }
    // No further pattern follows to close the last rule, so it is checked and stored here.
    return complete(entry);
}

bool Roles::parse_entry(Entry& entry, const QString& line)
{
    const std::string& name = m_provider->log_name();
    if (line.front().isSpace()) {
        if (!entry.pattern) {
            VLOG(VLogger::Error, "Invalid {} OIDC roles map entry at {}:{}: continuation without a preceding rule",
                 name, Orrery::log_text(entry.path), entry.line);
            return false;
        }
        return add_roles(entry, line.trimmed().toLower());
    }
    // A new pattern closes the rule before it. If that rule has no roles, the error carries the
    // number of the current line, not of the faulty rule's own.
    if (!complete(entry))
        return false;

    // The pattern ends at the first run of two or more white-space characters.
    qsizetype end = line.size();
    // A single space belongs to the pattern: "Site Admins  orrery.conf.read" gives the pattern
    // "Site Admins" and one role. With one tab or space before the role, the whole line is the
    // pattern and the rule has no roles unless continuation lines supply them.
    for (qsizetype i = 0; i + 1 < line.size(); ++i) {
        if (line[i].isSpace() && line[i + 1].isSpace()) {
            end = i;
            break;
        }
    }
    QString pattern = line.left(end);
    // Matters when no such run was found and the line ends in one white-space character, which
    // would otherwise become part of the pattern.
    while (!pattern.isEmpty() && pattern.back().isSpace())
        pattern.chop(1);
    // Empty when the pattern fills the line; that is no error yet, as the roles may follow on
    // continuation lines. Only the roles are lowered, the pattern keeps its case.
    const QString roles = line.mid(end).trimmed().toLower();

    // Quiet keeps RE2 from logging a bad pattern itself; the message below adds the file and line.
    auto compiled = std::make_unique<re2::RE2>(pattern.toStdString(), re2::RE2::Quiet);
    if (!compiled->ok()) {
        VLOG(VLogger::Error, "Invalid {} OIDC roles map entry at {}:{}: {}", name, Orrery::log_text(entry.path),
             entry.line, compiled->error());
        return false;
    }
    entry.pattern = std::move(compiled);
    entry.pattern_text = pattern;
    entry.roles.clear();
    return add_roles(entry, roles);
}

bool Roles::add_roles(Entry& entry, const QString& text)
{
    const std::string& name = m_provider->log_name();
    for (const QString& piece : text.split(QLatin1Char(','))) {
        const QString role = piece.trimmed();
        // Tolerates a comma at the end of a line, so a list can go on in the next one.
        if (role.isEmpty())
            continue;
        if (!role.startsWith(Prefix)) {
            VLOG(VLogger::Error, "Invalid {} OIDC roles map entry at {}:{}: role '{}' does not start with '{}' prefix",
                 name, Orrery::log_text(entry.path), entry.line, Orrery::log_text(role), Prefix);
            return false;
        }
        const auto [service, permission] = split_role(role);
        if (!file_services().contains(service)) {
            VLOG(VLogger::Error, "Invalid {} OIDC roles map entry at {}:{}: role '{}' has unknown service name '{}'",
                 name, Orrery::log_text(entry.path), entry.line, Orrery::log_text(role), Orrery::log_text(service));
            return false;
        }
        // Zero comes only from a permission that is present and not empty, so the message can
        // dereference it.
        if (permission_bits(permission) == 0) {
            VLOG(VLogger::Error, "Invalid {} OIDC roles map entry at {}:{}: role '{}' has unknown permission '{}'", name,
                 Orrery::log_text(entry.path), entry.line, Orrery::log_text(role), Orrery::log_text(*permission));
            return false;
        }
        entry.roles.insert(role);
    }
    return true;
}

bool Roles::complete(Entry& entry)
{
    // True before the first rule of the file, and for a file without rules.
    if (!entry.pattern)
        return true;
    if (entry.roles.isEmpty()) {
        VLOG(VLogger::Error, "Invalid {} OIDC roles map entry at {}:{}: no Orrery roles specified",
             m_provider->log_name(), Orrery::log_text(entry.path), entry.line);
        return false;
    }
    QStringList listed;
    for (const QString& role : entry.roles)
        listed << QStringLiteral("\t") + role;
    // Sorted so that the log shows the same order for the same rule.
    listed.sort();
    VLOG(VLogger::Debug, "{} OIDC provider role regex pattern '{}' -> Orrery roles:\n{}", m_provider->log_name(),
         Orrery::log_text(entry.pattern_text), listed.join(QLatin1Char('\n')));
    // Moving the pattern out leaves the entry without one, which marks it as closed: another call
    // would store nothing.
    m_rules.push_back(Rule{std::move(entry.pattern), entry.pattern_text, std::move(entry.roles)});
    entry.pattern_text.clear();
    entry.roles.clear();
    return true;
}

void Roles::apply_claims(VornPHPX::Auth::User& user, const QJsonArray& roles) const
{
    const std::string& name = m_provider->log_name();
    for (const QJsonValue& element : roles) {
        if (!element.isString())
            continue;
        const QString role = element.toString();
        const QString lower = role.toLower();
        // The map is bypassed here, so no rule can narrow or redirect such a role.
        // "Orrery.Conf.Read" is applied as "orrery.conf.read".
        if (lower.startsWith(Prefix)) {
            apply_role(user, lower);
            continue;
        }
        const std::string text = role.toStdString();
        const Rule* match = nullptr;
        for (const Rule& rule : m_rules) {
            // The pattern must cover the whole name: "adm" does not match "admin", "adm.*" does.
            // The search stops at the first hit, so a later rule that also matches adds nothing;
            // put the narrower pattern first.
            if (re2::RE2::FullMatch(text, *rule.pattern)) {
                match = &rule;
                break;
            }
        }
        if (!match || match->roles.isEmpty()) {
            VLOG(VLogger::Info, "Ignoring {} OIDC provider role '{}'", name, Orrery::log_text(role));
            continue;
        }
        QStringList granted(match->roles.begin(), match->roles.end());
        granted.sort();
        VLOG(VLogger::Info, "Expanded {} OIDC provider role '{}' to Orrery role(s) {}", name, Orrery::log_text(role),
             granted.join(QStringLiteral(", ")));
        for (const QString& granted_role : granted)
            apply_role(user, granted_role);
    }
}

void Roles::apply_role(VornPHPX::Auth::User& user, const QString& role) const
{
    const std::string& name = m_provider->log_name();
    const auto [service, permission] = split_role(role);
    UserManager* users = m_provider->extension()->user_manager();
    // Without a user manager each role ends in the "no such service" warning and grants nothing.
    const std::optional<unsigned> id = users ? users->findServiceId(service) : std::nullopt;
    if (!id) {
        // The key of the warning leaves out the role, so different unknown services share one
        // interval.
        VLOG_RATED(m_warnings, QStringLiteral("Invalid %1 OIDC role: no such service").arg(m_provider->display_name()),
                   VLogger::Warning, "Invalid {} OIDC role '{}{}': no such service", name, Prefix,
                   Orrery::log_text(service));
        return;
    }
    const unsigned bits = permission_bits(permission);
    // Reached only by roles taken straight from a token, since add_roles() has already refused
    // such permissions in the file.
    if (bits == 0) {
        VLOG_RATED(m_warnings,
                   QStringLiteral("Invalid %1 OIDC role: no such permission").arg(m_provider->display_name()),
                   VLogger::Warning, "Invalid {} OIDC role '{}{}.{}': no such permission", name, Prefix,
                   Orrery::log_text(service), Orrery::log_text(*permission));
        return;
    }
    // Bits are only added: read (4) followed by write (2) leaves 6, and the order of the roles
    // does not change the result.
    user->permissions[*id] |= bits;
    VLOG(VLogger::Info, "Applied {} OIDC provider Orrery role {} to user '{}'", name, Orrery::log_text(role),
         user->name ? Orrery::log_text(*user->name) : std::string("<unknown>"));
}

void Roles::print_conf(std::ostream& out) const
{
    // Prints the path after its template variables were filled in, not the text of the directive.
    if (m_path)
        out << fmt::format("{}.oidc.{}.roles_map='{}'\n", m_app_name, m_provider->name(), *m_path);
    else
        out << fmt::format(";{}.oidc.{}.roles_map=\n", m_app_name, m_provider->name());
}

} // namespace OIDC
