#pragma once
// Runs the real orreryd with the node link and test plug-ins in a temporary directory, on free
// ports, and reads back its log and the recorder's file.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <string>

#include "../../../tools/free_port.h"

namespace OxZmqTest {

inline QString buildDir()
{
    return qEnvironmentVariable("ORRERY_BUILD_DIR");
}

// The built plug-in of that name, for -e or an extension= directive.
inline QString extension(const char* name)
{
    return buildDir() + QStringLiteral("/lib/orrery/extensions/%1.so").arg(QLatin1String(name));
}

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition())
            return true;
        QThread::msleep(20);
    }
    return condition();
}

using TestPorts::freePort;

// The peak memory of a process (VmHWM) in MiB; -1 when it cannot be read.
inline qint64 peakMib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024;
    }
    return -1;
}

// Starts the process's peak memory afresh from what it holds now; false when it cannot.
inline bool resetPeak(qint64 pid)
{
    QFile refs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

class DaemonRun {
public:
    DaemonRun() { pickPorts(); }
    ~DaemonRun() { stop(); }

    std::string endpoint() const { return "tcp://" + host + ":" + std::to_string(repPort); }
    std::string pubEndpoint() const { return "tcp://" + host + ":" + std::to_string(pubPort); }
    QString path(const QString& name) const { return dir.filePath(name); }

    // The address both sockets listen on, as an endpoint names it ("[::1]" for IPv6).
    std::string host = "127.0.0.1";
    // Directives added to the configuration file (without the application prefix).
    QStringList directives;
    // Test plug-ins loaded before the node link.
    QStringList plugins{QStringLiteral("test_conf"), QStringLiteral("test_recorder")};
    // Plug-ins loaded after it (those that need the session plug-in or the node link in their init).
    QStringList laterPlugins;

    QStringList arguments(const QStringList& extra = {}) const
    {
        QStringList lines{
            QStringLiteral("orreryd.cache_dir=%1").arg(dir.path()),
            QStringLiteral("orreryd.tmp_dir=%1").arg(dir.path()),
            QStringLiteral("orreryd.database.path=%1").arg(dir.path()),
            QStringLiteral("orreryd.log_verbosity_level=4"),
            QStringLiteral("orreryd.test_recorder.file=%1").arg(path(QStringLiteral("record.txt"))),
            QStringLiteral("orreryd.daemon_uri=%1").arg(QString::fromStdString(endpoint())),
            QStringLiteral("orreryd.daemon_pub_uri=%1").arg(QString::fromStdString(pubEndpoint())),
        };
        for (const QString& d : directives)
            lines << QStringLiteral("orreryd.") + d;
        QFile config(path(QStringLiteral("orreryd.ini")));
        if (config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            config.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());

        QStringList args{QStringLiteral("-c"), path(QStringLiteral("orreryd.ini")), QStringLiteral("-E"),
                         buildDir() + QStringLiteral("/tests/plugins"), QStringLiteral("-l"), logPath()};
        args += extra;
        for (const QString& plugin : plugins)
            args << QStringLiteral("-e") << plugin;
        // The node link's fleet namespace needs the session plug-in's interfaces.
        args << QStringLiteral("-e") << extension("ox_sess");
        args << QStringLiteral("-e") << extension("ox_zmq");
        for (const QString& plugin : laterPlugins)
            args << QStringLiteral("-e") << plugin;
        return args;
    }

    // Starts the daemon and waits until the node link listens; false when it did not. A port probed
    // free can be taken by a parallel test before the daemon binds it (or again after a kill): the
    // start is then retried on other ports.
    bool start(const QStringList& extra = {})
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const qsizetype before = log().size();
            if (startOnce(extra))
                return true;
            if (!log().mid(before).contains(QStringLiteral("Address already in use")))
                return false;
            process.waitForFinished();
            pickPorts();
        }
        return false;
    }

    bool startOnce(const QStringList& extra)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(buildDir() + QStringLiteral("/bin/orreryd"), arguments(extra));
        if (!process.waitForStarted())
            return false;
        // A loaded machine starts the daemon late, not never; one that ended its start is told at
        // once (the state is read by waiting for the end: nothing else runs QProcess's events here).
        bool ended = false;
        return waitFor(
                   [&] {
                       ended = ended || process.waitForFinished(1);
                       return ended || log().contains(QStringLiteral("0MQ PUB socket is listening"));
                   },
                   60000) &&
               !ended;
    }

    // Runs the daemon to its end; its exit code, -1 when it did not end in time.
    int runToEnd(const QStringList& extra = {}, int timeoutMs = 30000)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(buildDir() + QStringLiteral("/bin/orreryd"), arguments(extra));
        if (!process.waitForFinished(timeoutMs))
            return -1;
        output = QString::fromUtf8(process.readAll());
        return process.exitCode();
    }

    int stop()
    {
        if (process.state() == QProcess::NotRunning)
            return process.exitCode();
        process.terminate();
        // The daemon bounds its stop itself (database.stop_timeout, 30 s by default); a loaded
        // machine may add to it before the process ends.
        if (!process.waitForFinished(90000)) {
            process.kill();
            process.waitForFinished();
        }
        output += QString::fromUtf8(process.readAll());
        return process.exitCode();
    }

    void pickPorts()
    {
        repPort = freePort();
        pubPort = freePort();
        while (pubPort == repPort)
            pubPort = freePort();
    }

    QString logPath() const { return path(QStringLiteral("orreryd.log")); }
    QString log() const { return readFile(logPath()); }
    QStringList record() const
    {
        return readFile(path(QStringLiteral("record.txt"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The recorder's lines of the feed signals only.
    QStringList feed() const
    {
        QStringList lines;
        for (const QString& line : record())
            if (line.startsWith(QLatin1String("IPhpReal.")) || line.startsWith(QLatin1String("IKiteReal.")) ||
                line.startsWith(QLatin1String("IMonitorReal.")) || line.startsWith(QLatin1String("ICodeTracingReal.")))
                lines << line;
        return lines;
    }
    // How many log lines contain the text.
    int logCount(const QString& text) const { return log().count(text); }

    QTemporaryDir dir;
    QProcess process;
    QString output;
    quint16 repPort = 0;
    quint16 pubPort = 0;

private:
    static QString readFile(const QString& name)
    {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll());
    }
};

} // namespace OxZmqTest
