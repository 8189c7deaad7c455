/*
 * Session settings are loaded from an in-memory configuration and checked three ways: by the
 * fields that load() fills, by the text that dump() prints, and by the messages that reach the
 * log. Each test puts its directives into the configuration before it calls load(), since the
 * fields and the dump are read from the result. The last test drives the extension's hooks
 * directly, without a successful init.
 */
#include "ox_sess_harness.h"

#include <iappconfig.h>
#include <ox_sess_args.h>
#include <ox_sess_main.h>

#include <sstream>

using namespace OxSessTest;

namespace {

class TestAppConfig : public VornPHPX::IAppConfig
{
public:
    TestAppConfig() : file(QString(), QStringLiteral("orreryd")) {}
    // Both getters return references to members, so the configuration object must outlive any use
    // of what they return.
    const QString& applicationName() const override { return name; }
    const VornPHPX::ConfigFile& configFile() const override { return file; }

    QString name = QStringLiteral("orreryd");
    // Public so that a test can add directives before load().
    VornPHPX::ConfigFile file;
};

std::string dump(const Session::Args& args)
{
    std::ostringstream out;
    args.dump(out);
    return out.str();
}

} // namespace

TEST(SessionArgs, DefaultsPrintFourLinesWithoutTheTokenHash)
{
    TestAppConfig config;
    Session::Args args;
    ASSERT_TRUE(args.load(&config));
    EXPECT_EQ(args.timeout, 600);
    EXPECT_EQ(args.table_prefix, QStringLiteral("user"));
    EXPECT_EQ(args.max_failed_login_attempts, 5);
    EXPECT_EQ(args.initial_throttle_delay.toMilliseconds(), 500);
    // An unset hash leaves no line in the dump, which is why the text expected below has four
    // lines and not five.
    EXPECT_FALSE(args.auth_token_hash);
    EXPECT_EQ(args.product_description, QStringLiteral("Orrery"));
    EXPECT_EQ(dump(args), "orreryd.session.timeout=600\n"
                          "orreryd.session.database_prefix='user'\n"
                          "orreryd.session.max_failed_login_attempts=5\n"
                          "orreryd.session.initial_throttle_delay=500ms\n");
}

TEST(SessionArgs, TokenHashIsReadButNeverPrinted)
{
    TestAppConfig config;
    // Keys are added without the application name; the dump puts it in front, so session.timeout
    // is printed as orreryd.session.timeout.
    config.file.add_value(QStringLiteral("session.auth_token_hash"), QStringLiteral("$pbkdf2-sha256$1$c2FsdA$a2V5"));
    config.file.add_value(QStringLiteral("session.timeout"), QStringLiteral("30"));
    config.file.add_value(QStringLiteral("session.database_prefix"), QStringLiteral("acl"));
    Session::Args args;
    ASSERT_TRUE(args.load(&config));
    EXPECT_EQ(*args.auth_token_hash, QByteArray("$pbkdf2-sha256$1$c2FsdA$a2V5"));
    const std::string text = dump(args);
    EXPECT_EQ(text.find("pbkdf2"), std::string::npos);
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 on a
    // match, npos otherwise. The lines after the prefix are not compared.
    EXPECT_EQ(text.rfind("orreryd.session.auth_token_hash='********'\norreryd.session.timeout=30\n"
                         "orreryd.session.database_prefix='acl'\n",
                         0),
              0u)
        << text;
}

TEST(SessionArgs, RangesAndMessages)
{
    struct Case {
        const char* key;
        const char* value;
        const char* error; // null: accepted
    };
    // Values sit on both sides of the limits: 3 and 10 attempts pass while 2 and 11 fail, and
    // 100ms and 3s (3000 ms) pass while 99ms and 3001ms fail. An integer error quotes the text as
    // given, a delay error prints the number of milliseconds.
    const Case cases[] = {
        {"session.timeout", "0",
         "Invalid value '0' for the directive 'session.timeout': an integer from 1 to 2147483647 is expected"},
        {"session.timeout", "1", nullptr},
        {"session.max_failed_login_attempts", "3", nullptr},
        {"session.max_failed_login_attempts", "10", nullptr},
        {"session.max_failed_login_attempts", "2",
         "Invalid value '2' for the directive 'session.max_failed_login_attempts': an integer from 3 to 10 is expected"},
        {"session.max_failed_login_attempts", "11",
         "Invalid value '11' for the directive 'session.max_failed_login_attempts': an integer from 3 to 10 is "
         "expected"},
        {"session.initial_throttle_delay", "100ms", nullptr},
        {"session.initial_throttle_delay", "3s", nullptr},
        {"session.initial_throttle_delay", "99ms",
         "Invalid value 99 ms for the directive 'session.initial_throttle_delay' (allowed range is 100 .. 3000 ms)"},
        {"session.initial_throttle_delay", "3001ms",
         "Invalid value 3001 ms for the directive 'session.initial_throttle_delay' (allowed range is 100 .. 3000 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // A new configuration for each case keeps a rejected value from failing the cases after
        // it.
        TestAppConfig config;
        config.file.add_value(QString::fromLatin1(c.key), QString::fromLatin1(c.value));
        // The capture has to exist before load(), which is where the range error is logged.
        LogCapture log;
        Session::Args args;
        EXPECT_EQ(args.load(&config), c.error == nullptr);
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error));
        }
    }
}

TEST(SessionArgs, ObsoleteDatabasePathWarnsAndIsOnlyUsedByTheCheck)
{
    QTemporaryDir dir;
    TestAppConfig config;
    const QString old_path = dir.filePath(QStringLiteral("old.db"));
    config.file.add_value(QStringLiteral("session.user_database_path"), old_path);
    LogCapture log;
    Session::Args args;
    ASSERT_TRUE(args.load(&config));
    EXPECT_TRUE(log.contains("The 'orreryd.session.user_database_path' directive is obsolete and should be removed"));
    EXPECT_EQ(dump(args).find("user_database_path"), std::string::npos);

    // The path configured above is accepted; a different one, user.db in the same directory, is
    // refused.
    EXPECT_TRUE(args.check_obsolete_database_path(old_path));
    EXPECT_FALSE(args.check_obsolete_database_path(dir.filePath(QStringLiteral("user.db"))));
    EXPECT_TRUE(log.contains("Move or rename the SQLite database"));
}

TEST(SessionExtension, HooksWithoutManagers)
{
    Session::Extension ext;
    EXPECT_EQ(ext.apiVersion(), "20260313");
    EXPECT_EQ(ext.name(), "Orrery Session");
    FakeApp app;
    // Before init there is no session manager.
    EXPECT_TRUE(ext.postInit(&app));
    ext.preFinalize(&app);

    // The version is changed before init(), which compares it with the extension's own and gives
    // up on a mismatch. The finalize() that follows therefore has to cope with an extension that
    // was never initialized.
    app.api = "20200101";
    LogCapture log;
    EXPECT_FALSE(ext.init(&app));
    EXPECT_TRUE(log.contains("Requested API version 20200101, but we implement 20260313"));
    ext.finalize(&app);
}
