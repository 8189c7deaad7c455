#pragma once
// A network of the test process's own: a fresh network namespace with its loopback up and the IPv6
// addresses that a test asks for on it, for peers that the host's loopback cannot give (addresses
// in distinct /64 networks), without changing the host's network or meeting the tests that run
// beside it. A namespace belongs to the thread that enters it: enter it before the process starts
// any thread, and the threads and processes started afterwards (a ZeroMQ context's, a daemon)
// share it.

#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
// After <netinet/in.h>: the kernel's header then leaves the C library's address types alone.
#include <linux/ipv6.h>

namespace TestNet {

namespace detail {

inline std::string failed(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A descriptor closed on every way out.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

inline std::string bringUpLoopback()
{
    const Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0)
        return failed("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s.fd, SIOCGIFFLAGS, &request) != 0)
        return failed("reading the flags of lo");
    request.ifr_flags = short(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s.fd, SIOCSIFFLAGS, &request) != 0)
        return failed("bringing lo up");
    return {};
}

// Adds the address to lo as a network of one, and waits until a socket can bind it: until then
// the daemon's peers would fail to connect from it.
inline std::string addToLoopback(const std::string& address)
{
    const Fd s{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0)
        return failed("an IPv6 socket");
    in6_ifreq request{};
    if (::inet_pton(AF_INET6, address.c_str(), &request.ifr6_addr) != 1)
        return "not an IPv6 address: " + address;
    request.ifr6_prefixlen = 128;
    request.ifr6_ifindex = int(::if_nametoindex("lo"));
    if (::ioctl(s.fd, SIOCSIFADDR, &request) != 0)
        return failed("adding " + address + " to lo");
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = request.ifr6_addr;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const Fd probe{::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (probe.fd >= 0 && ::bind(probe.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0)
            return {};
        if (waited.elapsed() > 10000)
            return failed("binding " + address);
        QThread::msleep(10);
    }
}

} // namespace detail

// Enters a network namespace of the process's own, with 127.0.0.0/8 and ::1 on its loopback and
// each of `ipv6` ("fd00:0:0:1::2") besides. Empty when it did; else why not, and the process stays
// in the network it was in (entering needs CAP_SYS_ADMIN).
inline std::string enterOwnNetwork(const std::vector<std::string>& ipv6)
{
    const detail::Fd host{::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)};
    if (::unshare(CLONE_NEWNET) != 0)
        return detail::failed("unshare(CLONE_NEWNET)");
    std::string reason = detail::bringUpLoopback();
    for (const std::string& address : ipv6)
        if (reason.empty())
            reason = detail::addToLoopback(address);
    if (!reason.empty() && host.fd >= 0 && ::setns(host.fd, CLONE_NEWNET) != 0)
        reason += "; " + detail::failed("setns back to the host's network");
    return reason;
}

} // namespace TestNet
