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

#include <csignal>
#include <memory>
#include <sys/stat.h>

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

// `cmake --install` of this build tree under a temporary prefix, copied without its var folder:
// the installed orreryd, with no option and no variable of its own, prints the installation's own
// configuration, and its start makes the folders it needs, loads every plug-in that the
// configuration names and writes its log file below the prefix; with -D it detaches.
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
    // The installation's own sample: the quick start's plug-ins, nothing of the quick start's scripts.
    const QString sample = readFile(prefix + QStringLiteral("/etc/orreryd.ini"));
    EXPECT_FALSE(sample.contains(QLatin1String("scripts/"))) << sample.toStdString();
    EXPECT_FALSE(sample.contains(QLatin1String("quick start"))) << sample.toStdString();
    const QString logFile = prefix + QStringLiteral("/var/log/orreryd.log");
    EXPECT_TRUE(sample.contains(QStringLiteral("\norreryd.log_file=${ORRERY_LOG_FILE:-%1}\n").arg(logFile)));
    QStringList plugins;
    static const QRegularExpression extension(QStringLiteral("^orreryd\\.extension=(\\S+)$"),
                                              QRegularExpression::MultilineOption);
    for (auto it = extension.globalMatch(sample); it.hasNext();)
        plugins << it.next().captured(1);
    ASSERT_GE(plugins.size(), 10);
    QStringList quickStartPlugins;
    for (auto it = extension.globalMatch(readFile(sourceDir() + QStringLiteral("/etc/orreryd.ini"))); it.hasNext();)
        quickStartPlugins << it.next().captured(1);
    EXPECT_EQ(plugins, quickStartPlugins);

    const QString program = prefix + QStringLiteral("/bin/orreryd");
    QProcess print;
    print.setProcessEnvironment(cleanEnvironment());
    print.start(program, {QStringLiteral("-C")});
    ASSERT_TRUE(print.waitForFinished(30000));
    const QString config = QString::fromUtf8(print.readAllStandardOutput());
    EXPECT_EQ(print.exitCode(), 0) << print.readAllStandardError().toStdString();
    QStringList expected = {QStringLiteral("orreryd.product_description='Orrery'"),
                            QStringLiteral("orreryd.cache_dir='%1/var/cache'").arg(prefix),
                            QStringLiteral("orreryd.log_file='%1'").arg(logFile),
                            QStringLiteral("orreryd.daemonize=no"),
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

    // Copied without var/: the daemon makes what it needs. The node link on free ports (the sample
    // takes them from the environment), the console at the info level to show each plug-in's
    // loading and the default files read.
    ASSERT_TRUE(QDir(prefix + QStringLiteral("/var")).removeRecursively());
    QProcessEnvironment env = cleanEnvironment();
    env.insert(QStringLiteral("ORRERY_NODE_URI"), QStringLiteral("tcp://127.0.0.1:%1").arg(freePort()));
    env.insert(QStringLiteral("ORRERY_NODE_PUB_URI"), QStringLiteral("tcp://127.0.0.1:%1").arg(freePort()));
    const QString socketFile = prefix + QStringLiteral("/var/run/orreryd.sock");
    const DaemonRun run = runUntilGreeting(program, {QStringLiteral("-v"), QStringLiteral("-v")}, env, socketFile);
    ASSERT_TRUE(run.greeted) << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    for (const QString& name : plugins)
        EXPECT_TRUE(run.output.contains(QStringLiteral("extension '%1'").arg(name))) << name.toStdString() << " not loaded:\n"
                                                                                     << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("Loading default monitoring rules from %1/etc/default_monitor_rules.json").arg(prefix)))
        << run.output.toStdString();
    EXPECT_EQ(faults(run.output), QStringList()) << run.output.toStdString();
    EXPECT_TRUE(QFile::exists(prefix + QStringLiteral("/var/db/user.db")));
    // Owner-only, but the socket's folder, which the group may enter (socket.access=ug).
    const std::pair<const char*, uint> folders[] = {{"db", 0700}, {"cache", 0700}, {"codetracing", 0700},
                                                    {"log", 0700}, {"run", 0750}};
    for (const auto& [folder, mode] : folders) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(prefix + QStringLiteral("/var/") + QLatin1String(folder)).constData(), &st), 0)
            << folder;
        EXPECT_EQ(st.st_mode & 07777, mode) << folder;
    }
    EXPECT_TRUE(readFile(logFile).contains(QLatin1String("Exit 0")));

    // -D with the installed sample: the parent returns once the child runs, which writes its pid file.
    const QString pidFile = prefix + QStringLiteral("/var/run/orreryd.pid");
    QProcess detach;
    detach.setProcessEnvironment(env);
    // The child keeps the parent's output: files, so that no pipe waits for it.
    detach.setStandardOutputFile(temp.filePath(QStringLiteral("detached.txt")));
    detach.setStandardErrorFile(temp.filePath(QStringLiteral("detached.txt")), QIODevice::Append);
    detach.start(program, {QStringLiteral("-D"), QStringLiteral("-p"), pidFile});
    ASSERT_TRUE(detach.waitForFinished(60000));
    EXPECT_EQ(detach.exitCode(), 0) << readFile(temp.filePath(QStringLiteral("detached.txt"))).toStdString();
    const pid_t child = pid_t(readFile(pidFile).toInt());
    ASSERT_GT(child, 0) << readFile(temp.filePath(QStringLiteral("detached.txt"))).toStdString();
    // A failed check below must not leave the child running.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> stopper(&child, [](const pid_t* pid) {
        if (::kill(*pid, 0) == 0)
            ::kill(*pid, SIGKILL);
    });
    EXPECT_NE(child, pid_t(detach.processId()));
    EXPECT_TRUE(greets(socketFile));
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_TRUE(waitFor([&] { return ::kill(child, 0) != 0; }, 60000));
    EXPECT_FALSE(QFile::exists(pidFile));
}

// The build tree is a prefix of its own: its default configuration file exists, so that the
// programs there warn of no missing file; one named by ORRERY_CONFIG_FILE that is missing still is.
TEST(BuildTree, DefaultConfigurationExistsAndAMissingNamedOneIsWarnedOf)
{
    const QString missing = QDir::temp().filePath(QStringLiteral("orrery-no-such-dir/orreryd.ini"));
    struct Case {
        const char* program;
        QStringList args;
        QString configFile; // ORRERY_CONFIG_FILE, or none
        bool warned;
    };
    const Case cases[] = {
        {"orreryd", {QStringLiteral("-h")}, QString(), false},
        {"orreryd", {QStringLiteral("-C")}, QString(), false},
        {"orreryctl", {QStringLiteral("-h")}, QString(), false},
        {"orreryctl", {QStringLiteral("-V")}, QString(), false},
        {"orreryd", {QStringLiteral("-h")}, missing, true},
    };
    for (const Case& c : cases) {
        QProcessEnvironment env = cleanEnvironment();
        if (!c.configFile.isNull())
            env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), c.configFile);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(buildDir() + QStringLiteral("/bin/") + QLatin1String(c.program), c.args);
        ASSERT_TRUE(p.waitForFinished(30000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        const std::string what = std::string(c.program) + " " + c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(p.exitCode(), 0) << what << "\n" << err.toStdString();
        EXPECT_EQ((out + err).contains(QLatin1String("Failed to load")), c.warned) << what << "\n" << (out + err).toStdString();
        if (c.warned) {
            EXPECT_TRUE(err.contains(QStringLiteral("Failed to load '%1'").arg(missing))) << err.toStdString();
        }
    }
    // The build tree's own configuration loads the build tree's plug-ins: -h shows their options.
    QProcess help;
    help.setProcessEnvironment(cleanEnvironment());
    help.start(buildDir() + QStringLiteral("/bin/orreryd"), {QStringLiteral("-h")});
    ASSERT_TRUE(help.waitForFinished(30000));
    EXPECT_TRUE(help.readAllStandardOutput().contains("--zeromq-endpoint"));
}
