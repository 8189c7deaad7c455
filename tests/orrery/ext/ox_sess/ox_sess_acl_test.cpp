/*
 * Runs the session plug-in's user manager against a real database on each engine, checking how
 * services, groups and logins combine into permission bits. A test registers services, fills the
 * tables through the database helper, logs in and then asks for permissions. The order matters: a
 * login takes a snapshot of the user's permissions, so later changes to groups or services show
 * only after the next login. Other cases cover system users, sessions without a user, a manager
 * that was never initialised and a repeated init.
 */
#include "ox_sess_harness.h"

#include <ox_sess_args.h>
#include <ox_sess_db.h>
#include <ox_fingerprint.h>
#include <ox_sess_usermanager.h>

#include <QSignalSpy>

using namespace OxSessTest;

namespace {

VornPHPX::Auth::Request password_request(const QString& user, const QString& password)
{
    VornPHPX::Auth::Request request(new VornPHPX::Auth::RequestData);
    request->user = user;
    request->token = password;
    return request;
}

// The session id is a fixed dummy; the tests using this vary only the user.
VornPHPX::Session session_of(const VornPHPX::Auth::User& user)
{
    VornPHPX::Session session(new VornPHPX::SessionData);
    session->sid = "s";
    session->user = user;
    return session;
}

// Gives every test a fresh database and a started plug-in for the engine given as parameter.
class Acl : public testing::TestWithParam<Engine>
{
protected:
    void SetUp() override
    {
        // A password variable left in the environment must not influence the run.
        qunsetenv(Session::UserDbSchema::k_password_env);
        db = std::make_unique<Database>(GetParam());
        // An engine without a server skips its tests instead of failing them.
        if (!db->available())
            GTEST_SKIP() << "no test server for this engine (see tests/services/start.sh)";
        plugin = std::make_unique<Plugin>(args);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // manager without checking it.
        ASSERT_TRUE(plugin->start());
        users = plugin->users.get();
    }

    // A failed login is recorded as a test failure and yields a null user, so it is reported by
    // name and not as a bad variant access.
    VornPHPX::Auth::User login(const QString& name, const QString& password)
    {
        auto result = users->authenticate(password_request(name, password));
        EXPECT_TRUE(std::holds_alternative<VornPHPX::Auth::User>(result)) << name.toStdString();
        return std::holds_alternative<VornPHPX::Auth::User>(result) ? std::get<VornPHPX::Auth::User>(result)
                                                                   : VornPHPX::Auth::User();
    }

    unsigned bits(const VornPHPX::Auth::User& user, const char* service)
    {
        // The service must already be registered, as the id is dereferenced unchecked. The
        // fallback of 99 keeps a result without a value from passing as 0, which means no
        // permissions.
        return users->userPermissions(user, *users->findServiceId(QString::fromLatin1(service))).value_or(99);
    }

    // Declared first and therefore destroyed last, after the plug-in that works on it.
    std::unique_ptr<Database> db;
    Session::Args args;
    std::unique_ptr<Plugin> plugin;
    // Not owned; it points into the plug-in and is valid as long as that lives.
    Session::UserManager* users = nullptr;
};

} // namespace

// serviceId registers a service that the database knows, while findServiceId only looks among
// those already registered.
TEST_P(Acl, ServiceRegistry)
{
    LogCapture log;
    const auto mon = users->serviceId(QStringLiteral("mon"));
    ASSERT_TRUE(mon);
    EXPECT_TRUE(log.contains("Registered service 'mon' with ID " + std::to_string(*mon)));
    EXPECT_FALSE(users->serviceId(QStringLiteral("nope")));
    EXPECT_TRUE(log.contains("No service with the name 'nope'"));
    // The lookup returns the id handed out by the registration.
    EXPECT_EQ(users->findServiceId(QStringLiteral("mon")), mon);
    EXPECT_FALSE(users->findServiceId(QStringLiteral("ct"))); // in the table, never registered
    EXPECT_EQ(users->services(), QStringList{QStringLiteral("mon")});
}

// Alice is in three groups. For jq, readers give 4 and writers give 2, so she holds 4 | 2 = 6; the
// third group grants 0 on another service.
TEST_P(Acl, PermissionsAreTheOrOfEnabledGroupsAsOfTheLastLogin)
{
    // Registered before the login, because only then does the login's snapshot include them.
    users->serviceId(QStringLiteral("jq"));
    users->serviceId(QStringLiteral("conf"));
    const quint32 uid = db->add_user(QStringLiteral("alice"), QStringLiteral("pw"));
    const quint32 readers = db->add_group(QStringLiteral("readers"));
    const quint32 writers = db->add_group(QStringLiteral("writers"));
    const quint32 nothing = db->add_group(QStringLiteral("nothing"));
    for (quint32 g : {readers, writers, nothing})
        db->add_member(uid, g);
    db->set_permissions(readers, QStringLiteral("jq"), 4);
    db->set_permissions(writers, QStringLiteral("jq"), 2);
    db->set_permissions(nothing, QStringLiteral("conf"), 0);

    VornPHPX::Auth::User alice = login(QStringLiteral("alice"), QStringLiteral("pw"));
    EXPECT_EQ(bits(alice, "jq"), 6u);
    EXPECT_EQ(bits(alice, "conf"), 0u);
    const VornPHPX::Session session = session_of(alice);
    const unsigned jq = *users->findServiceId(QStringLiteral("jq"));
    EXPECT_TRUE(users->authorize(session, jq, 6));
    EXPECT_TRUE(users->authorize(session, jq, 2));
    // 6 has bits 4 and 2 but not 1.
    EXPECT_FALSE(users->authorize(session, jq, 1));

    // Changes count from the next login: a disabled group, a service registered after the login.
    db->exec(QStringLiteral("UPDATE {t}_groups SET is_disabled=TRUE WHERE name='writers'"));
    const unsigned mon = *users->serviceId(QStringLiteral("mon"));
    db->set_permissions(readers, QStringLiteral("mon"), 4);
    // Still the snapshot of the first login, although writers are disabled by now.
    EXPECT_EQ(bits(alice, "jq"), 6u);
    EXPECT_FALSE(users->authorize(session, mon, 4));
    alice = login(QStringLiteral("alice"), QStringLiteral("pw"));
    // Without writers only the 4 from readers is left.
    EXPECT_EQ(bits(alice, "jq"), 4u);
    EXPECT_TRUE(users->authorize(session_of(alice), mon, 4));

    // The same id under another kind of user holds nothing here.
    for (quint8 kind : {VornPHPX::Auth::UserData::Ldap, VornPHPX::Auth::UserData::Oidc, VornPHPX::Auth::UserData::Unknown}) {
        VornPHPX::Auth::User other(new VornPHPX::Auth::UserData);
        other->kind = kind;
        other->uid = uid;
        other->name = QStringLiteral("alice");
        // A user id means something only together with its kind: the same number from another
        // source must not inherit the local user's rights.
        EXPECT_EQ(bits(other, "jq"), 0u) << int(kind);
        EXPECT_FALSE(users->authorize(session_of(other), jq, 4)) << int(kind);
    }
}

TEST_P(Acl, SystemTemporaryAndBeforeInit)
{
    VornPHPX::Auth::User system(new VornPHPX::Auth::UserData);
    system->kind = VornPHPX::Auth::UserData::System;
    system->name = QStringLiteral("root");
    // System users are granted everything, even on an id that was never registered.
    EXPECT_TRUE(users->authorize(session_of(system), 424242, 7));

    // This session has no user, so it must be refused whatever it asks for.
    VornPHPX::Session temporary(new VornPHPX::SessionData);
    temporary->sid = "temp-sid";
    LogCapture log;
    EXPECT_FALSE(users->authorize(temporary, 1, 4));
    // The log carries a fingerprint in place of the session id itself.
    EXPECT_TRUE(log.contains("Invalid session " + VornPHPX::fingerprint(temporary->sid).toStdString()));

    // Built from the same settings but never initialised; it must refuse even the system user
    // accepted above.
    Session::UserManager idle(args);
    EXPECT_FALSE(idle.authorize(session_of(system), 1, 4));
    EXPECT_FALSE(idle.userPermissions(system, 1));
    EXPECT_TRUE(idle.services().isEmpty());
    VornPHPX::IUserManager::AclMap acl;
    EXPECT_EQ(idle.loadUserAcl(1, acl)->message, QStringLiteral("Not initialized"));
    QSignalSpy failed(&idle, &VornPHPX::IUserManager::authFailed);
    idle.authenticateAsync(temporary, password_request(QStringLiteral("admin"), QStringLiteral("x")));
    // No event loop runs in between, so the failure has to be signalled within the call itself.
    ASSERT_EQ(failed.count(), 1);
    const auto failure = failed.at(0).at(1).value<VornPHPX::Auth::Failure>();
    EXPECT_EQ(failure.reason, VornPHPX::Auth::Failure::InternalError);
    EXPECT_EQ(failure.message, QStringLiteral("Not initialized"));

    // finalize unregisters also after no init.
    FakeApp app;
    // Registered by hand, since no init did it, to give finalize something to remove.
    app.registerInterface("IUserManager", &idle);
    idle.finalize(&app);
    EXPECT_EQ(app.getInterface("IUserManager"), nullptr);
}

TEST_P(Acl, GroupAclsForOtherUserManagersAndUnsupportedRequests)
{
    users->serviceId(QStringLiteral("fleet"));
    const quint32 viewers = db->add_group(QStringLiteral("viewers"));
    const quint32 off = db->add_group(QStringLiteral("off"), true);
    db->set_permissions(viewers, QStringLiteral("fleet"), 4);
    db->set_permissions(off, QStringLiteral("fleet"), 3);
    const unsigned fleet = *users->findServiceId(QStringLiteral("fleet"));

    // Loading adds to what the map already holds: the initial 1 and the 4 from viewers make 5. The
    // disabled group's 3 would have made it 7, and the unknown name is passed over without an
    // error.
    VornPHPX::IUserManager::AclMap acl{{fleet, 1}};
    EXPECT_FALSE(users->loadGroupsAcl({QStringLiteral("viewers"), QStringLiteral("off"), QStringLiteral("ghost")}, acl));
    EXPECT_EQ(acl.value(fleet), 5u);
    // No entries for other services are added.
    EXPECT_EQ(acl.size(), 1);

    // The default group holds 7 on every default service.
    VornPHPX::IUserManager::AclMap admin;
    // The map starts empty, so all three bits come from the stored permissions of user 1.
    EXPECT_FALSE(users->loadUserAcl(1, admin));
    EXPECT_EQ(admin.value(fleet), 7u);

    VornPHPX::Auth::Request token(new VornPHPX::Auth::RequestData);
    // The local manager handles passwords only, so an id token is turned down as an invalid
    // request and not as a failed login.
    token->kind = VornPHPX::Auth::RequestData::IdToken;
    token->provider = QStringLiteral("idp");
    const auto result = users->authenticate(token);
    ASSERT_TRUE(std::holds_alternative<VornPHPX::Auth::Failure>(result));
    EXPECT_EQ(std::get<VornPHPX::Auth::Failure>(result).reason, VornPHPX::Auth::Failure::InvalidRequest);
    EXPECT_EQ(std::get<VornPHPX::Auth::Failure>(result).message, QStringLiteral("Unsupported authentication request type"));
    EXPECT_EQ(std::get<VornPHPX::Auth::Failure>(result).backend, QStringLiteral("local"));
}

// A repeated init on the same application must succeed, forget the registered services and leave
// the same manager published.
TEST_P(Acl, SecondInitStartsWithEmptyCaches)
{
    users->serviceId(QStringLiteral("jq"));
    ASSERT_TRUE(users->init(&plugin->app));
    EXPECT_TRUE(users->services().isEmpty());
    // The service can be registered again after its cache entry is gone.
    EXPECT_TRUE(users->serviceId(QStringLiteral("jq")));
    EXPECT_EQ(plugin->app.getInterface("IUserManager"), users);
}

// Each test runs once per engine, and the engine's name becomes part of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, Acl, testing::Values(Engine::Sqlite, Engine::Psql, Engine::Mysql), engine_name);
