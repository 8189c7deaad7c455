// Opening the user database on SQLite: a missing database leaves nothing behind, a read-only file
// reads but refuses changes, the schema version must be exactly 2.1 and is never written, and a
// file or folder that every local user may write is refused. The password prompt and the
// empty-password question in a pseudo-terminal.

#include "access_fixture.h"
#include "child_process.h"
#include "other_account.h"

#include <QDir>

#include <pwd.h>
#include <sys/stat.h>

using namespace AccessTest;
using OrreryCtlTest::Child;

class AccessOpening : public AccessDatabase
{
};

TEST_P(AccessOpening, MissingDatabaseLeavesNothingBehind)
{
    const QString missing = m_dir.filePath(QStringLiteral("nowhere/db"));
    write_config({QStringLiteral("database.path=%1").arg(missing)});
    const Outcome o = ctl({"user", "list"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "\nRBAC database '" + missing.toStdString() +
                         "/user.db' does not exist\nPlease run the Orrery daemon once to initialize databases\n");
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath(QStringLiteral("nowhere"))));

    // A folder without the file: no file is made either.
    QDir().mkpath(missing);
    EXPECT_EQ(ctl({"group", "add", "g"}).status, 1);
    EXPECT_FALSE(QFileInfo::exists(missing + QStringLiteral("/user.db")));
}

TEST_P(AccessOpening, SchemaVersionMustBeExactlyTheCurrentOne)
{
    sql(QStringLiteral("DELETE FROM {p}_properties WHERE key='SCHEMA_VERSION'"));
    const Outcome none = ctl({"user", "list"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "\nRBAC database is not initialized.\nPlease run the Orrery daemon once to initialize databases.\n");
    // Nothing was written into the database.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM {p}_properties")), QStringLiteral("0"));

    for (const char* version : {"2.0", "2.10"}) {
        sql(QStringLiteral("DELETE FROM {p}_properties"));
        sql(QStringLiteral("INSERT INTO {p}_properties (key, value) VALUES ('SCHEMA_VERSION', '%1')").arg(version));
        const Outcome o = ctl({"user", "list"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "\nRBAC database schema version mismatch: expected 2.1, actual " + std::string(version) +
                             "\nPlease run the Orrery daemon once to upgrade database schemas.\n");
    }
}

// Whoever may write the file or its folder may change every account: refused before opening.
TEST_P(AccessOpening, WritableByEveryoneIsRefused)
{
    const QByteArray folder = QFile::encodeName(db_dir());
    const QByteArray file = QFile::encodeName(db_file());
    ::chmod(folder.constData(), 0777);
    const Outcome open_folder = ctl({"user", "list"});
    EXPECT_EQ(open_folder.status, 1);
    EXPECT_EQ(open_folder.out, "");
    EXPECT_EQ(open_folder.err, "\nRBAC database directory '" + db_dir().toStdString() +
                                   "' can be written by every local user\nRefusing to open it; remove the write "
                                   "permission of others (chmod o-w)\n");
    ::chmod(folder.constData(), 0755);
    ::chmod(file.constData(), 0666);
    const Outcome open_file = ctl({"user", "list"});
    EXPECT_EQ(open_file.status, 1);
    EXPECT_NE(open_file.err.find("\nRBAC database '" + db_file().toStdString() + "' can be written by every local user\n"),
              std::string::npos);
    ::chmod(file.constData(), 0644);
    EXPECT_EQ(ctl({"user", "list"}).status, 0);
}

// A file its user may read but not write: listings work, every change is refused.
TEST_P(AccessOpening, ReadOnlyFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the tool as another account";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    if (!OrreryCtlTest::runnable_by(nobody->pw_uid, nobody->pw_gid, build_dir() + QStringLiteral("/bin/orreryctl")))
        GTEST_SKIP() << "the build tree is not reachable by 'nobody'";
    for (const QString& path : {m_dir.path(), db_dir()})
        ::chmod(QFile::encodeName(path).constData(), 0755);
    ::chmod(QFile::encodeName(db_file()).constData(), 0644);
    ::chmod(QFile::encodeName(config_path()).constData(), 0644);
    const QStringList nobody_launcher{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                                      QStringLiteral("--regid=%1").arg(nobody->pw_gid), QStringLiteral("--clear-groups")};
    const auto as_nobody = [&](std::initializer_list<const char*> words) {
        QStringList args{QStringLiteral("access")};
        for (const char* w : words)
            args << QString::fromUtf8(w);
        return ctl(args, {}, nobody_launcher);
    };
    const Outcome list = as_nobody({"user", "list", "--", "print", "admin", "--", "--", "group", "print", "admin"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_NE(list.out.find("\nUSERS:\n\t1\t*admin"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\nGROUP:\n"), std::string::npos) << list.out;
    for (const auto& words : {std::initializer_list<const char*>{"user", "add", "x"},
                              std::initializer_list<const char*>{"group", "disable", "admin"},
                              std::initializer_list<const char*>{"user", "password", "admin", "pw"},
                              std::initializer_list<const char*>{"group", "set-permissions", "admin", "r", "mon"}}) {
        const Outcome change = as_nobody(words);
        EXPECT_EQ(change.status, 1);
        EXPECT_EQ(change.out, "");
        EXPECT_TRUE(change.err.ends_with("\nThe database file is read-only.\n")) << change.err;
    }
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM {p}_users")), QStringLiteral("1"));
    EXPECT_EQ(value(QStringLiteral("SELECT is_disabled FROM {p}_groups")), QStringLiteral("0"));
}

// orreryctl in a pseudo-terminal of its own.
class AccessTerminal : public AccessDatabase
{
protected:
    std::unique_ptr<Child> start(const std::vector<std::string>& words)
    {
        const std::string binary = (build_dir() + QStringLiteral("/bin/orreryctl")).toStdString();
        const std::string config = config_path().toStdString();
        return std::make_unique<Child>(Child::Stdio::Terminal, [=]() -> std::string {
            ::setenv("ORRERY_CONFIG_FILE", config.c_str(), 1);
            std::vector<std::string> all{binary, "access"};
            all.insert(all.end(), words.begin(), words.end());
            std::vector<char*> argv;
            for (std::string& w : all)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            return "exec failed";
        });
    }

    QString hash() { return value(QStringLiteral("SELECT hash FROM {p}_users WHERE name='admin'")); }
};

TEST_P(AccessTerminal, PasswordPrompt)
{
    {
        auto child = start({"user", "password", "admin"});
        ASSERT_TRUE(child->wait_for("Enter password: "));
        child->type("t0p-secret\n");
        ASSERT_TRUE(child->wait_for("Re-enter password: "));
        child->type("t0p-secret\n");
        int status = 0;
        child->finish(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child->output();
        EXPECT_NE(child->output().find("\nUser 'admin' password set\n"), std::string::npos) << child->output();
        EXPECT_EQ(child->output().find("t0p-secret"), std::string::npos) << child->output();
    }
    const QString stored = hash();
    EXPECT_TRUE(stored.startsWith(QStringLiteral("$pbkdf2-sha256$600000$"))) << stored.toStdString();
    {
        auto child = start({"user", "password", "admin"});
        ASSERT_TRUE(child->wait_for("Enter password: "));
        child->type("one\n");
        ASSERT_TRUE(child->wait_for("Re-enter password: "));
        child->type("two\n");
        int status = 0;
        child->finish(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
        EXPECT_NE(child->output().find("Passwords do not match\n"), std::string::npos) << child->output();
    }
    EXPECT_EQ(hash(), stored);
}

// An empty password asks first; no keeps everything, Enter (yes) clears it and unlocks the user.
TEST_P(AccessTerminal, EmptyPasswordQuestion)
{
    ASSERT_EQ(ctl({"user", "password", "admin", "before"}).status, 0);
    sql(QStringLiteral("UPDATE {p}_users SET is_locked=TRUE, failed_count=5 WHERE name='admin'"));
    const QString stored = hash();
    const char* const question =
        "Using an empty password disables the user. Are you sure you want to continue? [Y/n]: ";
    for (const char* answer : {"n\n", "\n"}) {
        auto child = start({"user", "password", "admin"});
        ASSERT_TRUE(child->wait_for("Enter password: "));
        child->type("\n");
        ASSERT_TRUE(child->wait_for("Re-enter password: "));
        child->type("\n");
        ASSERT_TRUE(child->wait_for(question)) << child->output();
        child->type(answer);
        int status = 0;
        child->finish(&status);
        const bool yes = answer[0] == '\n';
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (yes ? 0 : 1)) << child->output();
        EXPECT_EQ(child->output().find("\nUser 'admin' password cleared\n") != std::string::npos, yes) << child->output();
        EXPECT_EQ(hash(), yes ? QStringLiteral("") : stored);
        EXPECT_EQ(value(QStringLiteral("SELECT is_locked FROM {p}_users WHERE name='admin'")),
                  yes ? QStringLiteral("0") : QStringLiteral("1"));
    }
    EXPECT_EQ(value(QStringLiteral("SELECT hash IS NULL FROM {p}_users WHERE name='admin'")), QStringLiteral("1"));
    const Outcome list = ctl({"user", "list"});
    EXPECT_NE(list.out.find("no password"), std::string::npos);
}

// Without a terminal the password is one line of standard input; a password word still works,
// with a warning; no password or hash reaches any output, even at the most verbose log level.
TEST_P(AccessTerminal, PasswordFromStandardInputAndNothingLeaks)
{
    const Outcome piped = ctl(QStringList{"-DDD", "access", "user", "password", "admin"}, "piped-s3cret\n");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("\nUser 'admin' password set\n"), std::string::npos);
    EXPECT_EQ(piped.out.find("Enter password"), std::string::npos);
    const QString stored = hash();
    for (const std::string& text : {piped.out, piped.err}) {
        EXPECT_EQ(text.find("piped-s3cret"), std::string::npos);
        EXPECT_EQ(text.find(stored.toStdString()), std::string::npos);
        EXPECT_EQ(text.find("$pbkdf2"), std::string::npos);
    }
    const Outcome word = ctl(QStringList{"-DDD", "access", "user", "add", "zed", "-p", "w0rd-s3cret", "--", "--",
                                         "user", "password", "zed", "w0rd-s3cret2"});
    EXPECT_EQ(word.status, 0) << word.err;
    EXPECT_NE(word.err.find("\nWarning: a password given on the command line can be seen by other local users\n"),
              std::string::npos);
    for (const std::string& text : {word.out, word.err}) {
        EXPECT_EQ(text.find("w0rd-s3cret"), std::string::npos);
        EXPECT_EQ(text.find("$pbkdf2"), std::string::npos);
    }
    // The end of input gives no password; an empty line asks the question, answered no.
    EXPECT_EQ(ctl({"user", "password", "zed"}, "").status, 1);
    EXPECT_EQ(ctl({"user", "password", "zed"}, "\nn\n").status, 1);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AccessTerminal, ::testing::Values(VDb::Type::Sqlite), engine_name);

INSTANTIATE_TEST_SUITE_P(Sqlite, AccessOpening, ::testing::Values(VDb::Type::Sqlite), engine_name);
