// The bound on connections that have not logged in: a share per address, a clock per connection.

#include <ox_login_wait.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <QObject>

#include <gtest/gtest.h>

#include <sstream>

using VornPHPX::LoginWait;

namespace {

LoginWait::Settings settings(int per_address, qint64 timeout_ms)
{
    LoginWait::Settings s;
    s.per_address = per_address;
    s.timeout_ms = timeout_ms;
    return s;
}

TEST(LoginWait, OneAddressHoldsItsShareAndLoginsFreePlaces)
{
    LoginWait wait(settings(2, 60000));
    QObject a, b, c, other, v6a, v6b, v6c;
    const QHostAddress peer(QStringLiteral("192.0.2.7"));
    EXPECT_FALSE(wait.admit(&a, peer));
    // The same address mapped into IPv6 is the same address.
    EXPECT_FALSE(wait.admit(&b, QHostAddress(QStringLiteral("::ffff:192.0.2.7"))));
    const auto refused = wait.admit(&c, peer);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->warn);
    EXPECT_EQ(refused->held, 2);
    EXPECT_EQ(refused->network, QLatin1String("192.0.2.7"));
    // Another address has a share of its own.
    EXPECT_FALSE(wait.admit(&other, QHostAddress(QStringLiteral("192.0.2.8"))));

    // Within the interval further refusals are counted, not warned about.
    EXPECT_FALSE(wait.admit(&c, peer)->warn);
    EXPECT_FALSE(wait.admit(&c, peer)->warn);

    // A login frees its place; a logout takes it again.
    wait.set_logged_in(&a, true);
    EXPECT_TRUE(wait.logged_in(&a));
    EXPECT_EQ(wait.held(peer), 1);
    EXPECT_FALSE(wait.admit(&c, peer));
    wait.set_logged_in(&a, false);
    EXPECT_EQ(wait.held(peer), 3);
    wait.forget(&a);
    wait.forget(&b);
    wait.forget(&b);
    EXPECT_EQ(wait.held(peer), 1);

    // One IPv6 host may use every address of its /64.
    EXPECT_FALSE(wait.admit(&v6a, QHostAddress(QStringLiteral("2001:db8:1:2::1"))));
    EXPECT_FALSE(wait.admit(&v6b, QHostAddress(QStringLiteral("2001:db8:1:2:ffff::9"))));
    const auto v6 = wait.admit(&v6c, QHostAddress(QStringLiteral("2001:db8:1:2:aaaa::1")));
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->network, QLatin1String("2001:db8:1:2::/64"));
    EXPECT_FALSE(wait.admit(&v6c, QHostAddress(QStringLiteral("2001:db8:1:3::1"))));
}

TEST(LoginWait, TheClockRunsFromTheStartWhateverIsSent)
{
    LoginWait none(settings(8, 0));
    QObject waiting, logged_in, late_login, renamed, moved;
    const QHostAddress peer(QHostAddress::LocalHost);
    for (QObject* o : {&waiting, &logged_in, &late_login, &renamed})
        ASSERT_FALSE(none.admit(o, peer));
    none.set_logged_in(&logged_in, true);
    // The accepted socket's entry goes on with the object that stands for the connection later.
    none.rename(&renamed, &moved);

    // A login that the session manager completed later is found when the time runs out.
    const QList<QObject*> overdue = none.overdue([&](QObject* o) { return o == &late_login; });
    EXPECT_EQ(overdue.size(), 2);
    EXPECT_TRUE(overdue.contains(&waiting));
    EXPECT_TRUE(overdue.contains(&moved));
    EXPECT_TRUE(none.logged_in(&late_login));
    EXPECT_EQ(none.held(peer), 2);

    // Before its time nothing is asked, unless a login was noted somewhere.
    LoginWait minute(settings(8, 60000));
    QObject early;
    ASSERT_FALSE(minute.admit(&early, peer));
    int asked = 0;
    const auto ask = [&](QObject*) {
        ++asked;
        return true;
    };
    EXPECT_TRUE(minute.overdue(ask).isEmpty());
    EXPECT_EQ(asked, 0);
    minute.note_login();
    EXPECT_TRUE(minute.overdue(ask).isEmpty());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(minute.held(peer), 0);
}

TEST(LoginWait, DirectivesAreBoundedAndPrinted)
{
    const struct {
        const char* timeout;
        const char* share;
        const char* error; // null: accepted
        const char* printed;
    } cases[] = {
        {nullptr, nullptr, nullptr, "a.socket.login_timeout=1m\na.socket.max_anonymous_per_address=128\n"},
        {"5", "16", nullptr, "a.socket.login_timeout=5s\na.socket.max_anonymous_per_address=16\n"},
        {"1500ms", nullptr, nullptr, "a.socket.login_timeout=1500ms\na.socket.max_anonymous_per_address=128\n"},
        {"2m", nullptr, "Invalid value '2m' for the directive 'socket.login_timeout'", nullptr},
        {"500ms", nullptr, "Invalid value '500ms' for the directive 'socket.login_timeout'", nullptr},
        {nullptr, "0", "Invalid value '0' for the directive 'socket.max_anonymous_per_address'", nullptr},
    };
    for (const auto& c : cases) {
        VornPHPX::ConfigFile config(QString(), QStringLiteral("a"));
        if (c.timeout)
            config.add_value(QStringLiteral("socket.login_timeout"), QLatin1String(c.timeout));
        if (c.share)
            config.add_value(QStringLiteral("socket.max_anonymous_per_address"), QLatin1String(c.share));
        LoginWait::Settings s;
        try {
            s.read(config, QStringLiteral("socket"));
            EXPECT_EQ(c.error, nullptr) << c.timeout;
        } catch (const VException& e) {
            EXPECT_STREQ(e.what(), c.error);
            continue;
        }
        std::ostringstream out;
        s.print(out, QStringLiteral("a"), QStringLiteral("socket"));
        EXPECT_EQ(out.str(), c.printed);
    }
}

} // namespace
