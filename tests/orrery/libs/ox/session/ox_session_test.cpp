#include <ox_auth.h>
#include <ox_fingerprint.h>
#include <iconfig.h>
#include <jq_status.h>
#include <ox_session.h>

#include <QMetaType>
#include <QVariant>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace VornPHPX;

namespace {

Auth::User makeUser(quint8 kind, std::optional<QString> name, std::optional<quint32> uid)
{
    Auth::User user;
    user->kind = kind;
    user->name = std::move(name);
    user->uid = uid;
    return user;
}

} // namespace

TEST(AuthUser, PrintedForms)
{
    struct Case {
        quint8 kind;
        std::optional<QString> name;
        std::optional<quint32> uid;
        const char* text;
    };
    const Case cases[] = {
        {1, QStringLiteral("admin"), 1u, "local://'admin' (ID: 1)"},
        {1, QStringLiteral("name"), 7u, "local://'name' (ID: 7)"},
        {2, std::nullopt, std::nullopt, "ldap://<undef>"},
        {2, QStringLiteral("jo"), std::nullopt, "ldap://'jo'"},
        {3, QStringLiteral("x@y"), 0u, "oidc://'x@y' (ID: 0)"},
        {1, QStringLiteral("a' (ID: 1) authenticated\nx"), 9u, "local://'a\\' (ID: 1) authenticated\\nx' (ID: 9)"},
        {3, std::nullopt, 4294967295u, "oidc://<undef> (ID: 4294967295)"},
        {0, QStringLiteral("admin"), 1u, "unknown://"},
        {4, QStringLiteral("system"), 0u, "unknown://"},
        {200, std::nullopt, std::nullopt, "unknown://"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(makeUser(c.kind, c.name, c.uid).to_string(), QString::fromUtf8(c.text)) << c.text;
}

TEST(Session, UserAsString)
{
    Session session;
    EXPECT_EQ(session.user_as_string(), "<unknown>");
    EXPECT_EQ(Session(nullptr).user_as_string(), "<unknown>");
    session->user = makeUser(1, QStringLiteral("admin"), 1u);
    EXPECT_EQ(session.user_as_string(), "local://'admin' (ID: 1)");
}

TEST(Session, FreshRecordsAreEmpty)
{
    const Session session;
    ASSERT_FALSE(session.isNull());
    EXPECT_FALSE(session->user.has_value());
    EXPECT_TRUE(session->sid.isEmpty());
    EXPECT_EQ(session->valid_until, 0);
    EXPECT_EQ(session->inactive_since, 0);
    EXPECT_EQ(session->peer_kind, 0);
    EXPECT_EQ(session->peer_port, 0);
    EXPECT_TRUE(session->peer_address.isEmpty());

    const Auth::User user;
    EXPECT_EQ(user->kind, 0);
    EXPECT_FALSE(user->uid || user->name || user->provider || user->pretty_name);
    EXPECT_TRUE(user->permissions.isEmpty());

    const Auth::Request request;
    EXPECT_EQ(request->kind, 0);
    EXPECT_FALSE(request->provider.has_value());

    EXPECT_TRUE(Session(nullptr).isNull());
}

TEST(Session, CopiesShareOneRecord)
{
    Session a;
    a->sid = "abc";
    const Session b = a;
    b->inactive_since = 42; // the manager marks a shared record in place
    EXPECT_EQ(a->inactive_since, 42);
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a->ref.loadRelaxed(), 2);

    Session c;
    c = a;
    EXPECT_EQ(a->ref.loadRelaxed(), 3);
    c = Session();
    EXPECT_EQ(a->ref.loadRelaxed(), 2);
}

TEST(Session, CopiesFromManyThreadsKeepTheCount)
{
    Session session;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([session] {
            for (int i = 0; i < 10000; ++i) {
                Session copy = session;
                (void)copy;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(session->ref.loadRelaxed(), 1);
}

TEST(AuthFailure, ReasonNames)
{
    const char* names[] = {"none",   "invalid-request", "unknown-user", "no-password",   "invalid-credentials",
                           "disabled", "locked",        "throttled",    "internal-error", "unknown"};
    for (quint8 reason = 0; reason < 10; ++reason)
        EXPECT_STREQ(Auth::Failure::reason_name(reason), names[reason]);
    const Auth::Failure failure{255, {}, {}, {}};
    EXPECT_STREQ(failure.reason_name(), "unknown");
}

TEST(MetaTypes, RegisteredUnderFullNames)
{
    for (const char* name :
         {"VornPHPX::Session", "VornPHPX::Auth::Request", "VornPHPX::Auth::User", "VornPHPX::Auth::Failure"})
        EXPECT_TRUE(QMetaType::fromName(name).isValid()) << name;

    // The types the interface signals carry, under the names the signals use.
    for (const char* name : {"VornPHPX::IConfig::ConfID_t", "JQ::Queue::Status", "JQ::Job::Status"})
        EXPECT_TRUE(QMetaType::fromName(name).isValid()) << name;

    // A session wrapped in a variant is still the same record.
    Session session;
    const QVariant v = QVariant::fromValue(session);
    EXPECT_EQ(v.value<Session>().data(), session.data());
}

TEST(Fingerprint, ShortOneWayAndStable)
{
    Session session;
    session->sid = "0123456789abcdef0123456789abcdef";
    const QString fp = session.sid_fingerprint();
    EXPECT_EQ(fp.size(), 8);
    EXPECT_FALSE(QString::fromLatin1(session->sid).contains(fp));
    EXPECT_EQ(fp, fingerprint(session->sid));
    // SHA-256 of "abc" begins ba7816bf.
    EXPECT_EQ(fingerprint("abc"), "ba7816bf");
    EXPECT_NE(fingerprint("abd"), fingerprint("abc"));
}
