#pragma once
// Starts the build's orreryd for a bench and waits until it runs. Its log lines go to the process's
// channel, which the bench reads away meanwhile: a full pipe would stop the daemon.

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <cstdio>

namespace benchdaemon {

// `orreryd -v` of the build tree with the environment given (its configuration file among it);
// false, with what it wrote on stderr, when it did not come to run within the time.
inline bool start(QProcess& daemon, const QString& build, const QProcessEnvironment& env, int timeoutMs)
{
    daemon.setProcessEnvironment(env);
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(build + QStringLiteral("/bin/orreryd"), {QStringLiteral("-v")});
    daemon.waitForStarted();
    QByteArray output;
    QElapsedTimer clock;
    clock.start();
    while (!output.contains("Running orreryd")) {
        if (daemon.state() != QProcess::Running || clock.elapsed() > timeoutMs) {
            std::fprintf(stderr, "orreryd did not start:\n%s\n", output.constData());
            return false;
        }
        daemon.waitForReadyRead(100);
        output += daemon.readAll();
    }
    return true;
}

} // namespace benchdaemon
