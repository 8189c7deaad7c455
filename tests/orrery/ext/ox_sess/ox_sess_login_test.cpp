/*
 * Checks password login through the session plugin, from the JSON request down to the stored user
 * row, once for each database engine. The fixture creates a database, start() builds a plugin on
 * it, and the tests then compare replies with columns read straight from the tables. Pauses are
 * crossed by advancing the plugin's clock, so exact millisecond limits can be tested without
 * waiting. Two further suites need no fixture: one calculates throttle delays without a database,
 * the other breaks the user table on SQLite to see how an unrecorded failure is handled.
 */
#include "ox_sess_harness.h"

#include <ox_sess_args.h>
#include <ox_sess_db.h>
#include <ox_sess_manager.h>
#include <ox_sess_usermanager.h>
#include <ox_sess_userdb.h>

#include <cstdlib>

using namespace OxSessTest;

namespace {


// Sets an environment variable for the scope.
class EnvVar
{
public:
    EnvVar(const char* name, const char* value) : m_name(name) { qputenv(name, value); }
    // Removes the variable instead of bringing back an earlier value, so nothing set here reaches
    // the next test.
    ~EnvVar() { qunsetenv(m_name); }

private:
    // Only the pointer is kept, so the name must outlive this object.
    const char* m_name;
};

// The parameter picks the engine. A test that needs special settings changes args before it calls
// start().
class Login : public testing::TestWithParam<Engine>
{
protected:
    void SetUp() override
    {
        // A password inherited from the shell would give the default user a hash at the first
        // start and break the tests that expect none.
        qunsetenv(Session::UserDbSchema::k_password_env);
        db = std::make_unique<Database>(GetParam());
        // A skip in SetUp also keeps the test body from running, so start() never meets an engine
        // without a server.
        if (!db->available())
            GTEST_SKIP() << "no test server for this engine (see tests/services/start.sh)";
    }

    // Can be called again after plugin.reset() to imitate a restart on the same data. It has to
    // return void because ASSERT_TRUE expands to a plain return.
    void start()
    {
        plugin = std::make_unique<Plugin>(args);
        ASSERT_TRUE(plugin->start());
        plugin->sessions->addClient(&client, client.sender());
    }

    // The answer to one login attempt: the error message, or "OK".
    QString attempt(const QString& user, const QString& password)
    {
        // Each attempt from a fresh connection, as a client that retries does.
        TestClient c;
        plugin->sessions->addClient(&c, c.sender());
        const QJsonObject reply = call_one(*plugin->sessions, c, login_text(user, password));
        // The manager was given the address of the local c, so c is taken out before it goes out
        // of scope.
        plugin->sessions->removeClient(&c);
        if (reply.contains(QLatin1String("result")))
            return QStringLiteral("OK");
        // Every refusal is expected to carry the same code, so only the message tells the reasons
        // apart. EXPECT is used because ASSERT cannot return from a function with a QString
        // result.
        EXPECT_EQ(error_of(reply).value(QLatin1String("code")).toInt(), -32001);
        return error_of(reply).value(QLatin1String("message")).toString();
    }

    // Reads the stored row instead of asking the plugin, so a counter kept only in memory would
    // not pass.
    qint64 failed_count(const QString& name)
    {
        return db->scalar(QStringLiteral("SELECT failed_count FROM {t}_users WHERE name=:n"), {{QStringLiteral(":n"), name}})
            .toLongLong();
    }
    bool is_locked(const QString& name)
    {
        return db->scalar(QStringLiteral("SELECT is_locked FROM {t}_users WHERE name=:n"), {{QStringLiteral(":n"), name}})
            .toBool();
    }

    // Members are destroyed in reverse order, so the plugin goes before the args it was built from
    // and the database it works on.
    std::unique_ptr<Database> db;
    Session::Args args;
    std::unique_ptr<Plugin> plugin;
    TestClient client;
};

// These texts are compared whole, so a change of wording in the plugin has to be made here too.
const QString k_failed = QStringLiteral("Authentication failed");
const QString k_locked = QStringLiteral("Account locked. Contact your administrator.");
const QString k_paused = QStringLiteral("Login temporarily paused, try again later.");

} // namespace

TEST_P(Login, FreshDatabaseIsSeeded)
{
    start();
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT value FROM {t}_properties")).toString(), QStringLiteral("2.1"));
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT COUNT(*) FROM {t}_services")).toInt(), 6);
    // The total above and this filtered count are both 6, so no service outside the list was
    // seeded.
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT COUNT(*) FROM {t}_services WHERE name IN "
                                        "('conf','kite','ct','mon','jq','fleet')"))
                  .toInt(),
              6);
    // SetUp cleared the password variable, so seeding has nothing to hash and the column stays
    // null.
    EXPECT_TRUE(db->scalar(QStringLiteral("SELECT hash FROM {t}_users WHERE name='admin' AND is_default")).isNull());
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT COUNT(*) FROM {t}_users u INNER JOIN {t}_user_groups ug ON "
                                        "ug.user_id=u.id INNER JOIN {t}_groups g ON g.id=ug.group_id "
                                        "WHERE u.name='admin' AND g.name='admin' AND g.is_default"))
                  .toInt(),
              1);
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT COUNT(*) FROM {t}_permissions WHERE permissions=7")).toInt(), 6);
}

// The request names no user, only a token, and is answered for the default user admin. With no
// password to guess, the refusal leaves the failure counter at 0.
TEST_P(Login, DefaultUserWithoutPasswordIsToldHowToSetOne)
{
    start();
    const QJsonObject reply = call_one(*plugin->sessions, client,
                                       QStringLiteral(R"({"id": 1, "method": "session.create", "params": {"token": "x"}})"));
    EXPECT_EQ(error_of(reply).value(QLatin1String("code")).toInt(), -32001);
    EXPECT_EQ(error_of(reply).value(QLatin1String("message")).toString(),
              QStringLiteral("No password is set for this user. Set one with 'orreryctl access user password admin'."));
    EXPECT_EQ(failed_count(QStringLiteral("admin")), 0);
}

TEST_P(Login, DefaultPasswordFromTheEnvironment)
{
    {
        // The variable exists only while the plugin starts. The login further down runs after it
        // is gone, so it must work from what the start stored.
        EnvVar password(Session::UserDbSchema::k_password_env, "Start-123");
        start();
    }
    // The result of findServiceId is dereferenced just below, so jq has to be known by then.
    plugin->users->serviceId(QStringLiteral("jq"));
    plugin->sessions->registerHandler(QStringLiteral("jq"), *plugin->users->findServiceId(QStringLiteral("jq")),
                                      [](const VornPHPX::Session&, const QString&, const QJsonObject&) {
                                          // No request is sent to jq here, so the handler can
                                          // return null.
                                          return std::unique_ptr<QJsonObject>();
                                      },
                                      VornPHPX::ISession::RequiresUser | VornPHPX::ISession::HasPermissions);
    LogCapture log;
    const QJsonObject reply = call_one(*plugin->sessions, client,
                                       QStringLiteral(R"({"id": 1, "method": "session.create", "params": {"token": "Start-123"}})"));
    const QJsonObject result = reply.value(QLatin1String("result")).toObject();
    // Stops with the whole reply printed, since the lookups below would otherwise fail one by one
    // on an empty object.
    ASSERT_FALSE(result.isEmpty()) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_EQ(result.value(QLatin1String("user")).toObject().value(QLatin1String("name")).toString(), QStringLiteral("admin"));
    EXPECT_EQ(result.value(QLatin1String("user")).toObject().value(QLatin1String("type")).toString(), QStringLiteral("local"));
    EXPECT_EQ(result.value(QLatin1String("version")).toObject().value(QLatin1String("api")).toString(),
              QStringLiteral("20250603"));
    EXPECT_EQ(result.value(QLatin1String("version")).toObject().value(QLatin1String("product")).toString(),
              QStringLiteral("Orrery"));
    EXPECT_TRUE(result.value(QLatin1String("version")).toObject().value(QLatin1String("build")).toString().startsWith(
        QLatin1Char('#')));
    EXPECT_TRUE(result.value(QLatin1String("database")).toObject().contains(QLatin1String("dsn")));
    EXPECT_TRUE(log.contains("for user local://'admin' (ID: 1) with permissions jq:rwx"));

    // Sent through the same client as the login, because the session belongs to that connection. A
    // fresh client, as attempt() uses, would not be logged in.
    const QJsonObject ns = call_one(*plugin->sessions, client, QStringLiteral(R"({"id": 2, "method": "session.namespaces"})"));
    const QJsonArray list = ns.value(QLatin1String("result")).toArray();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject().value(QLatin1String("permissions")).toString(), QStringLiteral("rwx"));

    // The hash is stored, never the password; a later start with the variable leaves it alone.
    const QString hash = db->scalar(QStringLiteral("SELECT hash FROM {t}_users WHERE name='admin'")).toString();
    EXPECT_TRUE(hash.startsWith(QLatin1Char('$')));
    EXPECT_FALSE(hash.contains(QLatin1String("Start-123")));
    // The old plugin is gone before the database restarts, and start() then builds a new one on
    // the kept data.
    plugin.reset();
    db->restart();
    EnvVar again(Session::UserDbSchema::k_password_env, "Other-456");
    // Capturing begins before start() because the warning is written during the start.
    LogCapture restart_log;
    start();
    EXPECT_EQ(db->scalar(QStringLiteral("SELECT hash FROM {t}_users WHERE name='admin'")).toString(), hash);
    EXPECT_TRUE(restart_log.contains("The ORRERY_DEFAULT_PASSWORD environment variable is set but the default user "
                                     "'admin' already has a password; the variable is ignored."));
}

TEST_P(Login, LockoutAfterTheFifthFailureWithThrottledPauses)
{
    start();
    db->add_user(QStringLiteral("alice"), QStringLiteral("right"));
    // Pauses of 500, 1000, 2000 and 4000 ms after the first four failures.
    const int pauses[] = {500, 1000, 2000, 4000};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(attempt(QStringLiteral("alice"), QStringLiteral("wrong")), k_failed);
        EXPECT_EQ(failed_count(QStringLiteral("alice")), i + 1);
        // In the first round the clock stops at 499 of 500 ms, so the login is refused. One more
        // millisecond ends the pause and the next round's attempt is judged again. This also shows
        // that a refused attempt does not extend the pause.
        plugin->clock.advance_ms(pauses[i] - 1);
        // Inside the pause even the right password is not looked at, and nothing is counted.
        EXPECT_EQ(attempt(QStringLiteral("alice"), QStringLiteral("right")), k_paused);
        EXPECT_EQ(failed_count(QStringLiteral("alice")), i + 1);
        plugin->clock.advance_ms(1);
    }
    EXPECT_FALSE(is_locked(QStringLiteral("alice")));
    // The fifth failure is answered with the lock message itself, not with the usual failure text
    // first.
    EXPECT_EQ(attempt(QStringLiteral("alice"), QStringLiteral("wrong")), k_locked);
    EXPECT_EQ(failed_count(QStringLiteral("alice")), 5);
    EXPECT_TRUE(is_locked(QStringLiteral("alice")));
    // An hour is far beyond any pause, so the refusal that follows comes from the lock and not
    // from throttling.
    plugin->clock.advance_ms(3600 * 1000);
    EXPECT_EQ(attempt(QStringLiteral("alice"), QStringLiteral("right")), k_locked);

    // The lock survives a restart.
    plugin.reset();
    db->restart();
    start();
    EXPECT_EQ(attempt(QStringLiteral("alice"), QStringLiteral("right")), k_locked);
}

TEST_P(Login, SuccessResetsTheCounterAndOtherRefusals)
{
    start();
    db->add_user(QStringLiteral("bob"), QStringLiteral("pw"));
    // The nullopt leaves carol without a password, and the final true makes dave a disabled user.
    db->add_user(QStringLiteral("carol"), std::nullopt);
    db->add_user(QStringLiteral("dave"), QStringLiteral("pw"), true);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(attempt(QStringLiteral("bob"), QStringLiteral("x")), k_failed);
        // Ten seconds outlast the longest pause reached here, 2000 ms after the third failure, so
        // each attempt is really judged.
        plugin->clock.advance_ms(10000);
    }
    EXPECT_EQ(failed_count(QStringLiteral("bob")), 3);
    EXPECT_EQ(attempt(QStringLiteral("bob"), QStringLiteral("pw")), QStringLiteral("OK"));
    EXPECT_EQ(failed_count(QStringLiteral("bob")), 0);
    // The next failure starts again at the first pause.
    EXPECT_EQ(attempt(QStringLiteral("bob"), QStringLiteral("x")), k_failed);
    // Had the count gone on from 3, this pause would last 4000 ms and the login at 500 ms would
    // still be refused.
    plugin->clock.advance_ms(499);
    EXPECT_EQ(attempt(QStringLiteral("bob"), QStringLiteral("pw")), k_paused);
    plugin->clock.advance_ms(1);
    EXPECT_EQ(attempt(QStringLiteral("bob"), QStringLiteral("pw")), QStringLiteral("OK"));

    // Unknown users read like wrong passwords and are not throttled.
    EXPECT_EQ(attempt(QStringLiteral("nobody"), QStringLiteral("x")), k_failed);
    // The clock has not moved since the previous attempt, so a known user would get the pause
    // message here.
    EXPECT_EQ(attempt(QStringLiteral("nobody"), QStringLiteral("x")), k_failed);

    EXPECT_EQ(attempt(QStringLiteral("carol"), QStringLiteral("x")),
              QStringLiteral("No password is set for this user. Contact your administrator."));
    EXPECT_EQ(failed_count(QStringLiteral("carol")), 0);

    // A disabled user is refused only after the right password, which still resets its counter.
    EXPECT_EQ(attempt(QStringLiteral("dave"), QStringLiteral("x")), k_failed);
    EXPECT_EQ(failed_count(QStringLiteral("dave")), 1);
    // Gets past the 500 ms pause from the first failure, otherwise the disabled check would not be
    // reached.
    plugin->clock.advance_ms(1000);
    EXPECT_EQ(attempt(QStringLiteral("dave"), QStringLiteral("pw")),
              QStringLiteral("User is disabled. Contact your administrator."));
    EXPECT_EQ(failed_count(QStringLiteral("dave")), 0);
}

TEST_P(Login, TokenHashDirectiveStandsInForTheDefaultUsersMissingHash)
{
    // The directive holds the SHA-256 of the password as hex text and is set before start() builds
    // the plugin from args.
    args.auth_token_hash = sha256_hex(QStringLiteral("from-ini")).toLatin1();
    start();
    EXPECT_EQ(attempt(QStringLiteral("admin"), QStringLiteral("from-ini")), QStringLiteral("OK"));
    EXPECT_EQ(attempt(QStringLiteral("admin"), QStringLiteral("other")), k_failed);
}

INSTANTIATE_TEST_SUITE_P(Engines, Login, testing::Values(Engine::Sqlite, Engine::Psql, Engine::Mysql), engine_name);

TEST(LoginThrottle, DelayDoublesUpToThirtySeconds)
{
    Session::Args args;
    Session::UserDb db(args);
    // The delay is 500 ms doubled for each attempt after the first and capped at 30000. Attempt 4
    // gives 500 * 8 = 4000, and attempt 7 would give 32000, so the cap applies. Values below 1
    // count as 1, and 33 and 1000 check that a large exponent does not overflow past the cap.
    const std::pair<int, int64_t> defaults[] = {{-5, 500}, {0, 500}, {1, 500}, {2, 1000}, {3, 2000},
                                                {4, 4000}, {7, 30000}, {33, 30000}, {1000, 30000}};
    for (const auto& [attempt, ms] : defaults)
        EXPECT_EQ(db.throttle_delay(attempt).toMilliseconds(), ms) << attempt;

    // Changed after db was built, so the delay has to be worked out from the current args at each
    // call. The fifth attempt would be 3000 * 16 = 48000 and is capped.
    args.initial_throttle_delay = VTime::Duration::fromMilliseconds(3000);
    const std::pair<int, int64_t> slow[] = {{1, 3000}, {2, 6000}, {3, 12000}, {4, 24000}, {5, 30000}};
    for (const auto& [attempt, ms] : slow)
        EXPECT_EQ(db.throttle_delay(attempt).toMilliseconds(), ms) << attempt;

    // Whole milliseconds, rounded to nearest.
    args.initial_throttle_delay = VTime::Duration(0, 100'600'000);
    // 100,600,000 ns is 100.6 ms, which truncation would turn into 100.
    EXPECT_EQ(db.throttle_delay(1).toMilliseconds(), 101);
}

// A failure the database cannot count must not let the guessing go on unmetered.
TEST(LoginFailClosed, UncountedFailureBlocksTheUserUntilItIsStored)
{
    Database db(Engine::Sqlite);
    Session::Args args;
    Plugin plugin(args);
    ASSERT_TRUE(plugin.start());
    db.add_user(QStringLiteral("erin"), QStringLiteral("pw"));
    // The tests below call the user database directly, without a session, so they pass the SHA-256
    // hex of the password and see the exact failure reason.
    Session::UserDb& users = *plugin.users->userDb();
    const QString right = sha256_hex(QStringLiteral("pw"));

    // The counter's update needs this column; the user lookup does not.
    db.exec(QStringLiteral("ALTER TABLE {t}_users RENAME COLUMN last_failed_login_sec TO gone"));
    auto result = users.authenticate_local(QStringLiteral("erin"), sha256_hex(QStringLiteral("bad")));
    ASSERT_TRUE(std::holds_alternative<VornPHPX::Auth::Failure>(result));
    // The caller still sees an ordinary wrong password, although the failure could not be written.
    EXPECT_EQ(std::get<VornPHPX::Auth::Failure>(result).reason, VornPHPX::Auth::Failure::InvalidCredentials);
    // A minute is longer than the 30 second cap, so the next refusal cannot be a normal pause.
    plugin.clock.advance_ms(60000);
    result = users.authenticate_local(QStringLiteral("erin"), right);
    ASSERT_TRUE(std::holds_alternative<VornPHPX::Auth::Failure>(result));
    EXPECT_EQ(std::get<VornPHPX::Auth::Failure>(result).reason, VornPHPX::Auth::Failure::InternalError);

    db.exec(QStringLiteral("ALTER TABLE {t}_users RENAME COLUMN gone TO last_failed_login_sec"));
    // With the column back, the same call that was refused before now stores the owed failure and
    // lets the user in.
    result = users.authenticate_local(QStringLiteral("erin"), right);
    ASSERT_TRUE(std::holds_alternative<quint32>(result));
    // The stored time is the clock's present second, not that of the wrong password a minute
    // earlier.
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT last_failed_login_sec FROM {t}_users WHERE name='erin'")).toLongLong(),
              plugin.clock.now.sec);
}
