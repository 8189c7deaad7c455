/*
 * Turns the directives of one provider into its settings and looks after the state that its logins
 * leave behind. configure() runs first and in a fixed order, since each step adds the template
 * variables or flags that later steps expand or test; the discovery component and the roles map
 * come last because they build on the finished settings. init() then starts those two,
 * expire_pending() sweeps the run-time tables by the extension's clock, and finalize() empties
 * them and deletes the discovery component. A setting that is refused is logged and makes
 * configure() return false at once.
 */
#include "ox_oidc_provider.h"

#include "ox_oidc_conf.h"
#include "ox_oidc_main.h"
#include "ox_oidc_values.h"

#include <iappconfig.h>
#include <ox_utils.h>
#include <vconfigfile.h>

#include <VLogger.h>
#include <fmt/format.h>

namespace OIDC {

// Doubles as the default and as the mark of an unset client id: configure() refuses it, so it
// cannot pass for a real one.
const QString Provider::PLACEHOLDER_CLIENT_ID = QStringLiteral("your_client_id");
// A host that never resolves: a provider must name its own callback.
const QString Provider::PLACEHOLDER_REDIRECT_URI = QStringLiteral("https://orrery.invalid/callback");
const QString Provider::MICROSOFT_HOST = QStringLiteral("login.microsoftonline.com");

namespace {

const QString PlaceholderTenant = QStringLiteral("your_tenant_id");
const QString DefaultScopes = QStringLiteral("openid offline_access profile");
// Of fixed length, so the printed configuration does not tell how long the secret is.
const QString Masked = QStringLiteral("********");

QString key(const QString& provider, const char* directive)
{
    // Both places are filled in one pass, so a provider name that itself contains "%2" is left as
    // it is. Provider "corp" and directive "realm" give "oidc.corp.realm".
    return QStringLiteral("oidc.%1.%2").arg(provider, QLatin1String(directive));
}

// A client secret kept in a file or the environment is printed as its reference; one written
// inline never leaves the daemon.
QString printable_secret(const QString& written)
{
    const QUrl url(written, QUrl::TolerantMode);
    // QUrl lower-cases the scheme, so "FILE:" counts as well. Text with no scheme, or with another
    // one, is taken for the secret itself and masked.
    const bool reference =
        url.isValid() && (url.scheme() == QLatin1String("file") || url.scheme() == QLatin1String("env"));
    return reference ? written : Masked;
}

} // namespace

// m_roles receives this provider while it is still being constructed, which works because the
// Roles constructor only stores the pointer. m_log_name starts from the configured name and is
// replaced once configure() knows the display name.
Provider::Provider(Extension* extension, const QString& name)
    : QObject(extension), m_extension(extension), m_preset(name == QLatin1String("microsoft")), m_name(name),
      m_log_name(Orrery::log_text(name)), m_conf(nullptr), m_roles(this)
{
    m_conf = new Conf(this);
    connect(m_conf, &Conf::keys_loaded, this, &Provider::keys_loaded);
    connect(m_conf, &Conf::keys_load_failed, this, &Provider::keys_load_failed);
    VLOG(VLogger::Info, "{} OIDC provider created", m_log_name);
}

Provider::~Provider()
{
    VLOG(VLogger::Info, "{} OIDC provider destroyed", Orrery::log_text(m_name));
}

// Sets values that may still hold placeholders such as {client}; they are filled in when
// configure() reads the directive. m_config_template is set under the preset only, so other
// providers have no discovery address unless config_uri names one.
void Provider::apply_defaults()
{
    m_display_name = m_name;
    m_client_id = PLACEHOLDER_CLIENT_ID;
    m_redirect_uri = PLACEHOLDER_REDIRECT_URI;
    m_scopes = DefaultScopes;
    m_audience = QStringLiteral("{client}");
    m_username_claim_text = QStringLiteral("/preferred_username");
    m_roles_claim_text = QStringLiteral("/roles");
    if (m_preset) {
        // Only %1 is filled here. {realm} and {client} stay in the text until configure() knows
        // both and calls expand().
        m_config_template =
            QStringLiteral("https://%1/{realm}/v2.0/.well-known/openid-configuration?appid={client}").arg(MICROSOFT_HOST);
        m_redirect_uri = QStringLiteral("https://%1/common/oauth2/nativeclient").arg(MICROSOFT_HOST);
        m_scopes = DefaultScopes;
    }
}

QString Provider::expand(const QString& text) const
{
    return expand_placeholders(text, m_variables);
}

// Puts the application and provider names in front of the arguments, so each format must begin
// with places for those two. Returning false lets a caller log and fail in one statement.
template <typename... Args> bool Provider::error(const char* format, const Args&... args) const
{
    VLOG(VLogger::Error, format, m_app_name, m_name, args...);
    return false;
}

bool Provider::read_duration(const VornPHPX::IAppConfig* config, const char* directive, int& value)
{
    // The current value is the default, written as text and parsed back, so format_duration() must
    // produce what parse_duration() reads: an unset discovery_cache_ttl goes from 86400 to text
    // and back to 86400. A negative result marks bad text and leaves the value unchanged; zero is
    // accepted.
    const QString text = config->configFile().get_value(key(m_name, directive), format_duration(value));
    const int seconds = parse_duration(text);
    if (seconds < 0) {
        VLOG(VLogger::Error, "Invalid value '{}' for the directive '{}'", Orrery::log_text(text),
             fmt::format("{}.oidc.{}.{}", m_app_name, m_name, directive));
        return false;
    }
    value = seconds;
    return true;
}

bool Provider::read_required(const VornPHPX::IAppConfig* config, const char* directive, QString& value, bool expanded)
{
    // The value passed in is the default and goes through the same expansion: an audience left at
    // "{client}" becomes the client id. The emptiness test comes after expansion, so text that
    // expands to nothing is refused too.
    const QString text = config->configFile().get_value(key(m_name, directive), value);
    value = expanded ? expand(text) : text;
    if (value.isEmpty())
        return error("{}.oidc.{}.{} must be set", directive);
    return true;
}

bool Provider::configure(VornPHPX::IAppConfig* config)
{
    // 1. Defaults and the first template variable.
    m_app_name = config->applicationName();
    const VornPHPX::ConfigFile& file = config->configFile();
    // Must precede the reads below, which overwrite these values or use them as defaults.
    apply_defaults();
    m_variables.clear();
    m_variables.insert(QStringLiteral("provider"), m_name);

    // 2-4. Names and the client id.
    if (const auto name = file.opt_value(key(m_name, "name")))
        m_display_name = *name;
    m_log_name = Orrery::log_text(m_display_name);
    if (const auto icon = file.opt_value(key(m_name, "icon")))
        m_icon = *icon;
    if (const auto client = file.opt_value(key(m_name, "client_id")))
        m_client_id = *client;
    if (m_client_id.isEmpty() || m_client_id == PLACEHOLDER_CLIENT_ID)
        return error("{}.oidc.{}.client_id must be set");
    // From here on expand() can fill {client}; config_uri, redirect_uri and audience depend on it.
    m_variables.insert(QStringLiteral("client"), m_client_id);

    // 5-6. The realm, or under the preset the tenant.
    if (const auto realm = file.opt_value(key(m_name, "realm"))) {
        m_realm = *realm;
        m_variables.insert(QStringLiteral("realm"), *realm);
    }
    if (m_preset) {
        // tenant_id is consulted only when no realm was read. An empty realm is not replaced by it
        // but fails the next test.
        if (!m_realm)
            m_realm = file.opt_value(key(m_name, "tenant_id")).value_or(QString());
        if (m_realm->isEmpty() || *m_realm == PlaceholderTenant)
            return error("{0}.oidc.{1}.realm (or {0}.oidc.{1}.tenant_id) must be set");
        // Set again because the realm may have come from tenant_id. Both names then stand for the
        // same value, and {tenant} exists under the preset only.
        m_variables.insert(QStringLiteral("realm"), *m_realm);
        m_variables.insert(QStringLiteral("tenant"), *m_realm);
    }

    // 7-8. The client secret, which turns PKCE off unless use_pkce says otherwise.
    if (const auto secret = file.opt_value(key(m_name, "client_secret"))) {
        // The text as written is kept for print_conf(), the resolved value for use. Clearing
        // m_use_pkce changes only the default of the next read: a secret with no use_pkce
        // directive means no PKCE, while use_pkce=true beside a secret keeps PKCE on.
        m_client_secret = *secret;
        m_effective_secret = resolve_value(*secret);
        m_use_pkce = false;
    }
    m_use_pkce = file.value<bool>(key(m_name, "use_pkce"), m_use_pkce);

    // 9. The discovery document.
    std::optional<QString> config_uri = file.opt_value(key(m_name, "config_uri"));
    if (!config_uri)
        config_uri = m_config_template;
    // With neither a directive nor a preset template, m_config_uri stays unset and this step
    // passes without an error.
    if (config_uri) {
        const QString expanded = expand(*config_uri);
        if (expanded.isEmpty())
            return error("{}.oidc.{}.config_uri cannot be empty");
        const QUrl url(expanded, QUrl::TolerantMode);
        if (!url_allowed(url, AnyUrl))
            return error("Invalid {}.oidc.{}.config_uri value '{}'", Orrery::log_text(expanded));
        m_config_uri = url;
    }

    // 10-16.
    if (!read_required(config, "redirect_uri", m_redirect_uri, true))
        return false;
    if (!read_duration(config, "discovery_cache_ttl", m_discovery_cache_ttl))
        return false;
    if (!read_required(config, "audience", m_audience, true))
        return false;
    // The one text read here without expansion: braces in the scopes stay as written.
    if (!read_required(config, "scopes", m_scopes, false))
        return false;
    if (!read_duration(config, "clock_skew", m_clock_skew))
        return false;
    if (!read_required(config, "claim.username", m_username_claim_text, true))
        return false;
    m_username_claim.set(m_username_claim_text);
    if (!read_required(config, "claim.roles", m_roles_claim_text, true))
        return false;
    m_roles_claim.set(m_roles_claim_text);

    // 17.
    if (const auto extra = file.opt_value(key(m_name, "extra_auth_params")))
        m_extra_auth_params = expand(*extra);

    // 18. PKCE and the secret.
    const bool has_secret = m_effective_secret && !m_effective_secret->isEmpty();
    if (m_use_pkce && m_effective_secret) {
        VLOG(VLogger::Warning, "Both PKCE and client secret are enabled for OIDC provider {}; ignoring client secret",
             m_log_name);
        m_effective_secret.reset();
    } else if (!m_use_pkce && !has_secret) {
        // An empty secret too: without PKCE the secret is all that ties a code to this client.
        return error("{}.oidc.{}.client_secret must be set when PKCE is disabled");
    }

    // 19. Endpoints, issuer and caches.
    if (!m_conf->configure(config))
        return false;
    // 20. The roles map.
    if (!m_roles.configure(config))
        return false;

    VLOG(VLogger::Info, "{} OIDC provider configured", m_log_name);
    return true;
}

void Provider::print_conf(std::ostream& out) const
{
    const std::string app = m_app_name.toStdString();
    const std::string name = m_name.toStdString();
    // An unset value is printed as a directive commented out with ";", so the output still shows
    // that the directive exists.
    auto line = [&](const char* directive, const std::optional<QString>& value) {
        if (value)
            out << fmt::format("{}.oidc.{}.{}='{}'\n", app, name, directive, *value);
        else
            out << fmt::format(";{}.oidc.{}.{}=\n", app, name, directive);
    };
    line("name", m_display_name);
    line("icon", m_icon);
    line("client_id", m_client_id);
    line("realm", m_realm);
    out << fmt::format("{}.oidc.{}.use_pkce={}\n", app, name, m_use_pkce ? "true" : "false");
    // A secret that was given but dropped in favour of PKCE is printed with a leading ";", since
    // it is not in force.
    if (m_client_secret)
        out << fmt::format("{}{}.oidc.{}.client_secret='{}'\n", m_effective_secret ? "" : ";", app, name,
                           printable_secret(*m_client_secret));
    else
        out << fmt::format(";{}.oidc.{}.client_secret=\n", app, name);
    line("config_uri", m_config_uri ? std::optional<QString>(m_config_uri->toString()) : std::nullopt);
    line("redirect_uri", m_redirect_uri);
    out << fmt::format("{}.oidc.{}.discovery_cache_ttl={}\n", app, name, format_duration(m_discovery_cache_ttl));
    line("audience", m_audience);
    line("scopes", m_scopes);
    line("extra_auth_params", m_extra_auth_params);
    out << fmt::format("{}.oidc.{}.clock_skew={}\n", app, name, format_duration(m_clock_skew));
    line("claim.username", m_username_claim.to_string());
    line("claim.roles", m_roles_claim.to_string());
    m_conf->print_conf(out);
    m_roles.print_conf(out);
}

bool Provider::init()
{
    if (!m_conf->init())
        return false;
    m_roles.init();
    VLOG(VLogger::Info, "{} OIDC provider initialized", m_log_name);
    return true;
}

void Provider::expire_pending()
{
    const qint64 current = m_extension->now().toSecsSinceEpoch();
    // Works for both tables because each maps to the last second of its token. The test is strict,
    // so an entry whose second is the current one survives this sweep.
    const auto expired = [current](auto it) { return it.value() < current; };
    m_used_tokens.removeIf(expired);
    m_issued_nonces.removeIf(expired);
    m_handed_out.removeIf([current](auto it) { return it.value().until < current; });
    // With a current second of 1000 and a timeout of 300 the limit is 700: a record created at 699
    // goes, one created at 700 stays.
    const qint64 limit = current - m_extension->args().session_timeout;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->created < limit) {
            VLOG(VLogger::Info, "Deleting inactive OIDC session {}", it->session.sid_fingerprint());
            // erase() returns the next element, so the iterator advances only in the other branch;
            // advancing here too would skip a record.
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}

void Provider::finalize()
{
    m_pending.clear();
    m_used_tokens.clear();
    m_issued_nonces.clear();
    m_handed_out.clear();
    m_roles.clear();
    // Deleting the component also ends its signals to this provider. The null pointer makes a
    // second call skip this block, and conf() returns null from then on.
    if (m_conf) {
        m_conf->finalize();
        delete m_conf;
        m_conf = nullptr;
    }
    VLOG(VLogger::Info, "{} OIDC provider finalized", m_log_name);
}

} // namespace OIDC
