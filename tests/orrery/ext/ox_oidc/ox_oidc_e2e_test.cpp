// The real orreryd with the session plug-in, the configuration store, the socket transport and the
// OpenID Connect plug-in against the HTTPS test identity provider.

#include "oidc_test_idp.h"

#include <transport_daemon.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using OidcTest::Idp;
using OidcTest::TestKey;
using TransportTest::Daemon;

namespace {

// Judges the daemon from outside: by its output, its exit code, the cache files in its directory
// and the requests the provider counted. The fixture serves a discovery document and one key; a
// test then changes what is served or which directives are set, starts a daemon and waits for the
// log line that ends the step of interest. Checks that something is absent come after such a wait,
// since before it they would pass without proving anything. Daemons started on the same directory
// share its cache, so a test that needs an empty one takes a directory of its own.
const TestKey& key1()
{
    return OidcTest::shared_key(QStringLiteral("k1"));
}

class OidcDaemon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so no daemon is started against a
        // provider that did not come up.
        ASSERT_TRUE(idp.ok());
        idp.serve_discovery();
        idp.serve_keys({&key1()});
    }

    static QStringList extensions()
    {
        return {"ox_conf", "ox_sess", "ox_oidc", "ox_sock"};
    }

    // The CA file has to stay the first entry: HostileDownloadsAndForeignCertificates drops it
    // with mid(1). Further directives go to the end.
    QStringList provider(const QStringList& more = {}) const
    {
        return QStringList{QStringLiteral("oidc.ca_file=%1").arg(idp.ca_file()), "oidc.provider=corp",
                           "oidc.corp.client_id=orrery-app",
                           QStringLiteral("oidc.corp.config_uri=%1").arg(idp.discovery_url())} +
               more;
    }

    // The file name is built from the provider and client id that provider() sets, so these must
    // change together. For "conf" it is cache/oidc_conf_corp_orrery-app.json.
    QString cache_file(const char* kind) const
    {
        return dir.filePath(QStringLiteral("cache/oidc_%1_corp_orrery-app.json").arg(QLatin1String(kind)));
    }

    // Starts with info lines, which name the cache files.
    void start(Daemon& daemon, const QStringList& directives)
    {
        daemon.writeConfig(extensions(), directives);
        daemon.start({"-v"});
    }

    Idp idp;
    // Tests hold their daemons as locals, which are destroyed before the fixture's members, so
    // directory and provider outlast them.
    QTemporaryDir dir;
};

} // namespace

TEST_F(OidcDaemon, DiscoveryKeysCacheAndRestart)
{
    {
        Daemon daemon(dir.path());
        start(daemon, provider());
        ASSERT_TRUE(daemon.waitOutput("Loaded corp JWKS keys")) << daemon.output().toStdString();
        // The files are inspected right after this scope, and the line about loaded keys does not
        // show that they have been written yet.
        ASSERT_TRUE(daemon.waitOutput("Saved corp JWKS keys to cache file"));
        EXPECT_TRUE(daemon.running());
    }
    // Qt reports the owner's rights a second time as the User flags when the caller owns the file,
    // so mode 0600 gives these four flags. Any group or other bit breaks the equality.
    for (const char* kind : {"conf", "keys"})
        EXPECT_EQ(QFileInfo(cache_file(kind)).permissions(),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    // One request for the discovery document and one for the keys. The count is the baseline for
    // the two restarts below.
    const qsizetype requests = idp.server().requests().size();
    EXPECT_EQ(requests, 2);

    // Within the lifetime: no request.
    {
        Daemon daemon(dir.path());
        start(daemon, provider());
        ASSERT_TRUE(daemon.waitOutput("Loaded cached corp JWKS keys from file")) << daemon.output().toStdString();
        ASSERT_TRUE(daemon.waitReady());
        EXPECT_EQ(idp.server().requests().size(), requests);
    }

    // An expired cache: both documents again.
    QFile file(cache_file("conf"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject saved = QJsonDocument::fromJson(file.readAll()).object();
    // The same QFile is opened again for writing, which fails while it is still open.
    file.close();
    // Only the timestamp of the configuration changes; the keys file keeps its recent one, and yet
    // both documents are expected to be fetched again.
    saved["orrery_timestamp"] = "2001-01-01T00:00:00Z";
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(saved).toJson());
    // Closing flushes the buffered text, which the next daemon must find complete.
    file.close();
    Daemon daemon(dir.path());
    start(daemon, provider());
    ASSERT_TRUE(daemon.waitOutput("Cached corp OIDC configuration is expired")) << daemon.output().toStdString();
    // The count covers the whole test: 2 requests from the first run, none from the second, 2 now,
    // so 4.
    EXPECT_TRUE(idp.server().wait_for_requests(int(requests) + 2));
    EXPECT_TRUE(daemon.waitOutput("Loaded corp JWKS keys"));
}

TEST_F(OidcDaemon, AFailingProviderIsPickedUpOnceItAnswers)
{
    // Replaces the good document from SetUp before the daemon starts, so its first download is
    // sure to fail.
    idp.serve("/.well-known/openid-configuration", 503, "busy");
    Daemon daemon(dir.path());
    start(daemon, provider());
    ASSERT_TRUE(daemon.waitOutput("Failed to download corp OIDC configuration")) << daemon.output().toStdString();
    ASSERT_TRUE(daemon.waitOutput("Retrying in 1s"));
    // Served only once the retry is announced; from here the daemon has to recover by itself,
    // without a restart.
    idp.serve_discovery();
    EXPECT_TRUE(daemon.waitOutput("Loaded corp JWKS keys", 30000)) << daemon.output().toStdString();
}

TEST_F(OidcDaemon, StartRefusals)
{
    // A bad session timeout or a CA file without a certificate stops the start.
    const QString empty_ca = dir.filePath("empty.pem");
    QFile f(empty_ca);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("-- nothing --\n");
    f.close();
    // Each directive stands alone, without a provider, so the refusal can only come from the
    // directive itself.
    const std::pair<QStringList, QString> fatal[] = {
        {{"oidc.session_timeout=10m"}, "Invalid value '10m' for the directive 'oidc.session_timeout'"},
        {{QStringLiteral("oidc.ca_file=%1").arg(empty_ca)}, QStringLiteral("No CA certificate in '%1'").arg(empty_ca)},
    };
    for (const auto& [directives, line] : fatal) {
        Daemon daemon(dir.path());
        start(daemon, directives);
        EXPECT_NE(daemon.waitExit(), 0) << line.toStdString();
        EXPECT_TRUE(daemon.output().contains(line)) << daemon.output().toStdString();
    }

    // Providers that are dropped while the daemon runs on.
    Daemon daemon(dir.path());
    // Both entries are faulty: corp has no client_id, and plain has a config_uri with http instead
    // of https. With both dropped, none is left.
    start(daemon, {QStringLiteral("oidc.ca_file=%1").arg(idp.ca_file()), "oidc.provider=corp",
                   "oidc.provider=plain", "oidc.plain.client_id=orrery-app",
                   QStringLiteral("oidc.plain.config_uri=%1").arg(idp.discovery_url().replace("https:", "http:"))});
    ASSERT_TRUE(daemon.waitReady()) << daemon.output().toStdString();
    EXPECT_TRUE(daemon.output().contains("orreryd.oidc.corp.client_id must be set"));
    EXPECT_TRUE(daemon.output().contains("Failed to configure OIDC provider 'corp'"));
    // The expected text stops before the port, so it does not depend on where the server listens.
    EXPECT_TRUE(daemon.output().contains("Invalid orreryd.oidc.plain.config_uri value 'http://127.0.0.1:"));
    EXPECT_TRUE(daemon.output().contains("No OIDC providers configured"));
    // The entries are refused on their directives alone, before anything is downloaded.
    EXPECT_TRUE(idp.server().requests().isEmpty());
}

TEST_F(OidcDaemon, HostileDownloadsAndForeignCertificates)
{
    struct Case {
        QStringList directives;
        QJsonObject discovery;
        const char* line;
    };
    const Case cases[] = {
        {provider(), {{"jwks_uri", "file:///etc/passwd"}}, "Invalid 'jwks_uri' in corp OIDC configuration: 'file:///etc/passwd'"},
        {provider(), {{"jwks_uri", "http://127.0.0.1:9/jwks"}}, "Invalid 'jwks_uri' in corp OIDC configuration: 'http://127.0.0.1:9/jwks'"},
        // Without the test CA the server's certificate is not trusted.
        {provider().mid(1), {}, "Failed to download corp OIDC configuration"},
        // Past the 1 MiB bound an answer is cut off, whatever else it holds.
        {provider(), {{"padding", QString(2 * 1024 * 1024, QLatin1Char('x'))}}, "Failed to download corp OIDC configuration"},
    };
    for (const Case& c : cases) {
        idp.serve_discovery(c.discovery);
        // A fresh directory for each case, so that no cached document can stand in for the
        // download. It is declared before the daemon and so removed after it.
        QTemporaryDir run;
        Daemon daemon(run.path());
        daemon.writeConfig(extensions(), c.directives);
        daemon.start({"-v"});
        ASSERT_TRUE(daemon.waitOutput(QString::fromUtf8(c.line))) << daemon.output().toStdString();
        EXPECT_TRUE(daemon.running());
        EXPECT_FALSE(daemon.output().contains("Loaded corp JWKS keys"));
        // A refused document must not be saved, because a later start would take it from the cache
        // without asking the provider.
        EXPECT_FALSE(QFileInfo::exists(run.filePath("cache/oidc_conf_corp_orrery-app.json"))) << c.line;
    }
    // The keys were served all along, so a request would show here if any case had got past its
    // discovery document.
    EXPECT_TRUE(idp.server().requests("/jwks").isEmpty());

    // Compressed, a 2 MiB document crosses the network in a few KiB: the bound holds for what it unpacks to.
    httptest::Response packed;
    // qCompress puts a four-byte length before the zlib stream. Without these bytes the rest is
    // what HTTP calls "deflate".
    packed.body =
        qCompress(QJsonDocument(idp.discovery({{"padding", QString(2 * 1024 * 1024, QLatin1Char('x'))}})).toJson()).mid(4);
    packed.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "deflate"}};
    idp.server().route("/.well-known/openid-configuration", packed);
    QTemporaryDir run;
    Daemon daemon(run.path());
    daemon.writeConfig(extensions(), provider());
    daemon.start({"-v"});
    ASSERT_TRUE(daemon.waitOutput("Failed to download corp OIDC configuration")) << daemon.output().toStdString();
    EXPECT_FALSE(daemon.output().contains("Loaded corp JWKS keys"));
    EXPECT_FALSE(QFileInfo::exists(run.filePath("cache/oidc_conf_corp_orrery-app.json")));
}

TEST_F(OidcDaemon, PrintConfiguration)
{
    Daemon daemon(dir.path());
    daemon.writeConfig(extensions(), provider({"oidc.corp.client_secret=inline-s3cret-value"}));
    // With -C the daemon prints its configuration and ends, so the test waits for the exit and not
    // for readiness.
    daemon.start({"-C"});
    EXPECT_EQ(daemon.waitExit(), 0);
    const QString out = daemon.output();
    // One string over three lines also checks their order. The 600 is the default, as no directive
    // here sets the timeout.
    EXPECT_TRUE(out.contains("orreryd.oidc.session_timeout=600\norreryd.oidc.ca_file='" + idp.ca_file() + "'\n"
                             "orreryd.oidc.provider='corp'\n"))
        << out.toStdString();
    // The mask has eight characters for a secret of 19, so it does not give away the length.
    EXPECT_TRUE(out.contains("orreryd.oidc.corp.client_secret='********'\n"));
    EXPECT_TRUE(out.contains("orreryd.oidc.corp.config_uri='" + idp.discovery_url() + "'\n"));
    // A directive without a value is printed behind a semicolon.
    EXPECT_TRUE(out.contains(";orreryd.oidc.corp.issuer=\n"));
    EXPECT_FALSE(out.contains("inline-s3cret-value"));
}
