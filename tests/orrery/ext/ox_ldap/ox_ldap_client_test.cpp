// The client wrappers against the test directory and fake ones: binds, searches, lifetimes,
// time-outs and TLS.

#include "ldap_test_support.h"

#include <ox_ldap_client.h>

#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <ldap.h>

using namespace LdapTest;
using VLdap::Connection;
using VLdap::RuntimeError;

namespace {

// The code of the RuntimeError that `f` throws; 1000 when it throws none.
template <typename F> int error_code(F&& f, std::string* text = nullptr)
{
    try {
        f();
    } catch (const RuntimeError& e) {
        if (text)
            *text = e.what();
        return e.code();
    }
    return 1000;
}

// The CA file that the library trusts for connections made from now on.
void trust(const QString& ca_file)
{
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca_file.toUtf8().constData()), LDAP_OPT_SUCCESS);
}

class LdapClient : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!dir.available())
            GTEST_SKIP() << NO_DIRECTORY;
        trust(dir.ca_file);
    }

    Connection serviceConnection(const QString& url)
    {
        Connection c(url);
        c.bind(dir.service_dn, dir.service_password);
        return c;
    }

    Directory dir = Directory::fromEnvironment();
};

TEST_F(LdapClient, BindsWithTheRightPasswordAndRefusesAWrongOne)
{
    for (const QString& url : {dir.url, dir.ldaps, dir.ldapi}) {
        SCOPED_TRACE(url.toStdString());
        Connection c(url);
        EXPECT_NO_THROW(c.bind(dir.person("uid=alice"), "alice-pw"));
        std::string text;
        EXPECT_EQ(error_code([&] { c.bind(dir.person("uid=alice"), "wrong"); }, &text), LDAP_INVALID_CREDENTIALS);
        EXPECT_EQ(text, "Invalid credentials");
        // A refusal is an answer.
        EXPECT_EQ(c.unanswered_ms(), 0);
        // A second bind on the same connection takes the new identity.
        EXPECT_NO_THROW(c.bind(dir.person("uid=bob"), "bob-pw"));
    }
}

TEST_F(LdapClient, EmptyDnOrPasswordIsRefusedBeforeAnythingIsSent)
{
    // This directory takes both as anonymous or unauthenticated binds and answers success.
    for (const char* dn : {"", "uid=alice,ou=people,dc=orrery,dc=test"}) {
        LDAP* ld = nullptr;
        ASSERT_EQ(ldap_initialize(&ld, dir.ldapi.toUtf8().constData()), LDAP_SUCCESS);
        const int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        berval empty{0, nullptr};
        EXPECT_EQ(ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, nullptr), LDAP_SUCCESS) << dn;
        ldap_destroy(ld);
    }

    StartTlsRefuser recorder;
    for (const auto& [dn, password] : std::initializer_list<std::pair<QString, QString>>{
             {QString(), QStringLiteral("alice-pw")}, {dir.person("uid=alice"), QString()}, {QString(), QString()}}) {
        for (const QString& url : {dir.url, recorder.url()}) {
            Connection c(url);
            std::string text;
            EXPECT_EQ(error_code([&] { c.bind(dn, password); }, &text), 0) << url.toStdString();
            EXPECT_EQ(text, "Invalid credentials");
        }
    }
    EXPECT_EQ(recorder.connections(), 0);
}

TEST_F(LdapClient, SearchesFindEntriesValuesAndNothing)
{
    Connection c = serviceConnection(dir.url);
    VLdap::Message none = c.search(dir.base, "(uid=nobody-here)");
    EXPECT_EQ(none.count(), 0);
    EXPECT_TRUE(none.entries().empty());

    VLdap::Message devs = c.search(dir.base, "(&(objectClass=posixGroup)(cn=devs))");
    ASSERT_EQ(devs.count(), 1);
    const VLdap::Entry entry = devs.entries().front();
    EXPECT_EQ(entry.dn(), dir.group("devs"));
    std::vector<std::string> members;
    for (const auto& v : entry.values("memberUid").values())
        members.emplace_back(v.bytes());
    EXPECT_EQ(members, (std::vector<std::string>{"alice", "carol"}));
    EXPECT_TRUE(entry.values("member").empty());
    EXPECT_EQ(entry.values("member").size(), 0u);

    // A search the server refuses (a bad filter) throws with the library's code.
    EXPECT_EQ(error_code([&] { c.search(dir.base, "(uid=alice"); }), LDAP_FILTER_ERROR);
}

TEST_F(LdapClient, MessageAndValuesOutliveTheirConnectionHandle)
{
    std::optional<VLdap::Message> message;
    {
        Connection c = serviceConnection(dir.url);
        message = c.search(dir.base, "(uid=alice)");
    }
    std::optional<VLdap::Ber::ValueRef> cn;
    {
        const std::vector<VLdap::Entry> entries = message->entries();
        ASSERT_EQ(entries.size(), 1u);
        message.reset();
        EXPECT_EQ(entries.front().dn(), dir.person("uid=alice"));
        cn = entries.front().values("cn").values().at(0);
    }
    EXPECT_EQ(cn->bytes(), "Alice Example");
}

TEST_F(LdapClient, ASilentDirectoryFailsWithinTheTimeOut)
{
    SilentListener silent;
    for (const char* scheme : {"ldap", "ldaps"}) {
        SCOPED_TRACE(scheme);
        QElapsedTimer clock;
        clock.start();
        Connection c(silent.url(scheme));
        const int code = error_code([&] { c.bind(dir.person("uid=alice"), "alice-pw"); });
        EXPECT_TRUE(code == LDAP_TIMEOUT || code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR) << code;
        // The call waited its limit out without an answer: at least the shortest of the limits.
        EXPECT_GE(c.unanswered_ms(), 1000 * Connection::SEARCH_TIME_LIMIT_SECONDS);
        // Far below the session manager's 60 s authentication limit.
        EXPECT_LT(clock.elapsed(), 1000 * (Connection::SECURE_DEADLINE_SECONDS + 5));
    }
}

TEST_F(LdapClient, TlsNeedsACertificateFromATrustedAuthority)
{
    trust(dir.other_ca_file);
    for (const QString& url : {dir.url, dir.ldaps}) {
        Connection c(url);
        EXPECT_NE(error_code([&] { c.bind(dir.person("uid=alice"), "alice-pw"); }), 1000) << url.toStdString();
    }
    // The local socket needs no certificate.
    EXPECT_NO_THROW(Connection(dir.ldapi).bind(dir.person("uid=alice"), "alice-pw"));
}

TEST_F(LdapClient, APasswordNeverTravelsInTheClear)
{
    StartTlsRefuser refuser;
    Connection c(refuser.url());
    EXPECT_EQ(error_code([&] { c.bind(dir.person("uid=alice"), "alice-pw"); }), LDAP_UNAVAILABLE);
    EXPECT_EQ(error_code([&] { c.search(dir.base, "(uid=alice)"); }), LDAP_UNAVAILABLE);
    // The StartTLS request went out, the bind did not.
    EXPECT_TRUE(refuser.received().contains("1.3.6.1.4.1.1466.20037"));
    EXPECT_FALSE(refuser.received().contains("alice-pw"));
    EXPECT_FALSE(refuser.received().contains("uid=alice"));
}

TEST(LdapClientOffline, UnusableUrlThrowsWithTheLibraryCode)
{
    std::string text;
    EXPECT_NE(error_code([] { Connection c(QStringLiteral("http://127.0.0.1/")); }, &text), 0);
    EXPECT_FALSE(text.empty());
}

} // namespace
