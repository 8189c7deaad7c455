// The access module beside a running orreryd on the same SQLite user database: a password set by
// the tool logs in over TCP and a cleared one is refused; a change waits for a lock that another
// process holds instead of failing.

#include "json_line_client.h"
#include "transport_daemon.h"

#include <QProcess>

#include <gtest/gtest.h>

using namespace TransportTest;

namespace {

// The -1 is a value the tests never expect, so an Outcome that was not filled in cannot pass for a
// success.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

class AccessBesideDaemon : public ::testing::Test
{
protected:
    // The port is chosen first because configure() writes it into the configuration, which must
    // exist before the daemon starts. Waiting for readiness keeps the tool from running before the
    // daemon is up. A failed assertion here makes googletest skip the test body.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_port = freePort();
        m_daemon = std::make_unique<Daemon>(m_dir.path());
        configure();
        m_daemon->start();
        ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    }

    // Derived fixtures override this to load other modules. It is called from SetUp() and not from
    // a constructor, so the override takes effect, and m_port and m_daemon are already set.
    virtual void configure() { m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_port)}); }

    void start_ctl(QProcess& p, const QStringList& words)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The tool gets the daemon's configuration file, which is how both come to use the same
        // user database. The rest of the environment is inherited.
        env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), m_daemon->configPath());
        p.setProcessEnvironment(env);
        p.start(buildDir() + QStringLiteral("/bin/orreryctl"), QStringList{QStringLiteral("access")} + words);
        // An assertion leaves only this method, so the caller carries on and its own checks have
        // to fail as well.
        ASSERT_TRUE(p.waitForStarted());
    }

    Outcome ctl(const QStringList& words, const QByteArray& input = {})
    {
        QProcess p;
        start_ctl(p, words);
        p.write(input);
        // Closing the channel after the input gives the tool an end of file, so reading more than
        // was supplied ends instead of blocking until the timeout.
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(30000));
        return {p.exitCode(), p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
    }

    // Uses a connection of its own that closes on return, for tests that need only the reply to
    // the login.
    QJsonObject login(const QString& user, const QString& password)
    {
        JsonLineClient client;
        return login(client, user, password);
    }

    // The caller keeps the client, so later calls go over the connection that was logged in.
    QJsonObject login(JsonLineClient& client, const QString& user, const QString& password)
    {
        EXPECT_TRUE(client.connect_tcp(m_port));
        return client.login(user, password);
    }

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    // Declared after m_dir and therefore destroyed before it, so the daemon object is gone when
    // its directory is removed.
    std::unique_ptr<Daemon> m_daemon;
};

} // namespace

TEST_F(AccessBesideDaemon, PasswordSetByTheToolLogsIn)
{
    ASSERT_EQ(ctl({"user", "add", "tina", "-g", "admin"}).status, 0);
    const Outcome set = ctl({"user", "password", "tina"}, "tina-pw\n");
    ASSERT_EQ(set.status, 0) << set.err;
    const QJsonObject ok = login(QStringLiteral("tina"), QStringLiteral("tina-pw"));
    EXPECT_TRUE(ok.contains(QStringLiteral("result"))) << QJsonDocument(ok).toJson().toStdString();

    // One failed login only: more would pause the logins of this address.
    const Outcome cleared = ctl({"user", "password", "tina", ""}, "y\n");
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    const QJsonObject refused = login(QStringLiteral("tina"), QStringLiteral("tina-pw"));
    EXPECT_TRUE(refused.value(QStringLiteral("error"))
                    .toObject()
                    .value(QStringLiteral("message"))
                    .toString()
                    .startsWith(QStringLiteral("No password is set for this user")))
        << QJsonDocument(refused).toJson().toStdString();
    // The id is 2 because tina is the first user added after the default one.
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("User local://'tina' (ID: 2) has no password set")));
}

// Another process holds the write lock (as the daemon does while it commits): the tool's change
// waits for it and then succeeds.
TEST_F(AccessBesideDaemon, ChangesWaitForTheLock)
{
    QProcess holder;
    // Errors of the script arrive in the stream read below, so a failing script shows up as a
    // wrong first line.
    holder.setProcessChannelMode(QProcess::MergedChannels);
    // With isolation_level=None Python opens no transactions of its own, and BEGIN IMMEDIATE takes
    // the write lock at once. The script then blocks in readline() with the lock held. The flush
    // is needed because output to a pipe is buffered, and the test waits for "locked" before it
    // starts the tool.
    holder.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QStringLiteral("import sqlite3, sys\n"
                                                       "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                                       "c.execute('BEGIN IMMEDIATE')\n"
                                                       "c.execute(\"UPDATE user_groups SET comment='held' WHERE id=1\")\n"
                                                       "print('locked', flush=True)\n"
                                                       "sys.stdin.readline()\n"
                                                       "c.execute('COMMIT')\n"
                                                       "print('released', flush=True)\n"),
                  m_dir.filePath(QStringLiteral("db/user.db"))});
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readLine().trimmed(), QByteArray("locked"));

    QProcess tool;
    start_ctl(tool, {QStringLiteral("user"), QStringLiteral("add"), QStringLiteral("waiter"), QStringLiteral("-g"),
                     QStringLiteral("admin")});
    tool.closeWriteChannel();
    // Still waiting while the lock is held.
    EXPECT_FALSE(tool.waitForFinished(700));
    // Any line ends the script's readline() and lets it commit, which frees the lock for the tool.
    holder.write("go\n");
    ASSERT_TRUE(holder.waitForFinished(10000));
    ASSERT_TRUE(tool.waitForFinished(10000));
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_EQ(tool.readAllStandardOutput().toStdString(),
              "\nUser 'waiter' added\n\nUser 'waiter' added to the group 'admin'\n");
    const Outcome group = ctl({"group", "print", "admin"});
    // The comment was written by the lock holder and the membership by the tool, so finding both
    // shows that neither change was lost.
    EXPECT_NE(group.out.find("\theld\n"), std::string::npos) << group.out;
    EXPECT_NE(group.out.find("waiter"), std::string::npos) << group.out;
}

// With code tracing loaded: read on the service ct, given by the tool to a group, lets its user list
// traces but not delete them.
class AccessWithCodeTracing : public AccessBesideDaemon
{
protected:
    // Replaces the base configuration, so the socket interface has to be given again. The traces
    // go into the temporary directory and disappear with it.
    void configure() override
    {
        const QString plugins = buildDir() + QStringLiteral("/tests/plugins");
        // The node link's feed objects come from a stand-in.
        m_daemon->writeConfig({QStringLiteral("%1/test_conf.so").arg(plugins), QStringLiteral("%1/test_feed.so").arg(plugins),
                               QStringLiteral("ox_sess"), QStringLiteral("ox_ct"), QStringLiteral("ox_sock")},
                              {QStringLiteral("socket.interface=127.0.0.1:%1").arg(m_port),
                               QStringLiteral("codetracing.path=%1/ct").arg(m_dir.path())});
    }
};

TEST_F(AccessWithCodeTracing, GroupPermissionsReachTheNamespace)
{
    ASSERT_EQ(ctl({"group", "add", "tracers", "-p", "r", "ct"}).status, 0);
    ASSERT_EQ(ctl({"user", "add", "rita", "-g", "tracers"}).status, 0);
    ASSERT_EQ(ctl({"user", "password", "rita"}, "rita-pw\n").status, 0);

    JsonLineClient client;
    const QJsonObject logged = login(client, QStringLiteral("rita"), QStringLiteral("rita-pw"));
    ASSERT_TRUE(logged.contains(QStringLiteral("result"))) << QJsonDocument(logged).toJson().toStdString();
    const QJsonObject list = client.call(QStringLiteral("ct.get_traces"), QJsonObject{});
    // The code -32601 is JSON-RPC's "method not found". A reply without an error yields 0 here and
    // goes on to the checks.
    if (list.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toInt() == -32601)
        GTEST_SKIP() << "the ct namespace is not built yet";
    EXPECT_TRUE(list.contains(QStringLiteral("result"))) << QJsonDocument(list).toJson().toStdString();
    const QJsonObject removal = client.call(QStringLiteral("ct.delete_trace"), QJsonObject{{"id", 1}});
    // The message has to speak of authorization, so that a different error for the id 1 does not
    // count as a refused permission.
    EXPECT_TRUE(removal.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString().contains(
        QStringLiteral("authorized")))
        << QJsonDocument(removal).toJson().toStdString();
}
