#pragma once
// Free loopback ports for the tests that start a real daemon. One process hands out each port
// once, walking its own stretch of the range, so that the listeners of one daemon never get the
// same port twice; and a port handed out is reserved for the process's life against the other
// test processes that run beside it, which would otherwise pick it too and have their daemon bind
// it before ours does.

#include <QDir>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

#include <atomic>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestPorts {

// Holds the port's lock file (in the temporary folder, shared by every test process) until the
// process ends, when the system lets the lock go however the process ended; false when another
// process holds it.
inline bool reserve(quint16 port)
{
    static const QByteArray folder = [] {
        const QByteArray path = QFile::encodeName(QDir::tempPath() + QStringLiteral("/orrery-test-ports"));
        if (::mkdir(path.constData(), 0700) == 0)
            ::chmod(path.constData(), 01777); // every user's tests share it, as /tmp itself
        return path;
    }();
    const QByteArray file = folder + '/' + QByteArray::number(port);
    const int fd = ::open(file.constData(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return true; // no shared folder: the probe alone decides
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true; // the descriptor stays open: the lock lasts as long as the process
}

// A loopback port that nothing listens on right now and no other test process was given, taken
// below the kernel's range for outgoing connections (from 32768 on Linux): a client socket of a
// test running beside this one cannot take it between the pick and the daemon's bind, as it could
// take a port the kernel handed out. Each test process starts at a place of its own in the range.
inline quint16 freePort()
{
    constexpr unsigned k_first = 20000, k_count = 12000;
    static std::atomic<unsigned> next{unsigned(QRandomGenerator::global()->bounded(k_count))};
    for (unsigned attempt = 0; attempt < k_count; ++attempt) {
        const quint16 port = quint16(k_first + next++ % k_count);
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port) && reserve(port))
            return port;
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace TestPorts
