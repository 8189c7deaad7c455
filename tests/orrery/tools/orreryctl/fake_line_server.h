#pragma once
// A local-socket server on its own thread that plays one scripted conversation with one client:
// the script gets the accepted descriptor and writes and reads raw bytes, so that a test decides
// how replies are cut into writes.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace OrreryCtlTest {

class FakeLineServer
{
public:
    using Script = std::function<void(int fd)>;

    FakeLineServer(const std::string& path, Script script) : m_script(std::move(script))
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listener, 4) != 0)
            return;
        m_thread = std::thread([this] {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                return;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            m_script(fd);
            ::close(fd);
        });
    }

    ~FakeLineServer()
    {
        join();
        ::close(m_listener);
    }

    // Until the script has run.
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    FakeLineServer(const FakeLineServer&) = delete;
    FakeLineServer& operator=(const FakeLineServer&) = delete;

    static void write_all(int fd, std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(size_t(n));
        }
    }

    // One line without its line feed; what came when the client closed or 10 s passed.
    static std::string read_line(int fd)
    {
        std::string line;
        char c;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, &c, 1, 0) != 1 || c == '\n')
                return line;
            line.push_back(c);
        }
    }

    // The lines of one JSON-RPC message, up to its empty line, joined with line feeds.
    static std::string read_message(int fd)
    {
        std::string message;
        for (std::string line = read_line(fd); !line.empty(); line = read_line(fd))
            message += (message.empty() ? "" : "\n") + line;
        return message;
    }

    // Until the client closes its side.
    static void wait_closed(int fd)
    {
        char buffer[256];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, buffer, sizeof buffer, 0) <= 0)
                return;
        }
    }

private:
    Script m_script;
    int m_listener = -1;
    std::thread m_thread;
};

} // namespace OrreryCtlTest
