#pragma once
// Free loopback ports for the tests that start a real daemon. One process hands out each port
// once, walking its own stretch of the range, so that the listeners of one daemon never get the
// same port twice.

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

#include <atomic>

namespace TestPorts {

// A loopback port that nothing listens on right now, taken below the kernel's range for outgoing
// connections (from 32768 on Linux): a client socket of a test running beside this one cannot
// take it between the pick and the daemon's bind, as it could take a port the kernel handed out.
// Each test process starts at a place of its own in the range.
inline quint16 freePort()
{
    constexpr unsigned k_first = 20000, k_count = 12000;
    static std::atomic<unsigned> next{unsigned(QRandomGenerator::global()->bounded(k_count))};
    for (unsigned attempt = 0; attempt < k_count; ++attempt) {
        const quint16 port = quint16(k_first + next++ % k_count);
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace TestPorts
