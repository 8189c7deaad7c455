// The login side of the plug-in without a daemon: roles-map files and their mapping to permission
// bits, the claim checks of ID tokens, and the user manager's place in the chain.

#include "oidc_test_idp.h"
#include "oidc_test_support.h"
#include "ox_oidc_provider.h"
#include "ox_oidc_usermanager.h"

#include <log_capture.h>
#include <vexception.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using OidcTest::Plugin;
using OidcTest::shared_key;

namespace {

// Each test writes small files into a temporary directory, starts a plug-in on a fake application
// through plugin(), and drives the provider or the user manager directly. The key file holds the
// public side of "k1", the key that signs the tokens here, so signature checks need no server.
// Expected log lines matter as much as results, because a refused login gives the caller only a
// general message while the detail goes to the log. Where age or expiry counts, the plug-in's own
// clock is read or moved instead of waiting.
class OidcLoginUnit : public ::testing::Test
{
protected:
    // The key file has to be there before plugin() runs, since the provider's options point at it.
    void SetUp() override
    {
        OidcTest::ensure_app();
        write("jwks.json", OidcTest::jwks({&shared_key("k1")}));
    }

    // EXPECT is used because ASSERT needs a function that returns void. The QFile closes on
    // return, so the content is flushed before a provider opens the path.
    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    // A provider with a local key file (no network), and optionally a roles map.
    std::unique_ptr<Plugin> plugin(const QStringList& more = {})
    {
        // The client id and issuer here are the values that claims() puts into "aud" and "iss";
        // change them together. Extra options go at the end of the list.
        auto p = std::make_unique<Plugin>(
            QStringList{"oidc.provider=corp", "oidc.corp.client_id=orrery-app", "oidc.corp.issuer=https://idp.test",
                        "oidc.corp.authorization_endpoint=https://idp.test/a", "oidc.corp.token_endpoint=https://idp.test/t",
                        QStringLiteral("oidc.corp.jwks_uri=%1").arg(QUrl::fromLocalFile(dir.filePath("jwks.json")).toString())} +
            more);
        // init() is expected to succeed even when the options in more make the provider unusable.
        // Such a provider is then absent from the extension, which tests check with
        // provider("corp").
        EXPECT_TRUE(p->init(&app));
        return p;
    }

    // A claim set that passes as it stands: it expires in 600 s and is valid from now. It has no
    // "jti" and no "roles"; tests add those when they need them.
    QJsonObject claims() const
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return {{"iss", "https://idp.test"}, {"aud", "orrery-app"}, {"exp", double(now + 600)}, {"nbf", double(now)},
                {"preferred_username", "alice"}};
    }

    // Fixture members outlive the plug-in that a test holds in a local variable, so the files and
    // the application stay valid while it shuts down.
    QTemporaryDir dir;
    OidcTest::FakeApp app;
};

} // namespace

TEST_F(OidcLoginUnit, RolesMapFiles)
{
    struct Case {
        const char* content;
        const char* line; // empty: the file loads
    };
    const Case cases[] = {
        {"# only comments\n   ; and this\n\n", "OIDC provider roles mapping file"},
        {"^admins$  orrery.conf, orrery.mon.read\n", ""},
        {"^a b$\t orrery.conf\n", ""},
        {"^a$ orrery.conf\n", "Invalid corp OIDC roles map entry at %1:1: no Orrery roles specified"},
        {"^a$\n  orrery.ct\n", ""},
        {"^a$\n# gap\n^b$  orrery.ct\n", "Invalid corp OIDC roles map entry at %1:3: no Orrery roles specified"},
        {"  orrery.ct\n", "Invalid corp OIDC roles map entry at %1:1: continuation without a preceding rule"},
        {"^a$  orrery.fleet.read\n", "Invalid corp OIDC roles map entry at %1:1: role 'orrery.fleet.read' has unknown service name 'fleet'"},
        {"^a$  orrery.conf.delete\n", "Invalid corp OIDC roles map entry at %1:1: role 'orrery.conf.delete' has unknown permission 'delete'"},
        {"^a$  conf.read\n", "Invalid corp OIDC roles map entry at %1:1: role 'conf.read' does not start with 'orrery.' prefix"},
        {"([  orrery.conf\n", "Invalid corp OIDC roles map entry at %1:1: missing ]"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QString path = write(QStringLiteral("roles%1.map").arg(++n), c.content);
        // The capture must exist before plugin(), because the map is read and its errors are
        // logged during init().
        OrreryTest::LogCapture log;
        auto p = plugin({QStringLiteral("oidc.corp.roles_map=%1").arg(path)});
        // Puts the file's path in place of %1, so the expected text covers both the path and the
        // number of the offending line.
        const QString line = QString::fromUtf8(c.line).arg(path);
        // An expected log line usually means that the provider is refused. The file with only
        // comments is the exception: it is reported, yet the provider loads.
        const bool loads = QByteArray(c.line).isEmpty() || line.contains("is empty") || line.contains("mapping file");
        EXPECT_EQ(p->ext.provider("corp") != nullptr, loads) << c.content;
        if (!line.isEmpty()) {
            EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n" << log.lines().join('\n').toStdString();
        }
    }
    OrreryTest::LogCapture log;
    // A map that is configured but cannot be opened refuses the provider, unlike one that merely
    // has no rules.
    auto missing = plugin({QStringLiteral("oidc.corp.roles_map=%1").arg(dir.filePath("none.map"))});
    EXPECT_EQ(missing->ext.provider("corp"), nullptr);
    EXPECT_TRUE(log.contains("Failed to open corp OIDC roles map file"));
}

TEST_F(OidcLoginUnit, RolesMapping)
{
    // The first two rules both fit "admins", to show which one counts. The third has a space in
    // its pattern and its role on a continuation line, and the fourth turns on case-insensitive
    // matching inside the pattern.
    const QString path = write("roles.map", "^admins$  orrery.conf, orrery.mon.read\n"
                                            "admins  orrery.kite\n"
                                            "ops team\n    orrery.jq.write\n"
                                            "(?i)shout.*  orrery.ct.read\n");
    auto p = plugin({QStringLiteral("oidc.corp.roles_map=%1").arg(path)});
    const OIDC::Provider* provider = p->ext.provider("corp");
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->roles().rule_count(), 4);
    using Bits = QMap<quint32, quint32>;
    // Keys are service ids and values are permission bits: 4 is read, 2 is write, and 7 is what a
    // role without a permission gives. "admins" gets only the first rule's roles, so the second
    // adds nothing. Patterns must match the whole value, so "admins2" gets nothing. A claim that
    // is itself an Orrery role works without a rule and in any letter case, and unknown ones are
    // ignored. Entries that are not strings are skipped, and bits for one service are combined:
    // write 2 from "ops team" and read 4 make 6.
    const std::pair<QJsonArray, Bits> cases[] = {
        {{"admins"}, {{1, 7}, {4, 4}}},
        {{"Admins"}, {}},
        {{"admins2"}, {}},
        {{"ops team"}, {{5, 2}}},
        {{"SHOUTING"}, {{3, 4}}},
        {{"orrery.fleet.read"}, {{6, 4}}},
        {{"ORRERY.CT.READ"}, {{3, 4}}},
        {{"orrery.conf."}, {{1, 7}}},
        {{"orrery.conf.delete"}, {}},
        {{"orrery.nosuch"}, {}},
        {{"orrery.conf.read", "orrery.conf.write"}, {{1, 6}}},
        {{5, QJsonObject{}, "ops team", "orrery.jq.read"}, {{5, 6}}},
    };
    for (const auto& [roles, bits] : cases) {
        VornPHPX::Auth::User user;
        // Starts from a fresh user each time, so bits from one case cannot leak into the next.
        provider->roles().apply_claims(user, roles);
        EXPECT_EQ(user->permissions, bits) << QJsonDocument(roles).toJson(QJsonDocument::Compact).toStdString();
    }
}

TEST_F(OidcLoginUnit, ClaimChecks)
{
    auto p = plugin();
    const OIDC::Provider* provider = p->ext.provider("corp");
    ASSERT_TRUE(provider);
    // The edge cases for "exp" and "nbf" are computed from the plug-in's clock, the one tokens are
    // judged by.
    const qint64 now = p->clock.toSecsSinceEpoch();
    // Returns the valid claims with one changed, so that a refusal can only come from that claim.
    // An undefined value removes the claim.
    auto with = [&](const char* name, const QJsonValue& value) {
        QJsonObject c = claims();
        if (value.isUndefined())
            c.remove(name);
        else
            c[name] = value;
        return c;
    };
    struct Case {
        const char* what;
        QJsonObject claims;
        QJsonObject header;
        const char* line;   // empty: accepted
        bool counted = false; // a kind told before: counted, and told in the count line
    };
    const QJsonValue gone(QJsonValue::Undefined);
    // A client's text is quoted short and escaped.
    {
        OrreryTest::LogCapture log;
        // This is also the first authorized party warning of this provider, which is why "azp
        // other" in the table below is only counted.
        EXPECT_THROW(provider->verify_token(
                         OidcTest::mint(shared_key("k1"), with("azp", "\n" + QString(600, QLatin1Char('a'))))),
                     VException);
        EXPECT_TRUE(log.contains(QStringLiteral("got '\\naaaa"))) << log.lines().join('\n').toStdString();
        // The size is that of the whole value before shortening: one newline plus 600 letters make
        // 601.
        EXPECT_TRUE(log.contains(QStringLiteral("\u2026' (601 bytes)"))) << log.lines().join('\n').toStdString();
    }
    // The order matters: the first failure of a kind is logged and later ones are only counted, so
    // moving a row changes which one needs the counted flag. The time rows bracket the allowed
    // clock skew: 121 s off is refused in both directions, while 100 s past "exp" and 119 s before
    // "nbf" pass. A missing "nbf" is accepted, but a missing "exp" is not, nor is one given as
    // text.
    const Case cases[] = {
        {"valid", claims(), {}, ""},
        {"typ lower case", claims(), {{"typ", "jwt"}}, "expected 'typ' claim to be 'JWT'"},
        {"typ missing", claims(), {{"typ", QJsonValue::Null}}, ""},
        {"alg missing", claims(), {{"alg", QJsonValue::Null}}, "expected 'alg' claim"},
        {"alg HS256", claims(), {{"alg", "HS256"}}, "expected 'alg' claim to be 'RS256'"},
        {"kid missing", claims(), {{"kid", QJsonValue::Null}}, "expected 'kid' claim"},
        {"iss", with("iss", "https://other"), {}, "issuer claim: expected 'https://idp.test', got 'https://other'"},
        {"iss missing", with("iss", gone), {}, "issuer claim", true},
        {"aud string", with("aud", "x"), {}, "audience claim: expected 'orrery-app', got 'x'"},
        {"aud array", with("aud", QJsonArray{"x", "y"}), {}, "audience claim", true},
        {"aud in array", with("aud", QJsonArray{"x", "orrery-app"}), {}, ""},
        {"aud number", with("aud", 5), {}, "audience claim", true},
        {"exp past beyond skew", with("exp", double(now - 121)), {}, "time claim"},
        {"exp past within skew", with("exp", double(now - 100)), {}, ""},
        {"exp missing", with("exp", gone), {}, "time claim", true},
        {"exp text", with("exp", QString::number(now + 600)), {}, "time claim", true},
        {"nbf future beyond skew", with("nbf", double(now + 121)), {}, "time claim", true},
        {"nbf future within skew", with("nbf", double(now + 119)), {}, ""},
        {"nbf missing", with("nbf", gone), {}, ""},
        {"azp other", with("azp", "other-app"), {}, "authorized party claim", true},
        {"azp ours", with("azp", "orrery-app"), {}, ""},
    };
    for (const Case& c : cases) {
        OrreryTest::LogCapture log;
        const QByteArray token = OidcTest::mint(shared_key("k1"), c.claims, c.header);
        try {
            provider->verify_token(token);
            // Reached only when the token was accepted, so the case must expect no log line.
            EXPECT_STREQ(c.line, "") << c.what;
        } catch (const VException& e) {
            // The caller gets the same text whichever check failed; the reason is in the log
            // alone.
            EXPECT_STREQ(e.what(), "Invalid OIDC token") << c.what;
            EXPECT_TRUE(*c.line) << c.what;
            // Works both ways: a first failure must be in the log, and a counted one must not be
            // there yet.
            EXPECT_EQ(log.contains(QString::fromUtf8(c.line)), !c.counted) << c.what << "\n"
                                                                          << log.lines().join('\n').toStdString();
        }
    }
    try {
        provider->verify_token("not-a-token");
        ADD_FAILURE();
    } catch (const VException& e) {
        EXPECT_STREQ(e.what(), "Invalid OIDC token");
    }
    // The others of each kind are told with their count, at the latest when the provider goes.
    OrreryTest::LogCapture log;
    // Destroying the plug-in makes the provider report its outstanding counts. They match the
    // counted rows above: one issuer, two audience, three time and one authorized party.
    p.reset();
    for (const char* counted : {"Invalid corp OIDC token issuer claim: 1 more since the last warning",
                                "Invalid corp OIDC token audience claim: 2 more since the last warning",
                                "Invalid corp OIDC token time claim: 3 more since the last warning",
                                "Invalid corp OIDC token authorized party claim: 1 more since the last warning"})
        EXPECT_TRUE(log.contains(counted)) << counted << "\n" << log.lines().join('\n').toStdString();
}

TEST_F(OidcLoginUnit, UserManagerChain)
{
    auto p = plugin();
    OIDC::UserManager* users = p->ext.user_manager();
    // After init() the application hands out the plug-in's manager, with the one it replaced kept
    // as predecessor.
    ASSERT_EQ(app.getInterface("IUserManager"), users);
    EXPECT_EQ(users->predecessor(), &app.local);
    QSignalSpy ok(users, &VornPHPX::IUserManager::authOk);
    QSignalSpy failed(users, &VornPHPX::IUserManager::authFailed);

    // A password login goes to the link below; its answer comes up through this one.
    VornPHPX::Session sid(new VornPHPX::SessionData);
    VornPHPX::Auth::Request password(new VornPHPX::Auth::RequestData);
    password->user = "admin";
    password->token = "pw";
    users->authenticateAsync(sid, password);
    // The answer has already arrived when the call returns, so no event loop is run. Argument 1 of
    // either signal carries the user or the failure.
    ASSERT_EQ(ok.size(), 1);
    EXPECT_EQ(ok.first().at(1).value<VornPHPX::Auth::User>()->kind, VornPHPX::Auth::UserData::Local);

    auto id_request = [](const std::optional<QString>& provider, const QByteArray& token) {
        VornPHPX::Auth::Request r(new VornPHPX::Auth::RequestData);
        r->kind = VornPHPX::Auth::RequestData::IdToken;
        r->provider = provider;
        r->token = QString::fromLatin1(token);
        return r;
    };
    QJsonObject c = claims();
    c["roles"] = QJsonArray{"orrery.conf.read"};
    const QByteArray good = OidcTest::mint(shared_key("k1"), c);
    // Signed with the right key but naming a key id that the key file does not have, so the lookup
    // fails rather than the signature arithmetic.
    const QByteArray unknown_key = OidcTest::mint(shared_key("k1"), c, {{"kid", "rotated"}});
    // Success is mapped to -1, because 0 is a real failure reason.
    auto failure_of = [](const VornPHPX::IUserManager::AuthResult& r) {
        const auto* f = std::get_if<VornPHPX::Auth::Failure>(&r);
        return f ? std::pair<int, QString>(f->reason, f->message) : std::pair<int, QString>(-1, QString());
    };
    // std::get throws if the result is a failure, which ends the test here instead of letting
    // later checks use an empty user. This login also uses up the token, which the repeat checks
    // further down depend on.
    const auto user = std::get<VornPHPX::Auth::User>(users->authenticate(id_request("corp", good)));
    EXPECT_EQ(user->kind, VornPHPX::Auth::UserData::Oidc);
    EXPECT_EQ(user->name, "alice");
    EXPECT_EQ(user->provider, "corp");
    // A request without a provider is malformed and has reason 1. An unknown provider or a bad
    // token is a failed login with reason 0.
    EXPECT_EQ(failure_of(users->authenticate(id_request(std::nullopt, good))), std::pair(1, QString("Invalid request")));
    EXPECT_EQ(failure_of(users->authenticate(id_request("nope", good))), std::pair(0, QString("Invalid OIDC provider")));
    EXPECT_EQ(failure_of(users->authenticate(id_request("corp", unknown_key))),
              std::pair(0, QString("Invalid OIDC token signature")));
    // Asynchronously an unknown key needs fresh keys, which a local key file cannot give.
    users->authenticateAsync(sid, id_request("corp", unknown_key));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.last().at(1).value<VornPHPX::Auth::Failure>().message, "Failed to verify OIDC token signature");
    // A token logs in once, on either path.
    EXPECT_EQ(failure_of(users->authenticate(id_request("corp", good))), std::pair(0, QString("Invalid OIDC token")));
    users->authenticateAsync(sid, id_request("corp", good));
    ASSERT_EQ(failed.size(), 2);
    EXPECT_EQ(failed.last().at(1).value<VornPHPX::Auth::Failure>().message, "Invalid OIDC token");
    // Changing "jti" makes a different token from otherwise equal claims, so it is not taken for a
    // repeat.
    c["jti"] = "second";
    users->authenticateAsync(sid, id_request("corp", OidcTest::mint(shared_key("k1"), c)));
    ASSERT_EQ(ok.size(), 2);

    // Permissions of an OpenID Connect user come from the user value; others ask below.
    VornPHPX::Session oidc(new VornPHPX::SessionData);
    // The role "orrery.conf.read" gave this user bit 4 on service 1 and nothing else, so writing
    // there and reading service 4 are both refused.
    oidc->user = user;
    EXPECT_TRUE(users->authorize(oidc, 1, VornPHPX::IUserManager::Read));
    EXPECT_FALSE(users->authorize(oidc, 1, VornPHPX::IUserManager::Write));
    EXPECT_FALSE(users->authorize(oidc, 4, VornPHPX::IUserManager::Read));
    EXPECT_EQ(users->userPermissions(user, 1), 4u);
    EXPECT_EQ(users->userPermissions(user, 4), 0u);
    VornPHPX::Session local(new VornPHPX::SessionData);
    local->user = ok.first().at(1).value<VornPHPX::Auth::User>();
    // The answer is tried both ways to show that it really comes from the link below and is not a
    // fixed value of this manager.
    app.local.local_answer = false;
    EXPECT_FALSE(users->authorize(local, 1, VornPHPX::IUserManager::Read));
    app.local.local_answer = true;
    EXPECT_TRUE(users->authorize(local, 1, VornPHPX::IUserManager::Read));
    EXPECT_EQ(users->findServiceId("fleet"), 6u);

    // Finalized, the link below is back in its place.
    p.reset();
    EXPECT_EQ(app.getInterface("IUserManager"), &app.local);
}

TEST_F(OidcLoginUnit, PendingAuthorizationsExpireAfterTheSessionTimeout)
{
    auto p = plugin();
    OIDC::Provider* provider = p->ext.provider("corp");
    ASSERT_TRUE(provider);
    VornPHPX::Session a(new VornPHPX::SessionData);
    a->sid = "session-a";
    VornPHPX::Session b(new VornPHPX::SessionData);
    b->sid = "session-b";
    // Copies the state out, because add_pending returns a reference to a record that the next call
    // for the same session replaces.
    const QByteArray first = provider->add_pending(a, "https://cb").state;
    const OIDC::PendingAuthorization& again = provider->add_pending(a, "https://cb");
    EXPECT_NE(again.state, first); // a new authorization replaces the session's earlier one
    // A SHA-256 digest has 32 bytes, which take 43 characters in base64url without padding.
    EXPECT_EQ(again.code_challenge.size(), 43);
    // Makes b's record 10 s younger than a's, so that a later sweep can tell them apart.
    p->clock = p->clock.addSecs(10);
    provider->add_pending(b, "https://cb");
    // Three calls leave two records, one for each session.
    EXPECT_EQ(provider->pending_count(), 2);
    p->clock = p->clock.addSecs(590); // a's record is exactly 600 s old: it stays
    p->ext.sweep();
    EXPECT_EQ(provider->pending_count(), 2);
    // Now a's record is 601 s old and goes, while b's is 591 s old and stays; a record is dropped
    // only once it is older than 600 s.
    p->clock = p->clock.addSecs(1);
    p->ext.sweep();
    EXPECT_EQ(provider->pending_count(), 1);
}
