// The LDAP user manager as a link of the chain, driven directly: what it passes on, how it judges
// LDAP users, the uids it hands out, the local fallback and the logins it refuses at once.

#include "../kite_db/kite_db_application.h"

#include <ox_ldap_args.h>
#include <ox_ldap_usermanager.h>

#include <QCoreApplication>

#include <utility>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace {

using VornPHPX::Auth::Failure;
using VornPHPX::Auth::UserData;

// Owns the QCoreApplication for the whole run: googletest calls SetUp before the first test and
// TearDown after the last, so the application is destroyed there and not during static
// destruction.
class QtEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so
        // these are static; locals would dangle once SetUp returns.
        static int argc = 1;
        static char name[] = "ox_ldap_usermanager_test";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { app.reset(); }
    std::unique_ptr<QCoreApplication> app;
};

// The initializer runs before main, which registers the environment in time for RUN_ALL_TESTS.
// Googletest takes ownership of the pointer and deletes it. The variable exists for its
// initializer and is not read, hence maybe_unused.
[[maybe_unused]] testing::Environment* const qt_environment = testing::AddGlobalTestEnvironment(new QtEnvironment);

// A registry of named interfaces, as the daemon keeps it.
using FakeApp = kitetest::Application;

// An empty name leaves the name field as it was constructed, and a uid of std::nullopt stays
// distinct from any number, which the tests for users without a uid rely on.
VornPHPX::Auth::User user_of(quint8 kind, std::optional<quint32> uid, const QString& name = QString())
{
    VornPHPX::Auth::User user;
    user->kind = kind;
    user->uid = uid;
    if (!name.isEmpty())
        user->name = name;
    return user;
}

// Every session gets the same sid text; what differs between the sessions is the user they carry,
// and that is what authorize is given to judge.
VornPHPX::Session session_of(const VornPHPX::Auth::User& user)
{
    VornPHPX::Session session(new VornPHPX::SessionData);
    session->sid = "sid";
    session->user = user;
    return session;
}

// The manager below: records what reaches it and answers as told.
class FakePrevious : public VornPHPX::IUserManager
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IUserManager)
public:
    AuthResult authenticate(const VornPHPX::Auth::Request& request) override
    {
        ++sync_calls;
        sync_user = request->user;
        sync_token = request->token;
        return sync_result;
    }
    // A password is judged as `sync_result` says, the answer held back while `hold` is set (as
    // the local manager's pool holds it); an identity-provider token logs in an OIDC user.
    void authenticateAsync(const VornPHPX::Session& sid, const VornPHPX::Auth::Request& request) override
    {
        // Counted before the kind is looked at, so async_calls covers passed-on tokens as well as
        // password checks. A token is answered at once, even while hold is set.
        ++async_calls;
        if (request->kind != VornPHPX::Auth::RequestData::Password) {
            emit authOk(sid, user_of(UserData::Oidc, 3, QStringLiteral("oidc-user")));
            return;
        }
        async_user = request->user;
        async_token = request->token;
        // The result is copied together with its session, so changing sync_result later does not
        // alter an answer already waiting. Without hold the queue is emptied right here, and the
        // signal fires before authenticateAsync returns.
        held.push_back({sid, sync_result});
        if (!hold)
            answer_held();
    }
    void answer_held()
    {
        // The queue is swapped for an empty one before anything is emitted. The signals run their
        // slots synchronously, so a slot that starts another login appends to the new vector and
        // does not disturb this loop.
        for (const auto& [sid, result] : std::exchange(held, {})) {
            if (const auto* user = std::get_if<VornPHPX::Auth::User>(&result))
                emit authOk(sid, *user);
            else
                emit authFailed(sid, std::get<Failure>(result));
        }
    }
    bool authorize(const VornPHPX::Session&, unsigned, unsigned) override
    {
        // The fixed refusal, like the fixed 1 from userPermissions, differs from what the LDAP
        // groups grant in the tests, so a result shows which manager gave it.
        ++authorize_calls;
        return false;
    }
    std::optional<unsigned> userPermissions(const VornPHPX::Auth::User&, unsigned) override
    {
        ++permission_calls;
        return 1;
    }
    // Whatever the name, the id is 9, the service under which the tests file their permissions in
    // the ACL maps.
    std::optional<unsigned> serviceId(const QString&) override { return 9; }
    QStringList services() override { return {QStringLiteral("conf")}; }
    std::optional<unsigned> findServiceId(const QString&) override { return 9; }
    std::optional<Failure> loadGroupsAcl(const QStringList& groups, AclMap& acl) override
    {
        // Keeps the group names it was asked for, then hands out the prepared map; std::nullopt
        // means that loading succeeded.
        seen_groups = groups;
        acl = groups_acl;
        return std::nullopt;
    }
    std::optional<Failure> loadUserAcl(quint32 id, AclMap& acl) override
    {
        seen_user_id = id;
        acl = user_acl;
        return std::nullopt;
    }

    int sync_calls = 0;
    int async_calls = 0;
    bool hold = false;
    std::vector<std::pair<VornPHPX::Session, AuthResult>> held;
    QString async_user;
    QString async_token;
    int authorize_calls = 0;
    int permission_calls = 0;
    QString sync_user;
    QString sync_token;
    // Password logins fail unless a test sets a user here. The variant's alternative decides which
    // signal answer_held emits.
    AuthResult sync_result = Failure{Failure::InvalidCredentials, "local", "Invalid credentials", {}};
    QStringList seen_groups;
    std::optional<quint32> seen_user_id;
    AclMap groups_acl;
    AclMap user_acl;
};

// Builds a manager on top of FakePrevious and collects what it emits. The tests change args after
// SetUp and expect the manager to follow, so it must work on this very object and not on a copy.
class LdapUserManager : public testing::Test
{
protected:
    void SetUp() override
    {
        args.server_url = QStringLiteral("ldap://127.0.0.1:1");
        // Must be registered before init, which looks up the manager to chain to and fails when
        // there is none.
        app.registry["IUserManager"] = &previous;
        manager = std::make_unique<VLdap::UserManager>(args);
        ASSERT_TRUE(manager->init(&app));
        QObject::connect(manager.get(), &VornPHPX::IUserManager::authOk,
                         [this](VornPHPX::Session, VornPHPX::Auth::User user) { oks.push_back(user); });
        QObject::connect(manager.get(), &VornPHPX::IUserManager::authFailed,
                         [this](VornPHPX::Session, Failure failure) { failures.push_back(failure); });
        // authenticate is overloaded, so qOverload picks the signal that carries a login towards
        // the directory. Counting its emission shows that a login got that far without needing a
        // server's answer.
        QObject::connect(manager.get(), qOverload<VornPHPX::Session, VLdap::User>(&VLdap::UserManager::authenticate),
                         [this] { ++sent_to_worker; });
    }
    void TearDown() override
    {
        // A test may have finalized and reset the manager itself, in which case there is nothing
        // left to undo.
        if (manager)
            manager->finalize(&app);
    }

    // The typed name starts out equal to the name; the fallback test sets it apart to show which
    // of the two is passed down.
    VLdap::User record(const QString& name, const QStringList& groups = {}, const QString& password = {})
    {
        VLdap::User user;
        user->name = name;
        user->typed_name = name;
        user->groups = groups;
        user->password = password;
        return user;
    }
    VornPHPX::Auth::Request login(const QString& name, const QString& password,
                                  int kind = VornPHPX::Auth::RequestData::Password)
    {
        VornPHPX::Auth::Request request(new VornPHPX::Auth::RequestData);
        request->kind = kind;
        request->user = name;
        request->token = password;
        return request;
    }

    // Members are destroyed in reverse order, so the registry, the previous manager and args,
    // declared before the manager, outlive it.
    FakeApp app;
    FakePrevious previous;
    VLdap::Args args;
    std::unique_ptr<VLdap::UserManager> manager;
    std::vector<VornPHPX::Auth::User> oks;
    std::vector<Failure> failures;
    int sent_to_worker = 0;
    const VornPHPX::Session sid = session_of(user_of(UserData::Unknown, std::nullopt));
};

TEST_F(LdapUserManager, TakesThePlaceOfThePreviousManagerUntilFinalize)
{
    EXPECT_EQ(app.registry["IUserManager"], manager.get());
    manager->finalize(&app);
    EXPECT_EQ(app.registry["IUserManager"], &previous);
    // Resetting here makes TearDown skip its own finalize.
    manager.reset();

    FakeApp empty;
    VLdap::UserManager lonely(args);
    // With an empty registry init fails, yet the object must stay usable: authorize refuses,
    // loading an ACL reports a failure, and finalize may still be called.
    EXPECT_FALSE(lonely.init(&empty));
    EXPECT_EQ(lonely.authorize(sid, 9, 4), false);
    VornPHPX::IUserManager::AclMap acl;
    EXPECT_EQ(lonely.loadGroupsAcl({}, acl)->message, "Not initialized");
    lonely.finalize(&empty);
}

TEST_F(LdapUserManager, PassesOnWhatItDoesNotServeAndForwardsTheAnswers)
{
    manager->authenticateAsync(sid, login(QString(), QStringLiteral("id-token"), VornPHPX::Auth::RequestData::IdToken));
    EXPECT_EQ(previous.async_calls, 1);
    ASSERT_EQ(oks.size(), 1u);
    EXPECT_EQ(*oks[0]->name, "oidc-user");
    EXPECT_EQ(sent_to_worker, 0);

    // Synchronous logins are the previous manager's too.
    EXPECT_TRUE(std::holds_alternative<Failure>(manager->authenticate(login("alice", "alice-pw"))));
    EXPECT_EQ(previous.sync_calls, 1);
    EXPECT_EQ(manager->serviceId("conf"), 9u);
    EXPECT_EQ(manager->services(), QStringList{"conf"});
}

TEST_F(LdapUserManager, LdapUsersHoldThePermissionsOfTheirMappedGroups)
{
    // Maps service id to permission bits: service 9 with 4. Asking for 4 then succeeds, asking for
    // 2 fails because that bit is not set, and service 10 has no entry, so its permissions are 0.
    previous.groups_acl = {{9, 4}};
    manager->ldap_auth_ok(sid, record("alice", {"readers"}, "secret"));
    ASSERT_EQ(oks.size(), 1u);
    EXPECT_EQ(oks[0]->kind, UserData::Ldap);
    EXPECT_EQ(oks[0]->uid, 1u);
    EXPECT_EQ(previous.seen_groups, QStringList{"readers"});

    const VornPHPX::Session alice = session_of(oks[0]);
    EXPECT_TRUE(manager->authorize(alice, 9, 4));
    EXPECT_FALSE(manager->authorize(alice, 9, 2));
    EXPECT_FALSE(manager->authorize(alice, 10, 4));
    EXPECT_EQ(manager->userPermissions(oks[0], 9), 4u);
    EXPECT_EQ(manager->userPermissions(oks[0], 10), 0u);
    // The sum is zero only if neither counter moved, so the LDAP user was judged entirely from the
    // permissions stored at login.
    EXPECT_EQ(previous.authorize_calls + previous.permission_calls, 0);

    // A local user with the same number is the previous manager's to judge.
    EXPECT_FALSE(manager->authorize(session_of(user_of(UserData::Local, 1)), 9, 4));
    EXPECT_EQ(manager->userPermissions(user_of(UserData::Local, 1), 9), 1u);
    EXPECT_EQ(previous.authorize_calls, 1);
    EXPECT_EQ(previous.permission_calls, 1);
    // An LDAP user without a uid holds nothing.
    EXPECT_FALSE(manager->authorize(session_of(user_of(UserData::Ldap, std::nullopt)), 9, 4));
    EXPECT_EQ(manager->userPermissions(user_of(UserData::Ldap, std::nullopt), 9), std::nullopt);

    // Another user gets the next uid; a new login keeps the first uid and replaces the permissions.
    previous.groups_acl = {};
    manager->ldap_auth_ok(sid, record("bob"));
    previous.groups_acl = {{9, 6}};
    // Alice keeps uid 1, and 6 holds the bits 4 and 2. The session made from her first login
    // therefore gains permission 2 below, since permissions are looked up by uid.
    manager->ldap_auth_ok(sid, record("alice", {"writers"}));
    ASSERT_EQ(oks.size(), 3u);
    EXPECT_EQ(oks[1]->uid, 2u);
    EXPECT_EQ(oks[2]->uid, 1u);
    EXPECT_TRUE(manager->authorize(alice, 9, 2));
    EXPECT_FALSE(manager->authorize(session_of(oks[1]), 9, 4));
}

TEST_F(LdapUserManager, TheLocalFallbackGivesTheSessionTheLocalUser)
{
    const Failure directory{0, "ldap", "Invalid credentials", {}};
    // Off: the directory's answer stands, nothing is asked below.
    VLdap::User attempt = record("admin", {}, "local-pw");
    manager->ldap_auth_failed(sid, attempt, directory);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason, 0);
    EXPECT_EQ(failures[0].message, "Invalid credentials");
    EXPECT_EQ(previous.async_calls, 0);
    // The password is cleared through the shared record even though no fallback ran, so the handle
    // the test holds sees it empty.
    EXPECT_TRUE(attempt->password.isEmpty());

    // On: the previous manager judges the name as the client typed it, and answers later (its
    // password check runs off the main thread); the session then gets the local user.
    args.local_rbac_fallback = true;
    // Holding the answer back separates the request from its result: the checks before answer_held
    // must find the password passed on and wiped, but no login reported yet.
    previous.hold = true;
    previous.sync_result = user_of(UserData::Local, 1, QStringLiteral("Admin"));
    previous.user_acl = {{9, 7}};
    attempt = record("admin", {}, "local-pw");
    attempt->typed_name = QStringLiteral("Admin");
    manager->ldap_auth_failed(sid, attempt, directory);
    EXPECT_EQ(previous.sync_calls, 0);
    EXPECT_EQ(previous.async_user, "Admin");
    EXPECT_EQ(previous.async_token, "local-pw");
    EXPECT_TRUE(attempt->password.isEmpty());
    EXPECT_TRUE(oks.empty());
    previous.answer_held();
    // The local user's own ACL is loaded by uid once the password has been accepted, and the uid
    // is also noted in the attempt's luid.
    EXPECT_EQ(previous.seen_user_id, 1u);
    ASSERT_EQ(oks.size(), 1u);
    EXPECT_EQ(oks[0]->kind, UserData::Local);
    EXPECT_EQ(oks[0]->uid, 1u);
    EXPECT_EQ(attempt->luid, 1u);
    // Answers to logins that were passed on go up the chain unchanged.
    emit previous.authOk(session_of(user_of(UserData::Unknown, std::nullopt)), user_of(UserData::Oidc, 5));
    ASSERT_EQ(oks.size(), 2u);
    EXPECT_EQ(oks[1]->kind, UserData::Oidc);

    // The local failure replaces the directory's; a local user without an id is an internal error.
    previous.hold = false;
    previous.sync_result = Failure{Failure::Locked, "local", "Account locked", {}};
    manager->ldap_auth_failed(sid, record("admin", {}, "pw"), directory);
    // The password is accepted here, but without a uid there is no ACL to load, so the login must
    // end in authFailed. The three failures are one from the directory, one locked account and
    // this one.
    previous.sync_result = user_of(UserData::Local, std::nullopt);
    manager->ldap_auth_failed(sid, record("admin", {}, "pw"), directory);
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[1].message, "Account locked");
    EXPECT_EQ(failures[2].reason, Failure::InternalError);
    EXPECT_EQ(failures[2].message, "Internal error");
    EXPECT_EQ(oks.size(), 2u);
}

TEST_F(LdapUserManager, RefusesEmptyCredentialsAndInvalidNamesBeforeTheDirectory)
{
    // The fallback is on so that a refused login reaching the previous manager would show up in
    // async_calls.
    args.local_rbac_fallback = true;
    // The pattern has to match the whole name: "alice*" contains a matching part and is still
    // refused, and "Alice" fails on its capital letter.
    args.valid_user_regex = std::make_unique<re2::RE2>("[a-z]+", re2::RE2::Quiet);
    manager->authenticateAsync(sid, login(QString(), QStringLiteral("pw")));
    manager->authenticateAsync(sid, login(QStringLiteral("alice"), QString()));
    manager->authenticateAsync(sid, login(QStringLiteral("alice*"), QStringLiteral("pw")));
    manager->authenticateAsync(sid, login(QStringLiteral("Alice"), QStringLiteral("pw")));
    ASSERT_EQ(failures.size(), 4u);
    for (const Failure& f : failures) {
        EXPECT_EQ(f.reason, Failure::InvalidCredentials);
        EXPECT_EQ(f.backend, "ldap");
        EXPECT_EQ(f.message, "Invalid credentials");
    }
    // Neither the directory nor the local fallback was asked.
    EXPECT_EQ(sent_to_worker, 0);
    EXPECT_EQ(previous.async_calls, 0);

    // A valid login as the counterpart: it raises the counter to 1, which shows that the zero
    // above came from the refusals and not from a dead connection.
    manager->authenticateAsync(sid, login(QStringLiteral("alice"), QStringLiteral("pw")));
    EXPECT_EQ(sent_to_worker, 1);
}

} // namespace

#include "ox_ldap_usermanager_test.moc"
