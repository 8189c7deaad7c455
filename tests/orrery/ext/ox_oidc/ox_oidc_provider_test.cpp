// Provider settings: defaults, the "microsoft" preset, each configuration error with its text, the
// printed configuration with the secret masked, and the plug-in's own directives.

#include "oidc_test_support.h"
#include "ox_oidc_conf.h"
#include "ox_oidc_provider.h"

#include <QDir>
#include <log_capture.h>
#include <vexception.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

using OidcTest::Plugin;

namespace {

// The endpoint directives a provider needs without a discovery document.
QStringList endpoints(const QString& name)
{
    // The name ends up in each directive key, so one list serves any provider name; the URLs are
    // https because the provider rules refuse plain http for the endpoints.
    return {
        QStringLiteral("oidc.%1.authorization_endpoint=https://idp.example.com/authorize").arg(name),
        QStringLiteral("oidc.%1.token_endpoint=https://idp.example.com/token").arg(name),
        QStringLiteral("oidc.%1.jwks_uri=https://idp.example.com/jwks").arg(name),
        QStringLiteral("oidc.%1.issuer=https://idp.example.com").arg(name),
    };
}

// Builds a provider named corp that is accepted as it stands. The extra directives go last, and
// the error cases rely on that: a second value for the same key, such as an http token endpoint,
// has to win over the valid one from the shared list.
QStringList corp(const QStringList& more)
{
    return QStringList{"oidc.provider=corp", "oidc.corp.client_id=orrery-app"} + endpoints("corp") + more;
}

} // namespace

// With only a client id and the four endpoints set, every other value asserted here is a fallback,
// so a changed default shows up in this test first.
TEST(OidcProvider, DefaultsOfAMinimalProvider)
{
    Plugin p(corp({}));
    // An asserted parse stops the test here, since the lookup below has nothing to find if the
    // directives were refused.
    ASSERT_TRUE(p.parsed);
    const OIDC::Provider* provider = p.ext.provider("corp");
    ASSERT_NE(provider, nullptr);
    // PKCE is on because no client secret is configured; a secret alone switches it off, as a
    // later test shows.
    EXPECT_TRUE(provider->use_pkce());
    EXPECT_EQ(provider->redirect_uri(), OIDC::Provider::PLACEHOLDER_REDIRECT_URI);
    EXPECT_EQ(provider->scopes(), "openid offline_access profile");
    // The audience falls back to the client id, and further down the display name falls back to
    // the provider's own name.
    EXPECT_EQ(provider->audience(), "orrery-app");
    // Claims are kept as JSON pointers, so the default is printed with its leading slash.
    EXPECT_EQ(provider->username_claim().to_string(), "/preferred_username");
    EXPECT_EQ(provider->roles_claim().to_string(), "/roles");
    // One day in seconds, 24 * 3600, which the printed configuration shows as 1d.
    EXPECT_EQ(provider->discovery_cache_ttl(), 86400);
    EXPECT_EQ(provider->clock_skew(), 120);
    EXPECT_EQ(provider->display_name(), "corp");
    EXPECT_EQ(provider->conf()->issuer(), "https://idp.example.com");
    // Keys count as remote here because jwks_uri is an https URL.
    EXPECT_EQ(provider->conf()->keys_source(), OIDC::Conf::Remote);
    // The file name carries both provider name and client id, which keeps the key caches of two
    // providers apart. The expected path goes through canonicalPath, so symbolic links in the
    // build directory are resolved before the comparison.
    EXPECT_EQ(provider->conf()->cache_file(OIDC::Conf::Keys),
              QDir(qEnvironmentVariable("ORRERY_BUILD_DIR")).canonicalPath() + "/var/cache/oidc_keys_corp_orrery-app.json");
}

// Each case breaks one rule and expects its exact log text. None of these errors throws or fails
// parsing: the provider is dropped and the reason is logged.
TEST(OidcProvider, ConfigurationErrors)
{
    // The line is both the expected log text and the label printed when a case fails.
    struct Case {
        QStringList directives;
        const char* line;
    };
    // Sample values such as your_client_id count as unset, and an explicitly empty value is an
    // error instead of a return to the default. 99999d is refused for its size: 99999 * 86400 is
    // 8639913600 seconds, beyond a 32-bit int. In the last case the sample realm still fails
    // although tenant_id holds a usable value, so tenant_id does not stand in for a realm that is
    // present but unusable.
    const Case cases[] = {
        {{"oidc.provider=corp"}, "orreryd.oidc.corp.client_id must be set"},
        {{"oidc.provider=corp", "oidc.corp.client_id=your_client_id"}, "orreryd.oidc.corp.client_id must be set"},
        {{"oidc.provider=corp", "oidc.corp.client_id="}, "orreryd.oidc.corp.client_id must be set"},
        {corp({"oidc.corp.use_pkce=no"}), "orreryd.oidc.corp.client_secret must be set when PKCE is disabled"},
        {corp({"oidc.corp.config_uri=ftp://idp.example.com/conf"}),
         "Invalid orreryd.oidc.corp.config_uri value 'ftp://idp.example.com/conf'"},
        {corp({"oidc.corp.config_uri=http://127.0.0.1/conf"}),
         "Invalid orreryd.oidc.corp.config_uri value 'http://127.0.0.1/conf'"},
        {corp({"oidc.corp.config_uri="}), "orreryd.oidc.corp.config_uri cannot be empty"},
        {corp({"oidc.corp.redirect_uri="}), "orreryd.oidc.corp.redirect_uri must be set"},
        {corp({"oidc.corp.discovery_cache_ttl=1.5h"}),
         "Invalid value '1.5h' for the directive 'orreryd.oidc.corp.discovery_cache_ttl'"},
        {corp({"oidc.corp.discovery_cache_ttl=99999d"}),
         "Invalid value '99999d' for the directive 'orreryd.oidc.corp.discovery_cache_ttl'"},
        {corp({"oidc.corp.audience="}), "orreryd.oidc.corp.audience must be set"},
        {corp({"oidc.corp.scopes="}), "orreryd.oidc.corp.scopes must be set"},
        {corp({"oidc.corp.clock_skew=-1"}), "Invalid value '-1' for the directive 'orreryd.oidc.corp.clock_skew'"},
        {corp({"oidc.corp.clock_skew=10ms"}), "Invalid value '10ms' for the directive 'orreryd.oidc.corp.clock_skew'"},
        {corp({"oidc.corp.claim.username="}), "orreryd.oidc.corp.claim.username must be set"},
        {corp({"oidc.corp.claim.roles="}), "orreryd.oidc.corp.claim.roles must be set"},
        {corp({"oidc.corp.authorization_endpoint=http://idp.example.com/authorize"}),
         "Invalid value 'http://idp.example.com/authorize' for the directive 'orreryd.oidc.corp.authorization_endpoint'"},
        {corp({"oidc.corp.token_endpoint=file:///tmp/token"}),
         "Invalid value 'file:///tmp/token' for the directive 'orreryd.oidc.corp.token_endpoint'"},
        {corp({"oidc.corp.jwks_uri=http://idp.example.com/jwks"}),
         "Invalid value 'http://idp.example.com/jwks' for the directive orreryd.oidc.corp.jwks_uri"},
        {corp({"oidc.corp.issuer="}), "Invalid value '' for the directive 'orreryd.oidc.corp.issuer'"},
        {{"oidc.provider=corp", "oidc.corp.client_id=x", "oidc.corp.issuer=https://i"},
         "orreryd.oidc.corp.authorization_endpoint must be set when orreryd.oidc.corp.config_uri is not set"},
        {{"oidc.provider=corp", "oidc.corp.client_id=x", "oidc.corp.authorization_endpoint=https://i/a",
          "oidc.corp.token_endpoint=https://i/t", "oidc.corp.jwks_uri=https://i/k"},
         "orreryd.oidc.corp.issuer must be set when orreryd.oidc.corp.config_uri is not set"},
        {{"oidc.provider=microsoft", "oidc.microsoft.client_id=x"},
         "orreryd.oidc.microsoft.realm (or orreryd.oidc.microsoft.tenant_id) must be set"},
        {{"oidc.provider=microsoft", "oidc.microsoft.client_id=x", "oidc.microsoft.realm=your_tenant_id",
          "oidc.microsoft.tenant_id=t1"},
         "orreryd.oidc.microsoft.realm (or orreryd.oidc.microsoft.tenant_id) must be set"},
    };
    for (const Case& c : cases) {
        // The capture has to exist before the plug-in, because the directives are parsed, and the
        // errors logged, while the plug-in is being constructed.
        OrreryTest::LogCapture log;
        Plugin p(c.directives);
        EXPECT_TRUE(p.parsed) << c.line; // a bad provider never fails the plug-in
        // The provider is left out altogether, so callers never see a half-configured entry.
        EXPECT_TRUE(p.ext.providers().isEmpty()) << c.line;
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.line))) << c.line << "\n" << log.lines().join('\n').toStdString();
        // Besides the specific reason there is a general line saying that the provider was not
        // configured.
        EXPECT_TRUE(log.contains(QStringLiteral("Failed to configure OIDC provider"))) << c.line;
    }
}

// Unlike the errors above, these two leave the Plugin constructor as a VException: a boolean that
// cannot be read, and a secret whose reference cannot be resolved.
TEST(OidcProvider, ThrownErrorsFailTheHook)
{
    ::unsetenv("OX_OIDC_UNSET_SECRET");
    // The first text names the directive without the orreryd prefix that the logged errors carry;
    // the whole text is compared, so the difference matters.
    const std::pair<QStringList, const char*> cases[] = {
        {corp({"oidc.corp.use_pkce=maybe"}), "Invalid value 'maybe' for the directive 'oidc.corp.use_pkce'"},
        {corp({"oidc.corp.client_secret=env:OX_OIDC_UNSET_SECRET"}),
         "Environment variable 'OX_OIDC_UNSET_SECRET' is not set or empty"},
    };
    for (const auto& [directives, message] : cases) {
        try {
            Plugin p(directives);
            // Reached only if construction succeeds, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "no exception: " << message;
        } catch (const VException& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// The preset needs only a client id and a tenant: the discovery and redirect URLs are derived,
// which is why no endpoint directive is given.
TEST(OidcProvider, MicrosoftPresetAndPlaceholders)
{
    // Both scopes and audience contain a placeholder, to show that only one of them is expanded.
    Plugin p({"oidc.provider=microsoft", "oidc.microsoft.client_id=app-1", "oidc.microsoft.tenant_id=t-42",
              "oidc.microsoft.scopes=openid {client}", "oidc.microsoft.audience=api://{client}/{tenant}"});
    ASSERT_EQ(p.ext.providers().size(), 1);
    const OIDC::Provider* ms = p.ext.providers().first();
    EXPECT_TRUE(ms->preset());
    // The realm was given through tenant_id, which fills the same setting.
    EXPECT_EQ(ms->realm(), "t-42");
    // The tenant becomes a path segment and the client id the appid parameter, here t-42 and
    // app-1.
    EXPECT_EQ(ms->config_uri()->toString(), QStringLiteral("https://%1/t-42/v2.0/.well-known/openid-configuration?appid=app-1")
                                                .arg(OIDC::Provider::MICROSOFT_HOST));
    EXPECT_EQ(ms->redirect_uri(), QStringLiteral("https://%1/common/oauth2/nativeclient").arg(OIDC::Provider::MICROSOFT_HOST));
    // Scopes are passed on as written, braces included.
    EXPECT_EQ(ms->scopes(), "openid {client}");
    // In the audience {client} becomes app-1 and {tenant} becomes t-42.
    EXPECT_EQ(ms->audience(), "api://app-1/t-42");

    // Only the exact name selects the preset.
    Plugin other({"oidc.provider=Microsoft", "oidc.Microsoft.client_id=app-1", "oidc.Microsoft.config_uri=https://x/y"});
    // The capitalised name is an ordinary provider, so it has to bring its own config_uri; with
    // one, no endpoint directives are required.
    ASSERT_EQ(other.ext.providers().size(), 1);
    EXPECT_FALSE(other.ext.providers().first()->preset());
}

// Covers what a client secret changes: the PKCE default, the effective secret and the way the
// configuration is printed.
TEST(OidcProvider, SecretTurnsPkceOffAndIsPrintedMasked)
{
    // The roles claim is given in dotted form on purpose; it is printed below as
    // /realm_access/roles.
    Plugin secret(corp({"oidc.corp.client_secret=inline-s3cret", "oidc.corp.icon=corp.svg",
                        "oidc.corp.claim.roles=realm_access.roles", "oidc.corp.clock_skew=5m"}));
    const OIDC::Provider* provider = secret.ext.provider("corp");
    ASSERT_NE(provider, nullptr);
    EXPECT_FALSE(provider->use_pkce());
    EXPECT_EQ(provider->effective_secret(), "inline-s3cret");
    // 5m is stored as 5 * 60 = 300 seconds and printed as 5m again.
    EXPECT_EQ(provider->clock_skew(), 300);
    const std::string printed = secret.printed();
    // Checked apart from the full comparison, so a leaked secret gives a failure of its own.
    EXPECT_EQ(printed.find("inline-s3cret"), std::string::npos) << printed;
    // A leading semicolon marks a setting that has no value. Defaults are printed like configured
    // values, for example the cache lifetime of 1d. The text is compared as a whole, so a new
    // directive or a changed order has to be repeated here.
    const std::string expected = "orreryd.oidc.session_timeout=600\n"
                                 "orreryd.oidc.ca_file=''\n"
                                 "orreryd.oidc.provider='corp'\n"
                                 "orreryd.oidc.corp.name='corp'\n"
                                 "orreryd.oidc.corp.icon='corp.svg'\n"
                                 "orreryd.oidc.corp.client_id='orrery-app'\n"
                                 ";orreryd.oidc.corp.realm=\n"
                                 "orreryd.oidc.corp.use_pkce=false\n"
                                 "orreryd.oidc.corp.client_secret='********'\n"
                                 ";orreryd.oidc.corp.config_uri=\n"
                                 "orreryd.oidc.corp.redirect_uri='https://orrery.invalid/callback'\n"
                                 "orreryd.oidc.corp.discovery_cache_ttl=1d\n"
                                 "orreryd.oidc.corp.audience='orrery-app'\n"
                                 "orreryd.oidc.corp.scopes='openid offline_access profile'\n"
                                 ";orreryd.oidc.corp.extra_auth_params=\n"
                                 "orreryd.oidc.corp.clock_skew=5m\n"
                                 "orreryd.oidc.corp.claim.username='/preferred_username'\n"
                                 "orreryd.oidc.corp.claim.roles='/realm_access/roles'\n"
                                 "orreryd.oidc.corp.authorization_endpoint='https://idp.example.com/authorize'\n"
                                 "orreryd.oidc.corp.token_endpoint='https://idp.example.com/token'\n"
                                 "orreryd.oidc.corp.jwks_uri='https://idp.example.com/jwks'\n"
                                 "orreryd.oidc.corp.issuer='https://idp.example.com'\n"
                                 ";orreryd.oidc.corp.roles_map=\n";
    EXPECT_EQ(printed, expected);

    // PKCE kept on beside a secret: the secret is ignored and its line commented; a reference is
    // printed as written.
    ::setenv("OX_OIDC_TEST_SECRET", "from-env", 1);
    OrreryTest::LogCapture log;
    // An explicit yes overrides the rule that a secret turns PKCE off.
    Plugin both(corp({"oidc.corp.client_secret=env:OX_OIDC_TEST_SECRET", "oidc.corp.use_pkce=yes"}));
    const OIDC::Provider* kept = both.ext.provider("corp");
    ASSERT_TRUE(kept);
    if (kept) {
        EXPECT_TRUE(kept->use_pkce());
        // The secret is configured and its variable is set, yet none is in effect while PKCE is
        // on.
        EXPECT_FALSE(kept->effective_secret());
    }
    EXPECT_TRUE(log.contains("Both PKCE and client secret are enabled for OIDC provider corp; ignoring client secret"));
    // The reference itself is not masked, since it names only the variable and not the value
    // from-env.
    EXPECT_NE(both.printed().find(";orreryd.oidc.corp.client_secret='env:OX_OIDC_TEST_SECRET'\n"), std::string::npos);
}

// Each block has its own log capture or application, so messages and state from one plug-in cannot
// satisfy the checks of the next.
TEST(OidcExtension, GlobalDirectives)
{
    {
        OrreryTest::LogCapture log;
        // Declared before the plug-in so that it is destroyed after it.
        OidcTest::FakeApp app;
        Plugin none({});
        EXPECT_TRUE(none.parsed);
        EXPECT_TRUE(log.contains("No OIDC providers configured"));
        // Without a provider only the two global settings are printed, both with their defaults.
        EXPECT_EQ(none.printed(), "orreryd.oidc.session_timeout=600\norreryd.oidc.ca_file=''\n");
        // Having no provider is a valid setup: it is logged, but init still succeeds.
        EXPECT_TRUE(none.init(&app));
    }
    {
        OrreryTest::LogCapture log;
        // The timeout is a plain number without a unit, unlike the provider durations. An error in
        // a global directive fails parsing, whereas a bad provider is merely dropped.
        Plugin bad({"oidc.session_timeout=10m"});
        EXPECT_FALSE(bad.parsed);
        EXPECT_TRUE(log.contains("Invalid value '10m' for the directive 'oidc.session_timeout'"));
    }
    {
        OrreryTest::LogCapture log;
        // The shared list already names corp, so this adds it a second time; the timeout of 0
        // checks that zero is accepted.
        Plugin twice(corp({"oidc.provider=corp", "oidc.session_timeout=0"}));
        EXPECT_TRUE(twice.parsed);
        EXPECT_EQ(twice.ext.providers().size(), 1);
        EXPECT_EQ(twice.ext.args().session_timeout, 0);
        // The repeated name is reported once and ignored, and the first entry stays.
        EXPECT_EQ(log.count("Duplicate OIDC provider 'corp'"), 1);
    }
    {
        QTemporaryDir dir;
        const QString empty = dir.filePath("empty.pem");
        QFile f(empty);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The file exists and has content, so the refusal comes from finding no certificate in it
        // and not from a failed or empty read.
        f.write("no certificate here\n");
        // Closing flushes the text to disk before the plug-in opens the file by its path.
        f.close();
        OrreryTest::LogCapture log;
        Plugin no_ca({QStringLiteral("oidc.ca_file=%1").arg(empty)});
        EXPECT_FALSE(no_ca.parsed);
        EXPECT_TRUE(log.contains(QStringLiteral("No CA certificate in '%1'").arg(empty)));
        // A path that does not exist fails parsing as well.
        Plugin missing({QStringLiteral("oidc.ca_file=%1").arg(dir.filePath("missing.pem"))});
        EXPECT_FALSE(missing.parsed);
    }
    {
        OidcTest::FakeApp app;
        // Has to be set before init, which refuses an application whose version does not suit the
        // plug-in.
        app.version = "19990101";
        // Refused before anything joins the chain.
        Plugin old({});
        EXPECT_FALSE(old.init(&app));
        EXPECT_EQ(old.ext.apiVersion(), "20260313");
        EXPECT_EQ(old.ext.name(), "Orrery OIDC authentication and authorization");
    }
}
