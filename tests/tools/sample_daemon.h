#pragma once
// orreryd on the sample configuration as scripts/run.sh starts it: its environment, every path under
// a temporary state folder, its four listeners on free ports, and the LDAP and OpenID Connect logins
// that the sample leaves commented out, so that every plug-in that serves a namespace is there.

#include "../orrery/ext/ox_sock/json_line_client.h"
#include "../orrery/ext/ox_zmq/daemon_harness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class SampleConfigDaemon
{
public:
    QTemporaryDir state;
    QProcess process;
    quint16 tcp = 0;
    quint16 ws = 0;
    quint16 node = 0;

    SampleConfigDaemon() = default;
    SampleConfigDaemon(const SampleConfigDaemon&) = delete;
    SampleConfigDaemon& operator=(const SampleConfigDaemon&) = delete;
    ~SampleConfigDaemon()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(30000))
                process.kill();
        }
    }

    QString path(const char* name) const { return state.filePath(QLatin1String(name)); }
    QString logPath() const { return path("log/orreryd.log"); }
    QString log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    qint64 logSize() const { return QFileInfo(logPath()).size(); }

    // Started with `password` for the default user (its first start), the sample configuration of
    // the tree at `source_dir`; ready once the local socket greets and the daemon's loop runs.
    ::testing::AssertionResult start(const QString& password, const QString& source_dir)
    {
        if (!state.isValid())
            return ::testing::AssertionFailure() << "no state folder";
        for (const char* dir : {"db", "cache", "tmp", "log", "codetracing"})
            if (!QDir(state.path()).mkpath(QLatin1String(dir)))
                return ::testing::AssertionFailure() << "cannot make " << dir;
        tcp = OxZmqTest::freePort();
        ws = OxZmqTest::freePort();
        node = OxZmqTest::freePort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString build = OxZmqTest::buildDir();
        env.insert("ORRERY_STATE_DIR", state.path());
        env.insert("ORRERY_CONFIG_FILE", source_dir + "/etc/orreryd.ini");
        env.insert("ORRERY_EXTENSIONS_DIR", build + "/lib/orrery/extensions");
        env.insert("ORRERY_DB_DIR", path("db"));
        env.insert("ORRERY_CACHE_DIR", path("cache"));
        env.insert("ORRERY_TMP_DIR", path("tmp"));
        env.insert("ORRERY_LOG_FILE", logPath());
        env.insert("ORRERY_CT_DIR", path("codetracing"));
        env.insert("ORRERY_SOCKET_FILE", path("orreryd.sock"));
        env.insert("ORRERY_TCP_LISTEN", QStringLiteral("127.0.0.1:%1").arg(tcp));
        env.insert("ORRERY_WS_LISTEN", QStringLiteral("127.0.0.1:%1").arg(ws));
        env.insert("ORRERY_NODE_URI", QStringLiteral("tcp://127.0.0.1:%1").arg(node));
        env.insert("ORRERY_NODE_PUB_URI", QStringLiteral("tcp://127.0.0.1:%1").arg(OxZmqTest::freePort()));
        env.insert("ORRERY_DEFAULT_PASSWORD", password);
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(path("console.txt"));
        process.setStandardErrorFile(path("console-errors.txt"));
        process.start(build + "/bin/orreryd", {QStringLiteral("-d"), QStringLiteral("extension=ox_ldap"),
                                               QStringLiteral("-d"), QStringLiteral("extension=ox_oidc")});
        if (!process.waitForStarted(10000))
            return ::testing::AssertionFailure() << "orreryd did not start";
        // The local socket closes connections until the daemon is ready.
        const bool greets = OxZmqTest::waitFor(
            [&] {
                TransportTest::JsonLineClient c;
                return c.open_local(path("orreryd.sock")) && c.line(500).startsWith("READY ");
            },
            60000);
        if (!greets || !OxZmqTest::waitFor([&] { return log().contains("Running orreryd"); }, 60000))
            return ::testing::AssertionFailure() << "orreryd not ready:\n" << log().toStdString();
        return ::testing::AssertionSuccess();
    }
};
