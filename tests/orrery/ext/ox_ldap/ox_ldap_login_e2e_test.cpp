// LDAP logins in the real daemon over TCP (and once over WebSocket) against the test directory:
// both bind modes and both kinds of groups, the failures with their messages, names that try to
// change a filter or a DN, the local fallback, and the logins refused before the directory.

#include "../ox_sock/json_line_client.h"
#include "../ox_sock/login_flood.h"
#include "ldap_daemon.h"
#include "ldap_test_support.h"

#include <tcp_relay.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>

#include <iostream>

using namespace LdapTest;
using TransportTest::JsonLineClient;

namespace {

std::string shown(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The groups map of every test: group names (cn values) and group DNs to local groups.
constexpr const char* GROUPS_MAP = "# names\n"
                                   "devs  conf-readers\n"
                                   "readers  conf-readers\n"
                                   "admins  conf-admins\n"
                                   "; DNs\n"
                                   "cn=readers,ou=groups,dc=orrery,dc=test\t\tconf-readers\n"
                                   "cn=admins,ou=groups,dc=orrery,dc=test\t\tconf-admins\n";

class LdapLogin : public DaemonFixture
{
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        if (!dir.available())
            GTEST_SKIP() << NO_DIRECTORY;
        // The daemon trusts the test CA through libldap's own configuration.
        qputenv("LDAPTLS_CACERT", dir.ca_file.toUtf8());
    }

    // Bind as uid=<name>,ou=people; the groups are the posixGroups listing the name (cn values).
    QStringList dnMode(const QString& url = {}) const
    {
        return {"ldap.server_url=" + (url.isEmpty() ? dir.url : url),
                "ldap.user_auth_dn=uid={user},ou=people," + dir.base,
                "ldap.group_lookup_base=ou=groups," + dir.base,
                "ldap.group_lookup_filter=(&(objectClass=posixGroup)(memberUid={user}))",
                "ldap.group_lookup_attribute=cn",
                "ldap.groups_map=" + writeMap(GROUPS_MAP)};
    }

    // Find the entry by uid with the service account, bind with its DN; the groups are the
    // groupOfNames listing the DN (their DNs).
    QStringList lookupMode(const QString& url = {}) const
    {
        return {"ldap.server_url=" + (url.isEmpty() ? dir.url : url),
                "ldap.lookup_user_dn=yes",
                "ldap.service_user_dn=" + dir.service_dn,
                "ldap.service_user_psw=" + dir.service_password,
                "ldap.user_lookup_base=ou=people," + dir.base,
                "ldap.user_lookup_filter=(uid={user})",
                "ldap.group_lookup_base=ou=groups," + dir.base,
                "ldap.group_lookup_filter=(&(objectClass=groupOfNames)(member={user_dn}))",
                "ldap.group_lookup_attribute=DN",
                "ldap.groups_map=" + writeMap(GROUPS_MAP)};
    }

    // Starts the daemon and gives the local groups conf-readers (read) and conf-admins (all) their
    // bits on "conf".
    void start(const QStringList& directives, const QStringList& extensions = {})
    {
        // Debug lines too, in a file of their own: the tests read what the worker logged.
        QFile::remove(path("orreryd.log"));
        QStringList all = directives + QStringList{"log_file=" + path("orreryd.log")};
        if (!directives.join('\n').contains("log_verbosity_level="))
            all << "log_verbosity_level=4";
        TransportTest::Daemon& d = extensions.isEmpty() ? configure(all) : configure(all, extensions);
        d.start();
        ASSERT_TRUE(d.waitReady()) << d.output().toStdString();
        ASSERT_TRUE(d.output().contains("Orrery LDAP authentication initialized")) << d.output().toStdString();
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "seed");
        db.setDatabaseName(path("db/user.db"));
        ASSERT_TRUE(db.open());
        for (const auto& [group, bits] : {std::pair{"conf-readers", 4}, std::pair{"conf-admins", 7}}) {
            QSqlQuery q(db);
            // Once per database: a test may start the daemon again on it.
            ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO user_groups (name, is_disabled) SELECT '%1', 0 "
                                              "WHERE NOT EXISTS (SELECT 1 FROM user_groups WHERE name='%1')")
                                   .arg(group)))
                << q.lastError().text().toStdString();
            ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO user_permissions (group_id, service_id, permissions) "
                                              "SELECT g.id, s.id, %2 FROM user_groups g, user_services s "
                                              "WHERE g.name='%1' AND s.name='conf' AND NOT EXISTS "
                                              "(SELECT 1 FROM user_permissions p WHERE p.group_id=g.id)")
                                   .arg(group)
                                   .arg(bits)))
                << q.lastError().text().toStdString();
        }
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("seed");
    }

    // A TCP client after its login attempt, with the reply.
    struct Login {
        std::unique_ptr<JsonLineClient> client;
        QJsonObject reply;
        QString error() const { return reply.value("error").toObject().value("message").toString(); }
        QJsonObject user() const { return reply.value("result").toObject().value("user").toObject(); }
        // What conf.get and conf.set are let through: "read/write", "read/-", "-/-".
        QString rights() const
        {
            const QJsonObject get = client->call("conf.get");
            const QJsonObject set = client->call("conf.set", QJsonObject{{"ns", "ldap-test"}, {"key", "k"}, {"value", 1}});
            const auto passed = [](const QJsonObject& r) {
                return !r.isEmpty() && r.value("error").toObject().value("message").toString() != "Not authorized";
            };
            return QStringLiteral("%1/%2").arg(passed(get) ? "read" : "-", passed(set) ? "write" : "-");
        }
    };
    Login login(const QString& name, const QString& password)
    {
        Login l{std::make_unique<JsonLineClient>(), {}};
        EXPECT_TRUE(l.client->connect_tcp(tcp_port));
        l.reply = l.client->login(name, password);
        return l;
    }
    // The error of a refused login; "OK as <type> <name>" for a login that passed.
    QString outcome(const QString& name, const QString& password) { return described(login(name, password).reply); }
    static QString described(const QJsonObject& reply)
    {
        if (!reply.contains("result"))
            return reply.value("error").toObject().value("message").toString();
        const QJsonObject user = reply.value("result").toObject().value("user").toObject();
        return QStringLiteral("OK as %1 %2").arg(user.value("type").toString(), user.value("name").toString());
    }

    // What the daemon has logged so far.
    QString log() const
    {
        QFile f(path("orreryd.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    Directory dir = Directory::fromEnvironment();
};

TEST_F(LdapLogin, BindAsTemplateDnWithGroupNames)
{
    start(dnMode());
    {
        const Login alice = login("alice", "alice-pw");
        ASSERT_TRUE(alice.reply.contains("result")) << shown(alice.reply) << log().toStdString();
        EXPECT_EQ(alice.user().value("type").toString(), "ldap");
        EXPECT_EQ(alice.user().value("uid").toInt(), 1);
        EXPECT_EQ(alice.rights(), "read/-");
        EXPECT_EQ(alice.client->call("conf.set", QJsonObject{{"ns", "x"}, {"key", "k"}, {"value", 1}})
                      .value("error").toObject().value("message").toString(),
                  "Not authorized");
    }
    // A second login keeps the uid; another user gets the next one, and holds nothing.
    EXPECT_EQ(login("alice", "alice-pw").user().value("uid").toInt(), 1);
    const Login dave = login("dave", "dave-pw");
    EXPECT_EQ(dave.user().value("uid").toInt(), 2);
    EXPECT_EQ(dave.rights(), "-/-");

    EXPECT_EQ(outcome("alice", "wrong"), "Invalid credentials");
    EXPECT_EQ(outcome("nobody", "nobody-pw"), "Invalid credentials");
    EXPECT_TRUE(log().contains("Mapped LDAP group 'devs' to Orrery group 'conf-readers' for user 'alice'"))
        << log().toStdString();
    EXPECT_FALSE(log().contains("alice-pw"));
}

TEST_F(LdapLogin, LookupWithTheServiceAccountThenBindWithGroupDns)
{
    start(lookupMode());
    const Login bob = login("bob", "bob-pw");
    ASSERT_TRUE(bob.reply.contains("result")) << shown(bob.reply) << log().toStdString();
    EXPECT_EQ(bob.rights(), "read/write");
    EXPECT_EQ(login("alice", "alice-pw").rights(), "read/-");
    // carol's only group maps to nothing.
    const Login carol = login("carol", "carol-pw");
    ASSERT_TRUE(carol.reply.contains("result")) << shown(carol.reply);
    EXPECT_EQ(carol.rights(), "-/-");

    EXPECT_EQ(outcome("alice", "wrong"), "Invalid credentials");
    EXPECT_EQ(outcome("nobody", "nobody-pw"), "Invalid credentials");
    EXPECT_EQ(outcome("twin", "twin-pw"), "Invalid LDAP configuration");
    const QString out = log();
    EXPECT_TRUE(out.contains("User 'nobody' not found in LDAP"));
    EXPECT_TRUE(out.contains("Expected one single result from LDAP user lookup, but received 2"));
    EXPECT_FALSE(out.contains(dir.service_password));
}

TEST_F(LdapLogin, NamesNeitherWidenASearchNorBindAsAnotherEntry)
{
    struct Case {
        const char* name;
        const char* password;
        const char* outcome;
    };
    // Unescaped, "*" would find every entry, "ali*" and "alice)(uid=*" would log in as alice, and
    // the names holding "," "+" or "\" would miss their own entries.
    const Case lookup[] = {
        {"*", "alice-pw", "Invalid credentials"},
        {"ali*", "alice-pw", "Invalid credentials"},
        {"alice)(uid=*", "alice-pw", "Invalid credentials"},
        {"*)(|(uid=*", "alice-pw", "Invalid credentials"},
        {"star*user", "star-pw", "OK as ldap star*user"},
        {"back\\slash", "back-pw", "OK as ldap back\\slash"},
        {"comma,user", "comma-pw", "OK as ldap comma,user"},
        {"plus+user", "plus-pw", "OK as ldap plus+user"},
    };
    start(lookupMode());
    for (const Case& c : lookup)
        EXPECT_EQ(outcome(c.name, c.password), c.outcome) << c.name;
    // Their DNs, with escapes, were found among the readers' members: the filter got them intact.
    EXPECT_EQ(login("comma,user", "comma-pw").rights(), "read/-");
    EXPECT_EQ(login("back\\slash", "back-pw").rights(), "read/-");

    const Case dn[] = {
        {"comma,user", "comma-pw", "OK as ldap comma,user"},
        {"plus+user", "plus-pw", "OK as ldap plus+user"},
        {"back\\slash", "back-pw", "OK as ldap back\\slash"},
        {"bob,ou=people,dc=orrery,dc=test", "bob-pw", "Invalid credentials"},
        {"x=bob", "bob-pw", "Invalid credentials"},
        {"bob+cn=Bob Example", "bob-pw", "Invalid credentials"},
    };
    start(dnMode());
    for (const Case& c : dn)
        EXPECT_EQ(outcome(c.name, c.password), c.outcome) << c.name;
}

TEST_F(LdapLogin, EmptyNamesAndPasswordsNeverPassOnThisPermissiveDirectory)
{
    // With a template that is the placeholder alone, the name is the bind DN: an empty one would
    // be an anonymous bind, an empty password an unauthenticated one; this directory takes both.
    QStringList directives = dnMode();
    directives[1] = "ldap.user_auth_dn={user}";
    directives << "ldap.local_rbac_fallback=yes";
    start(directives);
    EXPECT_EQ(outcome("", ""), "Invalid credentials");
    EXPECT_EQ(outcome("", "anything"), "Invalid credentials");
    EXPECT_EQ(outcome(dir.person("uid=alice"), ""), "Invalid credentials");
    EXPECT_EQ(outcome("admin", ""), "Invalid credentials");
    // The whole DN as the name is what such a template asks for.
    EXPECT_EQ(outcome(dir.person("uid=alice"), "alice-pw"), "OK as ldap " + dir.person("uid=alice"));

    // A service account without a password would search as nobody: the login fails closed.
    start(dnMode() << "ldap.service_user_dn=" + dir.service_dn);
    EXPECT_EQ(outcome("alice", "alice-pw"), "Invalid LDAP configuration");
    EXPECT_TRUE(log().contains("LDAP service user bind failed: Invalid credentials"));
}

TEST_F(LdapLogin, TheLocalFallbackKeepsEachUserToItsOwnRights)
{
    start(dnMode() << "ldap.local_rbac_fallback=yes");
    // alice logs in first and holds LDAP uid 1, the number of the local admin.
    const Login alice = login("alice", "alice-pw");
    ASSERT_EQ(alice.user().value("uid").toInt(), 1) << shown(alice.reply);
    const Login admin = login("admin", TransportTest::ADMIN_PASSWORD);
    ASSERT_TRUE(admin.reply.contains("result")) << shown(admin.reply) << log().toStdString();
    EXPECT_EQ(admin.user().value("type").toString(), "local");
    EXPECT_EQ(admin.user().value("uid").toInt(), 1);
    EXPECT_EQ(admin.rights(), "read/write");
    EXPECT_EQ(alice.rights(), "read/-");
    EXPECT_TRUE(log().contains("Trying local authentication for user 'admin'"));

    // Without the fallback the directory's answer stands.
    start(dnMode() << "ldap.local_rbac_fallback=no");
    EXPECT_EQ(outcome("admin", TransportTest::ADMIN_PASSWORD), "Invalid credentials");
    EXPECT_FALSE(log().contains(TransportTest::ADMIN_PASSWORD));
}

TEST_F(LdapLogin, ValidUserRegexRefusesWithoutDirectoryTraffic)
{
    StartTlsRefuser directory;
    start(dnMode(directory.url()) << "ldap.valid_user_regex=[a-z]+");
    EXPECT_EQ(outcome("Alice", "alice-pw"), "Invalid credentials");
    EXPECT_EQ(outcome("alice*", "alice-pw"), "Invalid credentials");
    EXPECT_EQ(outcome("alice", ""), "Invalid credentials");
    EXPECT_EQ(directory.connections(), 0);
    EXPECT_TRUE(log().contains("Invalid username 'Alice'"));
    // A valid name does reach it (and gets its refusal of StartTLS).
    EXPECT_EQ(outcome("alice", "alice-pw"), "Server is unavailable");
    EXPECT_EQ(directory.connections(), 1);
    EXPECT_FALSE(directory.received().contains("alice-pw"));
}

TEST_F(LdapLogin, ADirectoryThatIsDownOrSilentFailsInSeconds)
{
    const QString closed = QStringLiteral("ldap://127.0.0.1:%1").arg(TransportTest::freePort());
    start(dnMode(closed));
    EXPECT_EQ(outcome("alice", "alice-pw"), "Can't contact LDAP server");
    start(lookupMode(closed));
    EXPECT_EQ(outcome("alice", "alice-pw"), "Invalid LDAP configuration");

    SilentListener silent;
    start(dnMode(silent.url()));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(outcome("alice", "alice-pw"), "Timed out");
    // Seconds, not the session manager's 60 s authentication limit.
    EXPECT_LT(clock.elapsed(), 15000);
}

TEST_F(LdapLogin, WrongPasswordsPauseDirectoryUsersAsTheyPauseLocalOnes)
{
    start(dnMode() << "ldap.local_rbac_fallback=yes" << "session.initial_throttle_delay=1500");
    const QString paused = "Login temporarily paused, try again later.";
    for (const auto& [name, password] : {std::pair<QString, QString>{"alice", "alice-pw"},
                                         std::pair<QString, QString>{"admin", TransportTest::ADMIN_PASSWORD}}) {
        EXPECT_EQ(outcome(name, "wrong"), "Authentication failed") << name.toStdString();
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(outcome(name, "wrong"), paused) << name.toStdString();
        EXPECT_EQ(outcome(name, password), paused) << name.toStdString();
        // The pause ends; then the right password logs in.
        QString last;
        while (clock.elapsed() < 15000 && (last = outcome(name, password)) == paused)
            QThread::msleep(100);
        EXPECT_TRUE(last.startsWith("OK as ")) << name.toStdString() << ": " << last.toStdString();
        EXPECT_GE(clock.elapsed(), 1000) << name.toStdString();
    }
    // Without the fallback the directory's own refusal comes first, then the same pause.
    start(dnMode());
    EXPECT_EQ(outcome("bob", "wrong"), "Invalid credentials");
    EXPECT_EQ(outcome("bob", "wrong"), paused);
    EXPECT_EQ(outcome("bob", "bob-pw"), paused);
    EXPECT_TRUE(log().contains("User ldap://'bob' login is throttled"));
}

TEST_F(LdapLogin, EverySpellingOfOneEntrySharesItsPauseAndItsUser)
{
    // The directory takes case and surrounding blanks as one entry: so do the pause and the login.
    start(dnMode() << "session.initial_throttle_delay=3000");
    const Login dave = login("dave", "dave-pw");
    ASSERT_TRUE(dave.reply.contains("result")) << shown(dave.reply) << log().toStdString();
    EXPECT_EQ(outcome("Dave ", "wrong"), "Invalid credentials");
    QElapsedTimer clock;
    clock.start();
    for (const char* spelling : {"dave", "DAVE", " dave", "dave\t", "DAvE    "})
        EXPECT_EQ(outcome(spelling, "dave-pw"), "Login temporarily paused, try again later.") << spelling;
    ASSERT_LT(clock.elapsed(), 3000) << "the pause ended before every spelling was tried";
    const QString out = log();
    EXPECT_EQ(out.count("LDAP authenticate request for user"), 2) << out.toStdString();

    // After the pause any spelling is the same user, under the directory's form of the name.
    Login again;
    while (clock.elapsed() < 15000 &&
           !(again = login("DAvE    ", "dave-pw")).reply.contains("result"))
        QThread::msleep(200);
    ASSERT_TRUE(again.reply.contains("result")) << shown(again.reply);
    EXPECT_EQ(again.user().value("name").toString(), "dave");
    EXPECT_EQ(again.user().value("uid").toInt(), dave.user().value("uid").toInt());
}

TEST_F(LdapLogin, ASilentDirectoryIsNotWaitedForAndItsQueueIsBounded)
{
    SilentListener silent;
    // Forty logins at once: 32 wait for the directory, the others are refused at once; the first
    // one runs into the time-out, and those queued behind it then fail without waiting.
    start(dnMode(silent.url()));
    std::vector<std::unique_ptr<JsonLineClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<JsonLineClient>());
        ASSERT_TRUE(clients.back()->connect_tcp(tcp_port));
        const QJsonObject params{{"user", QStringLiteral("user%1").arg(i)}, {"token", "pw"}};
        clients.back()->write(QJsonDocument(QJsonObject{{"id", 1}, {"method", "session.create"}, {"params", params}})
                                  .toJson(QJsonDocument::Compact) +
                              "\n\n");
    }
    QMap<QString, int> messages;
    for (const auto& c : clients)
        ++messages[c->next(20000).value("error").toObject().value("message").toString()];
    EXPECT_EQ(messages, (QMap<QString, int>{{"Too many LDAP logins waiting, try again later.", 8},
                                            {"Timed out", 1},
                                            {"LDAP server is not answering, try again later.", 31}}));
    // A login that waited for the directory again would run into the time limit and say so once
    // more: the line counts the waits, whatever the machine's load makes of the time.
    const QString silent_line = QStringLiteral("LDAP server did not answer in time; logins fail at once for 30 s");
    QElapsedTimer clock;
    clock.start();
    EXPECT_NE(outcome("alice", "alice-pw"), "Authentication failed");
    std::cout << "Directory user's login with a silent directory: " << clock.elapsed() << " ms\n";
    EXPECT_EQ(log().count(silent_line), 1) << log().toStdString();

    // With the fallback, local users log in while the directory stays silent.
    start(dnMode(silent.url()) << "ldap.local_rbac_fallback=yes");
    // A directory user is told that the directory did not answer, not that the password was wrong.
    EXPECT_NE(outcome("alice", "alice-pw"), "Authentication failed");
    clock.restart();
    EXPECT_EQ(outcome("admin", TransportTest::ADMIN_PASSWORD), "OK as local admin");
    std::cout << "Local user's login with a silent directory: " << clock.elapsed() << " ms\n";
    EXPECT_EQ(log().count(silent_line), 1) << log().toStdString();
}

// A directory that answers late is not a silent one: a login that it refused after longer than the
// shortest time limit leaves the next login asked as usual. One that stops answering is silent: its
// login times out, and the logins after it fail at once.
TEST_F(LdapLogin, ALateAnswerIsNotASilentDirectory)
{
    TcpRelay relay("127.0.0.1", quint16(QUrl(dir.url).port()));
    ASSERT_NE(relay.port(), 0);
    start(dnMode(QStringLiteral("ldap://127.0.0.1:%1").arg(relay.port())));
    const auto logged = [this](const QString& text) {
        QElapsedTimer clock;
        clock.start();
        while (!log().contains(text) && clock.elapsed() < 20000)
            QThread::msleep(20);
        return log().contains(text);
    };

    relay.freeze();
    JsonLineClient late;
    ASSERT_TRUE(late.connect_tcp(tcp_port));
    late.write(R"({"id":1,"method":"session.create","params":{"user":"nobody","token":"x"}})" "\n\n");
    ASSERT_TRUE(logged("LDAP authenticate request for user 'nobody'"));
    // The directory's delay: past the search limit (3 s), within the limit of the other calls (5 s).
    QThread::msleep(3300);
    relay.forward();
    EXPECT_EQ(late.next(20000).value("error").toObject().value("message").toString(), "Invalid credentials");
    EXPECT_EQ(outcome("alice", "alice-pw"), "OK as ldap alice");
    EXPECT_FALSE(log().contains("did not answer in time")) << log().toStdString();

    relay.freeze();
    EXPECT_EQ(outcome("alice", "alice-pw"), "Timed out");
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(outcome("alice", "alice-pw"), "LDAP server is not answering, try again later.");
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(log().contains("LDAP server did not answer in time; logins fail at once for 30 s"));
}

// 120 connections of one address send logins with new names as fast as they are answered, which
// keeps the directory's queue full: a directory user from another address still finds a place
// (taken from that address) and waits for about one login of it, with the local fallback on or off;
// a busy directory is never reported as a wrong password, and the refusals are warned about once.
// The directory answers every login, however late: that is never taken for a silent directory.
TEST_F(LdapLogin, OneAddressFloodingTheQueueLeavesAnotherServed)
{
    // The answer to a login while the daemon's output is read: the flood's warnings would fill the
    // pipe and hold the daemon up.
    const auto served_outcome = [this](const QString& name, const QString& password) {
        JsonLineClient client;
        if (!client.connect_tcp(tcp_port))
            return QStringLiteral("no connection");
        const QJsonObject params{{"user", name}, {"token", password}};
        client.write(QJsonDocument(QJsonObject{{"id", 1}, {"method", "session.create"}, {"params", params}})
                         .toJson(QJsonDocument::Compact) +
                     "\n\n");
        QByteArray text;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60000) {
            daemon->output();
            const QByteArray line = client.line(50);
            if (line == "\n")
                break;
            text += line;
        }
        return described(QJsonDocument::fromJson(text).object());
    };

    for (const char* fallback : {"no", "yes"}) {
        SCOPED_TRACE(fallback);
        // Warnings only: the flood's failed logins are logged one by one.
        start(dnMode() << QStringLiteral("ldap.local_rbac_fallback=%1").arg(fallback) << "log_verbosity_level=2");
        TransportTest::LoginFlood flood(
            tcp_port, "127.0.0.2", 120,
            [](qint64 n) {
                return R"({"id":1,"method":"session.create","params":{"user":"nobody)" + QByteArray::number(n) +
                       R"(","token":"x"}})" "\n\n";
            },
            1);
        QElapsedTimer clock;
        clock.start();
        // The daemon's output is read all along: it must not block on a full pipe.
        while ((flood.replies() < 300 || !log().contains("Refused the LDAP login")) && clock.elapsed() < 60000) {
            daemon->output();
            QThread::msleep(20);
        }
        ASSERT_TRUE(log().contains("Refused the LDAP login")) << flood.replies();

        int served = 0;
        QStringList answers;
        for (int i = 0; i < 10; ++i) {
            const QString answer = served_outcome("alice", "alice-pw");
            served += answer == "OK as ldap alice";
            answers << answer;
        }
        std::cout << "alice served in " << served << " of 10 logins beside 120 connections of one address (fallback "
                  << fallback << ", " << flood.replies() << " replies to them)\n";
        EXPECT_GE(served, 9) << answers.join('\n').toStdString() << log().right(3000).toStdString();
        EXPECT_FALSE(answers.contains("Authentication failed")) << answers.join('\n').toStdString();
        EXPECT_EQ(log().count("Refused the LDAP login"), 1);
    }
}

TEST_F(LdapLogin, OverWebSocket)
{
    const char* python = "/usr/bin/python3";
    QProcess probe;
    probe.start(python, {"-c", "import websockets"});
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
        GTEST_SKIP() << "python3-websockets is not installed";

    const quint16 ws_port = TransportTest::freePort();
    start(dnMode() << QStringLiteral("websocket.interface=127.0.0.1:%1").arg(ws_port),
          {"ox_conf", "ox_sess", "ox_ldap", "ox_sock", "ox_ws"});
    const QString script = qEnvironmentVariable("ORRERY_SOURCE_DIR", QStringLiteral(ORRERY_TEST_SOURCE_DIR)) +
                           "/tests/orrery/ext/ox_ws/ws_client.py";
    QProcess client;
    client.start(python, {script, "send", QStringLiteral("ws://127.0.0.1:%1").arg(ws_port),
                          R"({"jsonrpc": "2.0", "id": 1, "method": "session.create",)"
                          R"( "params": {"user": "alice", "token": "alice-pw"}})"});
    ASSERT_TRUE(client.waitForFinished(30000));
    const QJsonObject printed = QJsonDocument::fromJson(client.readAllStandardOutput().trimmed()).object();
    const QJsonObject reply = QJsonDocument::fromJson(printed.value("reply").toString().toUtf8()).object();
    const QJsonObject user = reply.value("result").toObject().value("user").toObject();
    EXPECT_EQ(user.value("type").toString(), "ldap") << shown(reply) << client.readAllStandardError().toStdString();
    EXPECT_EQ(user.value("name").toString(), "alice");
}

} // namespace

// Failed directory logins with 64 KiB names, as fast as the daemon answers them, in both bind
// modes (the local fallback off, the shipped log level): each kind of warning is told once with
// its count, at the latest when the daemon stops, and the names only as short quoted prefixes.
TEST_F(LdapLogin, FailedLoginsWithLongNamesLeaveTheLogSmall)
{
    constexpr qint64 BOUND_BYTES = 1024 * 1024;
    const QByteArray name(65536, 'u');
    for (const bool lookup : {false, true}) {
        SCOPED_TRACE(lookup ? "lookup" : "dn");
        start((lookup ? lookupMode() : dnMode()) << "log_verbosity_level=2");
        const qsizetype console_before = daemon->output().size();
        QElapsedTimer clock;
        clock.start();
        {
            // New names each time: a repeated one would be paused before the directory.
            TransportTest::LoginFlood flood(
                tcp_port, "127.0.0.3", 4,
                [&](qint64 n) {
                    return R"({"id":1,"method":"session.create","params":{"user":")" + name + QByteArray::number(n) +
                           R"(","token":"x"}})" "\n\n";
                },
                1);
            // Enough logins that one line each would show, within a deadline for a busy machine.
            while ((clock.elapsed() < 3000 || flood.replies() < 200) && clock.elapsed() < 60000) {
                daemon->output();
                QThread::msleep(20);
            }
            std::cout << "[ figures  ] " << flood.replies() << " failed logins with 64 KiB names in "
                      << clock.elapsed() << " ms: log " << QFileInfo(path("orreryd.log")).size() << " bytes, console "
                      << daemon->output().size() - console_before << " bytes\n";
            EXPECT_GE(flood.replies(), 200);
        }
        EXPECT_LT(QFileInfo(path("orreryd.log")).size(), BOUND_BYTES);
        EXPECT_LT(daemon->output().size() - console_before, BOUND_BYTES);

        daemon->stop();
        const QString out = log();
        const QStringList lines = out.split('\n');
        int warnings = 0;
        for (const QString& line : lines) {
            EXPECT_LT(line.size(), 1024) << line.left(200).toStdString();
            warnings += line.contains(" WARN ") || line.contains(" ERROR ");
        }
        // One of each kind per interval and its count, not one per login.
        EXPECT_LT(warnings, 40) << out.right(4000).toStdString();
        // The directory refuses such a DN as it likes (its syntax, its size): the kind is its answer.
        const QString first = lookup ? "User 'uuuu" : "Failed to bind to LDAP server: ";
        EXPECT_TRUE(out.contains(first)) << out.right(4000).toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("\u2026' (65,53"))) << out.right(4000).toStdString();
        const QRegularExpression counted((lookup ? "User not found in LDAP" : "Failed to bind to LDAP server: [^:\n]+") +
                                         QStringLiteral(": [1-9][0-9,]* more since the last warning"));
        EXPECT_TRUE(counted.match(out).hasMatch()) << out.right(4000).toStdString();
        EXPECT_TRUE(out.contains(QRegularExpression("Client authentication failed from 127\\.0\\.0\\.3: "
                                                    "[1-9][0-9,]* more since the last warning")))
            << out.right(4000).toStdString();
    }
}
