// The sample configuration as its users meet it: the quick start's first start and stop on the
// build tree, and an installation made by `cmake --install` under a temporary prefix, whose
// orreryd finds its configuration, plug-ins and default files without any option or variable.

#include "../ext/ox_zmq/daemon_harness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

using OxZmqTest::freePort;
using OxZmqTest::waitFor;

QString buildDir()
{
    const QString env = qEnvironmentVariable("ORRERY_BUILD_DIR");
    return QDir(env.isEmpty() ? QStringLiteral(ORRERY_TEST_BUILD_DIR) : env).canonicalPath();
}

QString sourceDir()
{
    return qEnvironmentVariable("ORRERY_SOURCE_DIR", QStringLiteral(ORRERY_TEST_SOURCE_DIR));
}

// The daemon answers on its local socket once every plug-in has started.
bool greets(const QString& socketFile)
{
    QLocalSocket socket;
    socket.connectToServer(socketFile);
    return socket.waitForConnected(500) && socket.waitForReadyRead(500) && socket.readAll().startsWith("READY Orrery");
}

// The environment without any of the daemon's own variables (ctest sets ORRERY_BUILD_DIR).
QProcessEnvironment cleanEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys())
        if (name.startsWith(QLatin1String("ORRERY_")))
            env.remove(name);
    return env;
}

// Lines of the daemon's output at the error level, and Qt's complaints, which the bridge logs.
QStringList faults(const QString& output)
{
    QStringList found;
    for (const QString& line : output.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String(" ERROR [")) || line.contains(QLatin1String("QThreadStorage")))
            found << line;
    return found;
}

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Runs the daemon until its local socket greets, then stops it with SIGTERM; its console output.
struct DaemonRun {
    QString output;
    int exitCode = -1;
    bool greeted = false;
};

DaemonRun runUntilGreeting(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                     const QString& socketFile)
{
    DaemonRun run;
    QProcess daemon;
    daemon.setProcessEnvironment(env);
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(program, args);
    if (!daemon.waitForStarted(10000))
        return run;
    run.greeted = waitFor([&] { return daemon.state() == QProcess::Running && greets(socketFile); }, 60000);
    daemon.terminate();
    if (!daemon.waitForFinished(30000))
        daemon.kill();
    daemon.waitForFinished(5000);
    run.exitCode = daemon.exitStatus() == QProcess::NormalExit ? daemon.exitCode() : -2;
    run.output = QString::fromUtf8(daemon.readAll());
    return run;
}

} // namespace

// scripts/run.sh on a new state folder: the first start makes the databases and logs no error,
// and the stop ends every thread before its plug-in goes.
TEST(SampleConfiguration, QuickStartFirstStartAndStopLogNoError)
{
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    for (const char* dir : {"db", "cache", "tmp", "log", "codetracing"})
        ASSERT_TRUE(QDir(state.path()).mkpath(QLatin1String(dir)));
    // The variables of scripts/env.sh, the listeners on free ports.
    QProcessEnvironment env = cleanEnvironment();
    const auto in_state = [&](const char* name) { return state.filePath(QLatin1String(name)); };
    env.insert(QStringLiteral("ORRERY_STATE_DIR"), state.path());
    env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), sourceDir() + QStringLiteral("/etc/orreryd.ini"));
    env.insert(QStringLiteral("ORRERY_EXTENSIONS_DIR"), buildDir() + QStringLiteral("/lib/orrery/extensions"));
    env.insert(QStringLiteral("ORRERY_DB_DIR"), in_state("db"));
    env.insert(QStringLiteral("ORRERY_CACHE_DIR"), in_state("cache"));
    env.insert(QStringLiteral("ORRERY_TMP_DIR"), in_state("tmp"));
    env.insert(QStringLiteral("ORRERY_LOG_FILE"), in_state("log/orreryd.log"));
    env.insert(QStringLiteral("ORRERY_SOCKET_FILE"), in_state("orreryd.sock"));
    env.insert(QStringLiteral("ORRERY_CT_DIR"), in_state("codetracing"));
    env.insert(QStringLiteral("ORRERY_TCP_LISTEN"), QStringLiteral("127.0.0.1:%1").arg(freePort()));
    env.insert(QStringLiteral("ORRERY_WS_LISTEN"), QStringLiteral("127.0.0.1:%1").arg(freePort()));
    env.insert(QStringLiteral("ORRERY_NODE_URI"), QStringLiteral("tcp://127.0.0.1:%1").arg(freePort()));
    env.insert(QStringLiteral("ORRERY_NODE_PUB_URI"), QStringLiteral("tcp://127.0.0.1:%1").arg(freePort()));

    const DaemonRun run = runUntilGreeting(buildDir() + QStringLiteral("/bin/orreryd"), {}, env, in_state("orreryd.sock"));
    const QString log = readFile(in_state("log/orreryd.log"));
    ASSERT_TRUE(run.greeted) << run.output.toStdString() << log.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("Exit 0"))) << log.toStdString();
    EXPECT_EQ(faults(run.output + log), QStringList()) << run.output.toStdString();
}

// `cmake --install` of this build tree under a temporary prefix: the installed orreryd, with no
// option and no variable of its own, prints the installed sample configuration, and its start
// loads every plug-in that the configuration names.
TEST(Installation, InstalledDaemonFindsItsConfigurationPluginsAndFiles)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString prefix = QDir(temp.path()).canonicalPath() + QStringLiteral("/orrery");
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(ORRERY_TEST_CMAKE), {QStringLiteral("--install"), buildDir(), QStringLiteral("--prefix"), prefix});
    ASSERT_TRUE(install.waitForFinished(300000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

    for (const char* file : {"bin/orreryd", "bin/orreryctl", "bin/ctdump", "lib/libox.so", "lib/ox_sess.so",
                             "etc/orreryd.ini", "etc/default_ini_directives.json", "etc/default_monitor_rules.json",
                             "etc/default_traced_functions.json", "etc/ldap_groups"})
        EXPECT_TRUE(QFile::exists(prefix + QLatin1Char('/') + QLatin1String(file))) << file;
    const QString sample = readFile(prefix + QStringLiteral("/etc/orreryd.ini"));
    EXPECT_EQ(sample, readFile(sourceDir() + QStringLiteral("/etc/orreryd.ini")));
    QStringList plugins;
    static const QRegularExpression extension(QStringLiteral("^orreryd\\.extension=(\\S+)$"),
                                              QRegularExpression::MultilineOption);
    for (auto it = extension.globalMatch(sample); it.hasNext();)
        plugins << it.next().captured(1);
    ASSERT_GE(plugins.size(), 10);

    const QString program = prefix + QStringLiteral("/bin/orreryd");
    QProcess print;
    print.setProcessEnvironment(cleanEnvironment());
    print.start(program, {QStringLiteral("-C")});
    ASSERT_TRUE(print.waitForFinished(30000));
    const QString config = QString::fromUtf8(print.readAllStandardOutput());
    EXPECT_EQ(print.exitCode(), 0) << print.readAllStandardError().toStdString();
    QStringList expected = {QStringLiteral("orreryd.product_description='Orrery quick start'"),
                            QStringLiteral("orreryd.cache_dir='%1/var/cache'").arg(prefix),
                            QStringLiteral("orreryd.extensions_dir='%1/lib'").arg(prefix),
                            QStringLiteral("orreryd.database.path='%1/var/db'").arg(prefix),
                            QStringLiteral("orreryd.socket.listen='%1/var/run/orreryd.sock'").arg(prefix)};
    for (const QString& name : plugins)
        expected << QStringLiteral("orreryd.extension='%1'").arg(name);
    qsizetype from = 0;
    for (const QString& line : expected) {
        const qsizetype at = config.indexOf(line + QLatin1Char('\n'), from);
        EXPECT_GE(at, 0) << line.toStdString() << " not in\n" << config.toStdString();
        if (line.contains(QLatin1String(".extension=")) && at >= 0)
            from = at; // in the configuration's order
    }

    // The start: the node link on free ports (the sample takes them from the environment), the
    // console at the info level to show each plug-in's loading and the default files read.
    QProcessEnvironment env = cleanEnvironment();
    env.insert(QStringLiteral("ORRERY_NODE_URI"), QStringLiteral("tcp://127.0.0.1:%1").arg(freePort()));
    env.insert(QStringLiteral("ORRERY_NODE_PUB_URI"), QStringLiteral("tcp://127.0.0.1:%1").arg(freePort()));
    const DaemonRun run = runUntilGreeting(program, {QStringLiteral("-v"), QStringLiteral("-v")}, env, prefix + QStringLiteral("/var/run/orreryd.sock"));
    ASSERT_TRUE(run.greeted) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    for (const QString& name : plugins)
        EXPECT_TRUE(run.output.contains(QStringLiteral("extension '%1'").arg(name))) << name.toStdString() << " not loaded:\n"
                                                                                     << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("Loading default monitoring rules from %1/etc/default_monitor_rules.json").arg(prefix)))
        << run.output.toStdString();
    EXPECT_EQ(faults(run.output), QStringList()) << run.output.toStdString();
    EXPECT_TRUE(QFile::exists(prefix + QStringLiteral("/var/db/user.db")));
}
