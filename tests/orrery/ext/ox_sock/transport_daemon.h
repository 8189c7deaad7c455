#pragma once
// The real orreryd for the transport tests: the in-memory configuration store, the session
// plug-in, both transports and a namespace that needs a logged-in session, in a temporary
// directory, with free loopback ports. Shared by the socket and the WebSocket tests.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <functional>

#include <unistd.h>

#include "../../../tools/free_port.h"
#include "../../../tools/proc_status.h"

namespace TransportTest {

inline QString buildDir()
{
    return qEnvironmentVariable("ORRERY_BUILD_DIR", QStringLiteral(ORRERY_TEST_BUILD_DIR));
}

using TestPorts::freePort;

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// One line of a blocking client, with its line feed; empty when none came in time.
template <typename Socket> QByteArray readLine(Socket& socket, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!socket.canReadLine()) {
        if (clock.elapsed() > timeoutMs || socket.state() != Socket::ConnectedState)
            return socket.canReadLine() ? socket.readLine() : QByteArray();
        socket.waitForReadyRead(50);
    }
    return socket.readLine();
}

// Whether the server closes the connection within the time, reading away what it still sends.
template <typename Socket> bool closedByServer(Socket& socket, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (socket.state() == Socket::ConnectedState) {
        if (clock.elapsed() > timeoutMs)
            return false;
        socket.waitForReadyRead(50);
        socket.readAll();
    }
    return true;
}

// A figure of /proc/<pid>/status in KiB, such as "VmHWM" (the peak resident size); -1 when absent.
inline qint64 procStatusKiB(qint64 pid, const char* field)
{
    return TestProc::statusKiB(pid, field);
}

// Seconds of CPU time (user and system) the process has used so far.
inline double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // Fields after the command name, which may hold blanks: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// How many descriptors the process holds open.
inline int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries |
                                                                       QDir::System).size());
}

// The default admin's password, given to the first start through the environment.
inline constexpr const char* ADMIN_PASSWORD = "s3cret-test";

class Daemon
{
public:
    explicit Daemon(const QString& dir) : m_dir(dir)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~Daemon() { stop(); }

    QString socketPath() const { return m_dir + QStringLiteral("/run/orreryd.sock"); }
    QString configPath() const { return m_dir + QStringLiteral("/orreryd.ini"); }

    // The base configuration plus the given directives (without the "orreryd." prefix).
    void writeConfig(const QStringList& directives)
    {
        const QString plugins = buildDir() + QStringLiteral("/tests/plugins");
        writeConfig(QStringList{QStringLiteral("%1/test_conf.so").arg(plugins), QStringLiteral("ox_sess"),
                                QStringLiteral("%1/test_needs_user.so").arg(plugins), QStringLiteral("ox_sock"),
                                QStringLiteral("ox_ws")},
                    directives);
    }

    // The folders, the given plug-ins in their order, the socket and the directives.
    void writeConfig(const QStringList& extensions, const QStringList& directives)
    {
        const QString ext = buildDir() + QStringLiteral("/lib/orrery/extensions");
        QStringList lines = {
            QStringLiteral("cache_dir=%1/cache").arg(m_dir),
            QStringLiteral("tmp_dir=%1/tmp").arg(m_dir),
            QStringLiteral("database.path=%1/db").arg(m_dir),
            QStringLiteral("extensions_dir=%1").arg(ext),
        };
        for (const QString& e : extensions)
            lines << QStringLiteral("extension=%1").arg(e);
        lines << QStringLiteral("socket.listen=%1").arg(socketPath());
        lines += directives;
        QDir().mkpath(m_dir + QStringLiteral("/cache"));
        QDir().mkpath(m_dir + QStringLiteral("/run"));
        QFile f(configPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (const QString& l : lines)
            f.write(QStringLiteral("orreryd.%1\n").arg(l).toUtf8());
    }

    // A descriptor limit (soft and hard) for the next start, set by prlimit, which then runs the daemon itself.
    void setDescriptorLimit(int limit) { m_descriptor_limit = limit; }

    void start(const QStringList& args = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), configPath());
        env.insert(QStringLiteral("ORRERY_DEFAULT_PASSWORD"), QLatin1String(ADMIN_PASSWORD));
        m_process.setProcessEnvironment(env);
        // One -v: notices too, which say when the daemon runs its event loop.
        const QString program = buildDir() + QStringLiteral("/bin/orreryd");
        const QStringList arguments = QStringList{QStringLiteral("-v")} + args;
        if (m_descriptor_limit > 0)
            m_process.start(QStringLiteral("prlimit"),
                            QStringList{QStringLiteral("--nofile=%1:%1").arg(m_descriptor_limit), QStringLiteral("--"),
                                        program} +
                                arguments);
        else
            m_process.start(program, arguments);
        ASSERT_TRUE(m_process.waitForStarted());
    }

    // Started and running its event loop (a loaded machine starts it late, not never).
    bool waitReady(int timeoutMs = 60000) { return waitOutput(QStringLiteral("Running orreryd"), timeoutMs) && running(); }

    // Configured by `configure`, started and running its event loop. A port probed free can still
    // be taken by another process before the daemon binds it: the start is then tried again, with
    // the ports that `configure` picks anew.
    bool startReadyRetrying(const std::function<void()>& configure, const QStringList& args = {}, int attempts = 5)
    {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            configure();
            const qsizetype before = output().size();
            start(args);
            if (waitReady())
                return true;
            // Qt says "The bound address is already in use", libzmq "Address already in use".
            if (running() || !output().mid(before).contains(QLatin1String("already in use"), Qt::CaseInsensitive))
                return false;
            stop();
        }
        return false;
    }

    // Until the output holds the text (counted from the given occurrence on) or the daemon ends.
    bool waitOutput(const QString& text, int timeoutMs = 60000, int occurrence = 1)
    {
        QElapsedTimer clock;
        clock.start();
        while (output().count(text) < occurrence) {
            if (!running() || clock.elapsed() > timeoutMs)
                return output().count(text) >= occurrence;
            m_process.waitForReadyRead(50);
        }
        return true;
    }

    // Runs to its end; the exit code.
    int waitExit(int timeoutMs = 20000)
    {
        m_process.waitForFinished(timeoutMs);
        output();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -2;
    }

    bool running() const { return m_process.state() == QProcess::Running; }
    qint64 pid() const { return m_process.processId(); }

    const QString& output()
    {
        // Also what waits in the pipe: a test that runs long between reads must not leave the
        // daemon blocked on a full one.
        while (m_process.state() == QProcess::Running && m_process.waitForReadyRead(0)) {
        }
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        // The daemon bounds its stop itself; a loaded machine may add to it before the process ends.
        if (!m_process.waitForFinished(60000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
        output();
    }

private:
    QString m_dir;
    QProcess m_process;
    QString m_output;
    int m_descriptor_limit = 0;
};

} // namespace TransportTest
