// The socket client against the real orreryd (session plug-in and local socket): a program on the
// core library identifies, switches and calls; as another account its IDENT names that account;
// with the daemon stopped it fails at once with the text that asks whether the daemon runs.

#include "../../../tools/test_time.h"
#include "other_account.h"
#include "transport_daemon.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>

#include <pwd.h>
#include <sys/stat.h>

using namespace TransportTest;

namespace {

QString probe()
{
    return buildDir() + QStringLiteral("/bin/orreryctl_probe");
}

struct ProbeRun {
    int status = -1;
    QString out;
    long long ms = 0;
};

ProbeRun run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    const auto start = std::chrono::steady_clock::now();
    p.start(program, args);
    EXPECT_TRUE(p.waitForFinished(20000));
    ProbeRun r;
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    return r;
}

class OrreryCtlDaemon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_daemon = std::make_unique<Daemon>(m_dir.path());
        m_daemon->writeConfig({QStringLiteral("socket.interface=127.0.0.1:%1").arg(freePort())});
    }

    void startDaemon()
    {
        m_daemon->start();
        ASSERT_TRUE(m_daemon->waitReady()) << m_daemon->output().toStdString();
    }

    QTemporaryDir m_dir;
    std::unique_ptr<Daemon> m_daemon;
};

const char* const CALLS = "reply 1 major 1\nreply 2 major 1\ncall major 1, next id 4\nError: ";

} // namespace

TEST_F(OrreryCtlDaemon, ConnectsIdentifiesAndCalls)
{
    startDaemon();
    const ProbeRun r = run(probe(), {QStringLiteral("-c"), m_daemon->configPath()});
    EXPECT_EQ(r.status, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("session "))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String(CALLS))) << r.out.toStdString();
    const passwd* self = ::getpwuid(::getuid());
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("identified as system user '%1'").arg(self->pw_name)));

    m_daemon->stop();
    const ProbeRun stopped = run(probe(), {QStringLiteral("-c"), m_daemon->configPath()});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_TRUE(stopped.out.startsWith(QStringLiteral("failed: Failed to connect to the Orrery daemon: "))) << stopped.out.toStdString();
    EXPECT_TRUE(stopped.out.endsWith(QStringLiteral("\n\nIs the Orrery daemon running?\n"))) << stopped.out.toStdString();
    EXPECT_LT(stopped.ms, TestTime::scaled(3000));
}

// The daemon accepts an IDENT only for the caller's own account. A process that switched to
// another user id keeps its session's login name (the audit login uid, as after su): the client
// must name the account of its user id, not that login.
TEST_F(OrreryCtlDaemon, IdentNamesTheAccountOfTheUserId)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another account";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    if (!OrreryCtlTest::runnable_by(nobody->pw_uid, ::getegid(), probe()))
        GTEST_SKIP() << "the build tree is not reachable by 'nobody'";
    // The other account reaches the socket and reads the configuration through its group.
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
    ::chmod(QFile::encodeName(m_dir.path() + "/run").constData(), 0755);
    ::chmod(QFile::encodeName(m_daemon->configPath()).constData(), 0644);
    startDaemon();

    const QString script = QStringLiteral(
                               "echo 0 > /proc/self/loginuid 2>/dev/null && echo 'login uid 0'; "
                               "exec setpriv --reuid=%1 --regid=%2 --clear-groups \"$0\" -c \"$1\"")
                               .arg(nobody->pw_uid)
                               .arg(::getegid());
    const ProbeRun r = run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, probe(), m_daemon->configPath()});
    EXPECT_EQ(r.status, 0) << r.out.toStdString() << m_daemon->output().toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String(CALLS))) << r.out.toStdString();
    EXPECT_TRUE(m_daemon->waitOutput(QStringLiteral("identified as system user 'nobody'")));
    EXPECT_FALSE(m_daemon->output().contains(QStringLiteral("may not identify as")));
    if (!r.out.startsWith(QStringLiteral("login uid 0")))
        std::printf("note: the login uid could not be set here; the account was the only name at hand\n");
}
