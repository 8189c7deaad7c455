// The acceptor at the descriptor limit: it neither spins on the failing accept nor stops for good.

#include <ox_acceptor.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

double cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs the event loop until the condition holds or the time is up.
bool run_until(const std::function<bool()>& condition, int timeout_ms)
{
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(20);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    tick.start();
    if (!condition())
        loop.exec();
    return condition();
}

int connect_to(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
}

} // namespace

TEST(Acceptor, PausesAtTheDescriptorLimitAndComesBack)
{
    int argc = 1;
    char name[] = "ox_acceptor_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listening, 16), 0);
    socklen_t size = sizeof(addr);
    ::getsockname(listening, reinterpret_cast<sockaddr*>(&addr), &size);
    const quint16 port = ntohs(addr.sin_port);

    std::vector<int> accepted;
    VornPHPX::Acceptor acceptor(listening, QStringLiteral("test listener"));
    QObject::connect(&acceptor, &VornPHPX::Acceptor::accepted, [&](qintptr fd) { accepted.push_back(int(fd)); });

    // Paused: queued connections wait.
    const int first = connect_to(port);
    run_until([] { return false; }, 200);
    EXPECT_TRUE(accepted.empty());
    acceptor.set_accepting(true);
    ASSERT_TRUE(run_until([&] { return accepted.size() == 1; }, 5000));

    // No descriptor left: the clients' sockets are made first, then the limit drops to what is open.
    const int waiting = connect_to(port);
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = rlim_t(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const double cpu_before = cpu_seconds();
    QElapsedTimer clock;
    clock.start();
    run_until([] { return false; }, 2 * VornPHPX::Acceptor::RETRY_MS + 500);
    const double cpu_used = cpu_seconds() - cpu_before;
    EXPECT_EQ(accepted.size(), 1u);
    // A spinning loop would burn the whole wait.
    EXPECT_LT(cpu_used, 0.25 * double(clock.elapsed()) / 1000.0) << cpu_used;

    // Descriptors again: the waiting client is taken within a retry.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_TRUE(run_until([&] { return accepted.size() == 2; }, 3 * VornPHPX::Acceptor::RETRY_MS));

    for (int fd : accepted)
        ::close(fd);
    ::close(first);
    ::close(waiting);
    ::close(listening);
}
