// The bound on connections that have not logged in: a share per address, a clock per connection.

#include <ox_login_wait.h>
#include <vconfigfile.h>
#include <vexception.h>

#include <QObject>

#include <gtest/gtest.h>

#include <set>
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

// A full share takes a newcomer all the same: the oldest connection of that address that has not
// asked to log in makes room (else the oldest), so that one local account holding the share of
// 127.0.0.1 cannot keep out the others that connect from there.
TEST(LoginWait, ANewcomerTakesThePlaceOfTheOldestOfItsAddress)
{
    LoginWait wait(settings(3, 60000));
    QObject a, b, c, d, e, other;
    const QHostAddress peer(QStringLiteral("192.0.2.7"));
    EXPECT_FALSE(wait.admit(&a, peer));
    // The same address mapped into IPv6 is the same address.
    EXPECT_FALSE(wait.admit(&b, QHostAddress(QStringLiteral("::ffff:192.0.2.7"))));
    EXPECT_FALSE(wait.admit(&c, peer));
    // Another address has a share of its own.
    EXPECT_FALSE(wait.admit(&other, QHostAddress(QStringLiteral("192.0.2.8"))));

    // `a` is mid-login (its password being checked): `b`, the oldest that has not asked, goes.
    wait.set_asking(&a);
    auto made_room = wait.admit(&d, peer);
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &b);
    EXPECT_EQ(made_room->full, LoginWait::Eviction::Full::Address);
    EXPECT_EQ(made_room->network, QLatin1String("192.0.2.7"));
    EXPECT_EQ(made_room->held, 3);
    EXPECT_TRUE(made_room->warn);
    EXPECT_EQ(wait.held(peer), 3);

    // When every one has asked, the oldest goes; within the interval that is counted, not warned about.
    wait.set_asking(&c);
    wait.set_asking(&d);
    made_room = wait.admit(&e, peer);
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &a);
    EXPECT_FALSE(made_room->warn);
    EXPECT_EQ(made_room->unwarned, 0);
    // One that has not asked goes first, however new.
    made_room = wait.admit(&b, peer);
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &e);
    EXPECT_EQ(wait.held(peer), 3);

    // A login frees its place; a logout takes one again, as the newest that has not asked.
    wait.set_logged_in(&c, true);
    EXPECT_TRUE(wait.logged_in(&c));
    EXPECT_EQ(wait.held(peer), 2);
    EXPECT_FALSE(wait.admit(&e, peer));
    wait.set_logged_in(&c, false);
    EXPECT_EQ(wait.held(peer), 4);
    made_room = wait.admit(&a, peer);
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &b);
    wait.forget(&c);
    wait.forget(&c);
    EXPECT_EQ(wait.held(peer), 3);
    EXPECT_EQ(wait.held(QHostAddress(QStringLiteral("192.0.2.8"))), 1);
}

TEST(LoginWait, AnIpv6HostIsOneAddressByItsNetwork)
{
    LoginWait wait(settings(2, 60000));
    QObject a, b, c, d;
    EXPECT_FALSE(wait.admit(&a, QHostAddress(QStringLiteral("2001:db8:1:2::1"))));
    EXPECT_FALSE(wait.admit(&b, QHostAddress(QStringLiteral("2001:db8:1:2:ffff::9"))));
    const auto made_room = wait.admit(&c, QHostAddress(QStringLiteral("2001:db8:1:2:aaaa::1")));
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &a);
    EXPECT_EQ(made_room->network, QLatin1String("2001:db8:1:2::/64"));
    EXPECT_FALSE(wait.admit(&d, QHostAddress(QStringLiteral("2001:db8:1:3::1"))));
}

// A full listener takes a newcomer too: the address that holds the most places gives up its oldest,
// so that shares from many addresses (a local account may bind any of 127/8) keep no one out.
TEST(LoginWait, AFullListenerTakesTheNewcomersPlaceFromTheLargestHolder)
{
    LoginWait wait(settings(3, 60000), 6);
    const int first = 0, second = 0; // two listeners, each with places of its own
    QObject x1, x2, x3, y1, y2, z1, admin, more, elsewhere;
    const QHostAddress x(QStringLiteral("127.0.0.2")), y(QStringLiteral("127.0.0.3")), z(QStringLiteral("127.0.0.4"));
    for (QObject* o : {&x1, &x2, &x3})
        ASSERT_FALSE(wait.admit(o, x, &first));
    for (QObject* o : {&y1, &y2})
        ASSERT_FALSE(wait.admit(o, y, &first));
    ASSERT_FALSE(wait.admit(&z1, z, &first));
    EXPECT_EQ(wait.waiting(&first), 6);

    auto made_room = wait.admit(&admin, QHostAddress(QHostAddress::LocalHost), &first);
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &x1);
    EXPECT_EQ(made_room->full, LoginWait::Eviction::Full::Listener);
    EXPECT_EQ(made_room->held, 6);
    EXPECT_TRUE(made_room->warn);
    // Equal holders: the one whose connection waits the longest.
    made_room = wait.admit(&more, z, &first);
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &x2);
    EXPECT_EQ(wait.waiting(&first), 6);
    EXPECT_EQ(wait.held(QHostAddress(QHostAddress::LocalHost), &first), 1);

    // The other listener, and a share there, are not touched.
    EXPECT_FALSE(wait.admit(&elsewhere, x, &second));
    EXPECT_EQ(wait.held(x, &second), 1);
    EXPECT_EQ(wait.held(x, &first), 1);
}

// A connection whose login is being checked never makes room, whatever its age and whatever the
// others sent: the next one does, and a newcomer that finds only such connections is itself closed.
TEST(LoginWait, AConnectionLoggingInNeverMakesRoom)
{
    LoginWait wait(settings(2, 60000), 3);
    QObject admin, chatty, newcomer, late, other;
    std::set<QObject*> logging_in{&admin};
    const auto checking = [&logging_in](QObject* c) { return logging_in.count(c) > 0; };
    const QHostAddress peer(QHostAddress::LocalHost);
    ASSERT_FALSE(wait.admit(&admin, peer, nullptr, checking));
    ASSERT_FALSE(wait.admit(&chatty, peer, nullptr, checking));
    // Both asked to log in: the admin is older.
    wait.set_asking(&admin);
    wait.set_asking(&chatty);
    auto made_room = wait.admit(&newcomer, peer, nullptr, checking);
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &chatty);

    logging_in.insert(&newcomer);
    made_room = wait.admit(&late, peer, nullptr, checking);
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &late);
    EXPECT_EQ(made_room->network, QLatin1String("127.0.0.1"));
    EXPECT_EQ(wait.held(peer), 2);

    // A full listener: the largest holder's connections are all logging in, so another's goes.
    ASSERT_FALSE(wait.admit(&other, QHostAddress(QStringLiteral("127.0.0.2")), nullptr, checking));
    made_room = wait.admit(&late, QHostAddress(QStringLiteral("127.0.0.3")), nullptr, checking);
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &other);
    EXPECT_EQ(made_room->full, LoginWait::Eviction::Full::Listener);

    // Once its login was answered (and failed), a connection makes room again.
    logging_in.clear();
    wait.set_asking(&newcomer);
    made_room = wait.admit(&chatty, peer, nullptr, checking);
    ASSERT_TRUE(made_room);
    EXPECT_EQ(made_room->connection, &admin);
}

// Only a call of a login method asks to log in, alone or in a batch: a login method's name in a
// parameter, in another key or in a message that is no JSON does not, so a crowd that names it
// does not rank with the connections that log in. A long message is not parsed for it (a 9 MB one
// of tiny arrays would take the main thread 700 MB and seconds before its cost was known).
TEST(LoginWait, OnlyACallOfALoginMethodAsksToLogIn)
{
    QByteArray long_login = R"({"id":1,"method":"session.create","params":[)";
    while (long_login.size() <= LoginWait::LOGIN_SCAN_BYTES)
        long_login += "[0],";
    long_login += "[0]]}";
    const struct {
        QByteArray message;
        bool asks;
    } cases[] = {
        {R"({"id":1,"method":"session.create","params":{"user":"admin","token":"x"}})", true},
        {R"({"id":1,"method":"session.restore","params":{"sid":"s","token":"x"}})", true},
        {R"({"id":1,"method":"session.create"})", true},
        {R"([{"id":1,"method":"session.version"},{"id":2,"method":"session.create"}])", true},
        {R"({"id":1,"method":"session.version","params":{"next":"session.create"}})", false},
        {R"({"id":1,"method":"session.version","session.restore":1})", false},
        {R"({"id":1,"method":"session.createx"})", false},
        {R"([{"id":1,"method":"session.version","params":["session.create"]}])", false},
        {R"({"id":1,"method":"session.create")", false},
        {"session.create", false},
        {R"({"id":1,"method":"session.version"})", false},
        {long_login, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoginWait::asks_to_log_in(QString::fromUtf8(c.message)), c.asks) << c.message.left(80).data();
        EXPECT_EQ(LoginWait::asks_to_log_in(QByteArrayView(c.message)), c.asks) << c.message.left(80).data();
    }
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
    // Closing them is warned about once per interval; the rest are counted into the next warning.
    const auto first = none.notice_overdue();
    const auto second = none.notice_overdue();
    EXPECT_TRUE(first.warn);
    EXPECT_FALSE(second.warn);
    EXPECT_EQ(none.notice_overdue().warn, false);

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
        {nullptr, "0", "Invalid value '0' for the directive 'socket.max_anonymous_per_address': an integer from 1 to 2147483647 "
         "is expected", nullptr},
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
