// Discovery documents and key sets against the HTTPS test identity provider: downloads, cache
// files, expiry and retries on a hand-driven clock, hostile documents, and keys in force that a
// rejected set leaves alone.

#include "oidc_test_idp.h"
#include "oidc_test_support.h"
#include "ox_oidc_conf.h"
#include "ox_oidc_jwt.h"
#include "ox_oidc_provider.h"

#include <log_capture.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <climits>
#include <memory>

using OidcTest::Idp;
using OidcTest::Plugin;
using OidcTest::TestKey;
using OidcTest::wait_until;
using OIDC::Conf;

namespace {

const TestKey& key1()
{
    return OidcTest::shared_key(QStringLiteral("k1"));
}

const TestKey& key2()
{
    return OidcTest::shared_key(QStringLiteral("k2"));
}

// Each test gets its own provider, cache folder and registry, so request counts start at zero and
// no cached document carries over from another test.
class OidcConf : public ::testing::Test
{
protected:
    void SetUp() override
    {
        OidcTest::ensure_app();
        // Must come before the routes are set, because without a certificate there is no server to
        // set them on.
        ASSERT_TRUE(idp.ok());
        idp.serve_discovery();
        idp.serve_keys({&key1()});
    }

    // The order matters: CertificatesOfOtherCasAreRefused removes oidc.ca_file by its index 1.
    // Extra directives go to the end.
    QStringList directives(const QStringList& more = {}) const
    {
        return QStringList{QStringLiteral("cache_dir=%1").arg(cache.path()), QStringLiteral("oidc.ca_file=%1").arg(idp.ca_file()),
                           "oidc.provider=corp", "oidc.corp.client_id=orrery-app",
                           QStringLiteral("oidc.corp.config_uri=%1").arg(idp.discovery_url())} +
               more;
    }

    // A plug-in whose provider has initialised and holds keys.
    std::unique_ptr<Plugin> started(const QStringList& more = {})
    {
        // The checks here are EXPECT because the ASSERT macros return without a value and do not
        // compile in a function that returns one. After a failure the caller still gets the
        // plug-in.
        auto p = std::make_unique<Plugin>(directives(more));
        EXPECT_TRUE(p->parsed);
        EXPECT_TRUE(p->init(&app));
        Conf* c = conf(*p);
        EXPECT_TRUE(c && wait_until([c] { return c->initialized(); }));
        return p;
    }

    // Null when the provider was not configured or has been dropped, so callers can test for that
    // instead of crashing.
    static Conf* conf(const Plugin& p)
    {
        const OIDC::Provider* provider = p.ext.provider("corp");
        return provider ? provider->conf() : nullptr;
    }

    Idp idp;
    QTemporaryDir cache;
    OidcTest::FakeApp app;
};

} // namespace

TEST_F(OidcConf, DownloadsCachesAndRestartsFromTheCache)
{
    auto p = started();
    Conf* c = conf(*p);
    EXPECT_EQ(c->issuer(), idp.issuer());
    EXPECT_EQ(c->token_endpoint().toString(), idp.url("/token"));
    EXPECT_NE(c->find_key("k1"), nullptr);
    // The keys may be in force before their file is on disk, hence the wait.
    ASSERT_TRUE(wait_until([&] { return QFile::exists(c->cache_file(Conf::Keys)); }));
    for (const Conf::Document d : {Conf::Discovery, Conf::Keys}) {
        QFile file(c->cache_file(d));
        // This is mode 0600 as Qt reports it: the User flags repeat the rights of the current
        // user, who owns the file. Any group or other right makes the comparison fail.
        EXPECT_EQ(QFileInfo(file).permissions(),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QJsonObject saved = QJsonDocument::fromJson(file.readAll()).object();
        EXPECT_TRUE(QDateTime::fromString(saved.value("orrery_timestamp").toString(), Qt::ISODate).isValid());
        // Only the discovery document has this member, so the check also shows that the two files
        // were not mixed up.
        EXPECT_EQ(saved.contains("response_types_supported"), d == Conf::Discovery);
    }
    const qsizetype requests = idp.server().requests().size();
    // The lifetime here is a day, 86400 seconds; the bound leaves 400 seconds of slack for a slow
    // run.
    EXPECT_EQ(requests, 2);
    // Within the lifetime the timer waits for the expiry.
    EXPECT_GT(c->invalidation_timer()->remainingTime(), 86000 * 1000);

    // A second run within the lifetime takes both documents from the cache.
    auto again = std::make_unique<Plugin>(directives());
    ASSERT_TRUE(again->init(&app));
    // There is no wait here: with valid cache files the provider has to be ready when init
    // returns.
    EXPECT_TRUE(conf(*again)->initialized());
    EXPECT_NE(conf(*again)->find_key("k1"), nullptr);
    EXPECT_EQ(idp.server().requests().size(), requests);

    // One whose clock is past the lifetime downloads them again.
    auto later = std::make_unique<Plugin>(directives());
    // The clock has to move before init, where the age of the cache files is judged. One second
    // past the day is enough to make both stale.
    later->clock = later->clock.addSecs(86401);
    ASSERT_TRUE(later->init(&app));
    EXPECT_TRUE(idp.server().wait_for_requests(int(requests) + 2));
}

TEST_F(OidcConf, RetriesFollowTheLadderOnOneTimer)
{
    idp.serve("/.well-known/openid-configuration", 500, "{}");
    Plugin p(directives());
    Conf* c = conf(p);
    // The spy is attached before init so that the first failure is counted too.
    QSignalSpy failed(c, &Conf::conf_load_failed);
    ASSERT_TRUE(p.init(&app)); // the download is under way: the provider stays
    // The steps are 1 second, 10 seconds, 1 minute, 10 minutes and 1 hour. The sixth value repeats
    // the hour to show that the delay stops growing there.
    const int expected_delays[] = {1000, 10000, 60000, 600000, 3600000, 3600000};
    for (int attempt = 0; attempt < 6; ++attempt) {
        ASSERT_TRUE(wait_until([&] { return failed.size() == attempt + 1; })) << attempt;
        // The signal carries the number of earlier failures, so the first one reports 0.
        EXPECT_EQ(failed.last().at(0).toInt(), attempt);
        EXPECT_TRUE(c->invalidation_timer()->isActive());
        EXPECT_EQ(c->invalidation_timer()->interval(), expected_delays[attempt]);
        // Calling expire() by hand skips the hours the ladder would take. A timer left running
        // could start a try of its own, after one second on the first step, and upset the count.
        c->invalidation_timer()->stop(); // as if it had fired
        c->expire();
    }
    // The provider answers at last: the next try succeeds and resets the counter.
    ASSERT_TRUE(wait_until([&] { return failed.size() == 7; }));
    // The last pass of the loop started a seventh try. It has to fail against the old route before
    // the good document goes up, or the number of failures would depend on timing.
    idp.serve_discovery();
    c->invalidation_timer()->stop();
    c->expire();
    ASSERT_TRUE(wait_until([&] { return c->initialized(); }));
    EXPECT_EQ(c->retries(Conf::Discovery), 0);
    // Being initialised must imply having keys; this fails if the provider reports ready after
    // discovery alone.
    EXPECT_FALSE(c->initialized() && c->find_key("k1") == nullptr);
}

TEST_F(OidcConf, HostileDocumentsAreRefused)
{
    struct Case {
        QJsonObject overrides;
        const char* line;
    };
    // Each case replaces one member of an otherwise valid document. The number 5 is no string and
    // is logged as an empty value.
    const Case cases[] = {
        {{{"jwks_uri", "http://127.0.0.1/jwks"}}, "Invalid 'jwks_uri' in corp OIDC configuration: 'http://127.0.0.1/jwks'"},
        {{{"jwks_uri", "file:///etc/passwd"}}, "Invalid 'jwks_uri' in corp OIDC configuration: 'file:///etc/passwd'"},
        {{{"token_endpoint", "http://127.0.0.1/token"}}, "Invalid 'token_endpoint' in corp OIDC configuration"},
        {{{"authorization_endpoint", 5}}, "Invalid 'authorization_endpoint' in corp OIDC configuration: ''"},
    };
    for (const Case& c : cases) {
        idp.serve_discovery(c.overrides);
        // A fresh capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        OrreryTest::LogCapture log;
        Plugin p(directives());
        QSignalSpy failed(conf(p), &Conf::conf_load_failed);
        ASSERT_TRUE(p.init(&app));
        ASSERT_TRUE(wait_until([&] { return failed.size() == 1; })) << c.line;
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.line))) << c.line;
        EXPECT_FALSE(conf(p)->initialized());
        // The key set is being served, so an empty list shows that a refused discovery document
        // stops the sequence before any key download.
        EXPECT_TRUE(idp.server().requests("/jwks").isEmpty());
    }
    idp.serve_discovery({{"issuer", "https://other"}});
    // Well-formed JSON sent with status 200, but an array instead of an object, so the refusal
    // comes from the content and not from the transfer.
    idp.serve("/.well-known/openid-configuration", 200, "[1, 2]");
    OrreryTest::LogCapture log;
    Plugin p(directives());
    QSignalSpy failed(conf(p), &Conf::conf_load_failed);
    ASSERT_TRUE(p.init(&app));
    ASSERT_TRUE(wait_until([&] { return failed.size() == 1; }));
    EXPECT_TRUE(log.contains("Invalid JSON response for corp OIDC configuration"));
}

TEST_F(OidcConf, CertificatesOfOtherCasAreRefused)
{
    // Without oidc.ca_file the test CA is unknown.
    OrreryTest::LogCapture log;
    QStringList plain = directives();
    // Index 1 is the oidc.ca_file entry of directives(). The documents served stay valid, so the
    // missing CA is the only reason left for a failure.
    plain.removeAt(1);
    Plugin p(plain);
    QSignalSpy failed(conf(p), &Conf::conf_load_failed);
    ASSERT_TRUE(p.init(&app));
    ASSERT_TRUE(wait_until([&] { return failed.size() == 1; }));
    EXPECT_TRUE(log.contains("Failed to download corp OIDC configuration"));
    EXPECT_FALSE(conf(p)->initialized());
}

TEST_F(OidcConf, KeySetRulesAndKeysInForce)
{
    auto p = started();
    Conf* c = conf(*p);
    // The variants come from key2, so one that slips through shows up as an extra key. This one
    // and enc keep the kid k2, which the later lookups expect to be absent.
    QJsonObject rs384 = key2().jwk();
    rs384["alg"] = "RS384";
    QJsonObject enc = key2().jwk();
    enc["use"] = "enc";
    QJsonObject bad_n = key2().jwk();
    bad_n["kid"] = "bad";
    // The plus sign belongs to plain base64 and not to the URL alphabet, which makes the modulus
    // unreadable.
    bad_n["n"] = "a+b";
    QJsonObject foreign = key2().jwk();
    foreign["kid"] = "foreign";
    foreign["issuer"] = "https://someone-else";
    // Carries the kid of key1 with the modulus of key2, so a token signed by key1 stops verifying
    // if this entry wins.
    QJsonObject dup = key2().jwk();
    dup["kid"] = "k1";

    OrreryTest::LogCapture log;
    ASSERT_TRUE(c->parse_keys({{"keys", QJsonArray{key1().jwk(), rs384, enc, bad_n, foreign, dup}}}));
    // Of six entries only key1 counts. Unusable entries are skipped one by one and do not spoil
    // the set.
    EXPECT_EQ(c->key_count(), 1);
    EXPECT_TRUE(log.contains("Invalid JSON for corp JWKS keys: Invalid 'n' value"));

    // Verifying with the kept k1 proves the first of two equal ids stays.
    const OIDC::JWT::RS256 kept(c->find_key("k1"));
    EXPECT_TRUE(OIDC::JWT::Token::parse(OidcTest::mint(key1(), {{"a", 1}})).verify(kept));

    // Rejected sets leave the keys in force.
    const QJsonObject rejected[] = {
        {{"nokeys", 1}},
        {{"keys", QJsonArray{}}},
        {{"keys", "text"}},
        {{"keys", QJsonArray{key2().jwk(), "a string"}}},
    };
    // The last document starts with a usable key2 before its bad entry. Finding no k2 afterwards
    // shows that a set is taken over as a whole or not at all.
    for (const QJsonObject& document : rejected) {
        EXPECT_FALSE(c->parse_keys(document));
        EXPECT_TRUE(c->initialized());
        EXPECT_NE(c->find_key("k1"), nullptr);
        EXPECT_EQ(c->find_key("k2"), nullptr);
    }
    EXPECT_TRUE(log.contains("Invalid JSON for corp JWKS keys: Missing 'keys' array"));
    EXPECT_TRUE(log.contains("Invalid JSON for corp JWKS keys: Empty 'keys' array"));
    EXPECT_TRUE(log.contains("Invalid JSON for corp JWKS keys: Invalid 'keys' array"));

    // A set whose keys are all skipped is accepted, empty.
    EXPECT_TRUE(c->parse_keys({{"keys", QJsonArray{enc}}}));
    // This differs from an empty array, which is refused above: here the set is accepted and k1 is
    // gone.
    EXPECT_EQ(c->key_count(), 0);
}

TEST_F(OidcConf, InvalidateKeepsKeysAndWaitsAMinute)
{
    auto p = started();
    Conf* c = conf(*p);
    // The new set adds k2, so finding that key is the sign that the download has finished and
    // taken effect.
    idp.serve_keys({&key1(), &key2()});
    const int before = int(idp.server().requests("/jwks").size());
    // True means that a download was started or is already running; false means it is too early
    // for one or none is possible.
    EXPECT_TRUE(c->invalidate());
    EXPECT_TRUE(c->initialized()); // the keys in force stay usable meanwhile
    EXPECT_TRUE(c->invalidate());  // under way: no second download
    ASSERT_TRUE(wait_until([&] { return c->find_key("k2") != nullptr; }));
    EXPECT_EQ(idp.server().requests("/jwks").size(), before + 1);

    // The plug-in's clock has stood still until now, so 59 seconds have passed since the last
    // download. Adding 2 makes 61, just over the minute.
    p->clock = p->clock.addSecs(59);
    EXPECT_FALSE(c->invalidate());
    p->clock = p->clock.addSecs(2);
    EXPECT_TRUE(c->invalidate());
    EXPECT_TRUE(idp.server().wait_for_requests(before + 2, 15000, "/jwks"));
}

TEST_F(OidcConf, ExpiryScheduling)
{
    // A lifetime of 0 does not loop: the next download waits a minute.
    {
        auto p = started({"oidc.corp.discovery_cache_ttl=0"});
        Conf* c = conf(*p);
        ASSERT_TRUE(wait_until([&] { return c->loaded_at(Conf::Keys).has_value(); }));
        // The wait is 60000 ms; the bound allows for a second of real time since the timer was
        // armed.
        EXPECT_GE(c->invalidation_timer()->remainingTime(), 59000);
    }
    // A lifetime beyond the timer's range is scheduled capped.
    {
        auto p = started({"oidc.corp.discovery_cache_ttl=30d"});
        Conf* c = conf(*p);
        ASSERT_TRUE(wait_until([&] { return c->loaded_at(Conf::Keys).has_value(); }));
        // Thirty days are 2592000000 ms, more than the 2147483647 an int can hold, which is about
        // 24.8 days.
        EXPECT_EQ(c->invalidation_timer()->interval(), INT_MAX);
        // When it fires early, nothing is fetched and it is armed again.
        const qsizetype requests = idp.server().requests().size();
        c->invalidation_timer()->stop();
        c->expire();
        EXPECT_TRUE(c->invalidation_timer()->isActive());
        EXPECT_EQ(idp.server().requests().size(), requests);
        // Within a minute of the end both documents are fetched again.
        p->clock = p->clock.addSecs(30 * 86400 - 30);
        // The clock now stands 30 seconds before the end of the lifetime, inside the last minute,
        // so this expiry fetches instead of arming the timer again.
        c->invalidation_timer()->stop();
        c->expire();
        EXPECT_TRUE(idp.server().wait_for_requests(int(requests) + 2));
    }
    EXPECT_EQ(Conf::ms_until_expiry(QDateTime::fromSecsSinceEpoch(1000), QDateTime::fromSecsSinceEpoch(1000), 60), 60000);
    EXPECT_EQ(Conf::ms_until_expiry(QDateTime::fromSecsSinceEpoch(1000), QDateTime::fromSecsSinceEpoch(1050), 60), 10000);
    // The arguments are load time, current time and lifetime in seconds. Here 1000 + 60 - 1061 is
    // -1, which is raised to 0 because a timer cannot take a negative delay.
    EXPECT_EQ(Conf::ms_until_expiry(QDateTime::fromSecsSinceEpoch(1000), QDateTime::fromSecsSinceEpoch(1061), 60), 0);
}

TEST_F(OidcConf, LocalFilesAndStaleCaches)
{
    QTemporaryDir dir;
    const QString keys = dir.filePath("jwks.json");
    QFile f(keys);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(OidcTest::jwks({&key1()}));
    // Closing flushes the key set to disk before the plug-in reads it.
    f.close();
    OrreryTest::LogCapture log;
    Plugin p({"oidc.provider=corp", "oidc.corp.client_id=x", "oidc.corp.authorization_endpoint=https://i/a",
              "oidc.corp.token_endpoint=https://i/t", "oidc.corp.issuer=https://i",
              QStringLiteral("oidc.corp.jwks_uri=%1").arg(QUrl::fromLocalFile(keys).toString())});
    ASSERT_TRUE(p.init(&app));
    Conf* c = conf(p);
    ASSERT_NE(c, nullptr);
    // With every endpoint given by directive and the keys in a local file nothing is downloaded,
    // so the provider is ready without a wait.
    EXPECT_TRUE(c->initialized());
    // A local file has no expiry to wait for, and the refused invalidate() below follows the same
    // rule.
    EXPECT_FALSE(c->invalidation_timer()->isActive());
    EXPECT_FALSE(c->invalidate());
    EXPECT_TRUE(log.contains("Cannot invalidate corp OIDC configuration or keys"));

    // A missing local file drops the provider at init.
    Plugin missing({"oidc.provider=corp", "oidc.corp.client_id=x", "oidc.corp.authorization_endpoint=https://i/a",
                    "oidc.corp.token_endpoint=https://i/t", "oidc.corp.issuer=https://i",
                    QStringLiteral("oidc.corp.jwks_uri=%1").arg(QUrl::fromLocalFile(dir.filePath("none")).toString())});
    // init still succeeds after losing its only provider; the loss shows in the empty list and in
    // the log.
    ASSERT_TRUE(missing.init(&app));
    EXPECT_TRUE(missing.ext.providers().isEmpty());
    EXPECT_TRUE(log.contains("Failed to initialize OIDC provider 'corp'"));

    // A cache file without a readable time is stale.
    auto first = started();
    // The path is fetched while the plug-in still exists, since the configuration is reached
    // through it.
    const QString cached = conf(*first)->cache_file(Conf::Discovery);
    first.reset();
    QFile file(cached);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject saved = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    // Only the time is spoilt and the rest of the document stays valid, so nothing else can cause
    // the new download.
    saved["orrery_timestamp"] = "yesterday";
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(saved).toJson());
    file.close();
    const qsizetype requests = idp.server().requests().size();
    auto again = started();
    EXPECT_TRUE(log.contains("Cached corp OIDC configuration is expired"));
    // Two requests, although the cached key file was not touched: stale discovery brings a new
    // download of the keys as well.
    EXPECT_EQ(idp.server().requests().size(), requests + 2);
}
