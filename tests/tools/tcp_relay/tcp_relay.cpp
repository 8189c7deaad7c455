#include "tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// What one direction holds at most before the relay stops reading its sender.
constexpr std::size_t k_buffer = 1 << 20;

// Closed with a reset, as a peer that went away does.
void reset(int fd)
{
    if (fd < 0)
        return;
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

int connect_to(const std::string& host, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Pair {
    int client = -1;
    int server = -1;
    std::string to_server;
    std::string to_client;
    bool done = false;
    // Held by hold_at: nothing moves any more; what it holds of the client's data waits here.
    bool held = false;
    std::string withheld;
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
};

// Reads what `from` has into `buffer`; false at its end or on an error.
bool pull(int from, std::string& buffer)
{
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, std::size_t(n));
            if (buffer.size() >= k_buffer)
                return true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// Writes what `buffer` holds to `to`; false on an error.
bool push(int to, std::string& buffer)
{
    while (!buffer.empty()) {
        const ssize_t n = ::send(to, buffer.data(), buffer.size(), MSG_NOSIGNAL);
        if (n > 0) {
            buffer.erase(0, std::size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

} // namespace

TcpRelay::TcpRelay(std::string host, uint16_t port) : m_host(std::move(host)), m_server_port(port)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 128) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    if (m_wake[1] >= 0)
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], "x", 1);
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_listener, m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
}

void TcpRelay::set(State state)
{
    unsigned requested = 0;
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
        requested = ++m_requested;
    }
    if (!m_thread.joinable())
        return;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], "x", 1);
    while (m_taken.load() < requested)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TcpRelay::hold_at(const std::string& text, bool delivered)
{
    {
        std::lock_guard lock(m_mutex);
        m_hold_text = text;
        m_hold_delivered = delivered;
        m_holding = false;
    }
    set(State::Forward);
}

void TcpRelay::cut(bool held_only, int older_than_ms)
{
    {
        std::lock_guard lock(m_mutex);
        m_cut = true;
        m_cut_held_only = held_only;
        m_cut_older_than_ms = older_than_ms;
    }
    set(State::Forward);
}

void TcpRelay::run()
{
    std::vector<Pair> pairs;
    for (;;) {
        State state;
        unsigned requested;
        bool cut = false, held_only = false;
        std::chrono::milliseconds older_than{0};
        {
            std::lock_guard lock(m_mutex);
            if (m_ending)
                break;
            state = m_state;
            requested = m_requested;
            cut = std::exchange(m_cut, false);
            held_only = m_cut_held_only;
            older_than = std::chrono::milliseconds(m_cut_older_than_ms);
            if (cut && m_holding) {
                m_hold_text.clear();
                m_holding = false;
            }
        }
        for (std::size_t i = 0; cut && i < pairs.size();) {
            if ((held_only && !pairs[i].held) || std::chrono::steady_clock::now() - pairs[i].opened < older_than) {
                ++i;
                continue;
            }
            reset(pairs[i].client);
            reset(pairs[i].server);
            pairs.erase(pairs.begin() + std::ptrdiff_t(i));
        }
        if (state == State::Refuse) {
            for (Pair& pair : pairs) {
                reset(pair.client);
                reset(pair.server);
            }
            pairs.clear();
        }
        m_taken = requested;

        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
        // A frozen server's host still completes hand-shakes: they wait in the backlog.
        if (state != State::Freeze)
            fds.push_back({m_listener, POLLIN, 0});
        std::string hold_text;
        bool hold_delivered = false;
        {
            std::lock_guard lock(m_mutex);
            hold_text = m_hold_text;
            hold_delivered = m_hold_delivered;
        }
        const std::size_t first_pair = fds.size();
        if (state == State::Forward) {
            for (const Pair& pair : pairs) {
                const bool moves = !pair.held;
                fds.push_back({pair.client, short(moves ? (pair.to_server.size() < k_buffer ? POLLIN : 0) |
                                                              (pair.to_client.empty() ? 0 : POLLOUT)
                                                        : 0),
                               0});
                fds.push_back({pair.server, short(moves ? (pair.to_client.size() < k_buffer ? POLLIN : 0) |
                                                              (pair.to_server.empty() ? 0 : POLLOUT)
                                                        : 0),
                               0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (state != State::Freeze && (fds[1].revents & POLLIN)) {
            for (;;) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0)
                    break;
                ++m_accepted;
                const int server = state == State::Refuse ? -1 : connect_to(m_host, m_server_port);
                if (server < 0) {
                    reset(client);
                    continue;
                }
                Pair pair;
                pair.client = client;
                pair.server = server;
                pairs.push_back(std::move(pair));
            }
        }
        if (state != State::Forward)
            continue;
        for (std::size_t i = 0, at = first_pair; at + 1 < fds.size() && i < pairs.size(); ++i, at += 2) {
            Pair& pair = pairs[i];
            if (pair.held)
                continue;
            const short from_client = fds[at].revents, from_server = fds[at + 1].revents;
            if (((from_client & (POLLIN | POLLHUP | POLLERR)) && !pull(pair.client, pair.to_server)) ||
                ((from_server & (POLLIN | POLLHUP | POLLERR)) && !pull(pair.server, pair.to_client)))
                pair.done = true;
            if (!hold_text.empty() && !m_holding) {
                if (pair.to_server.find(hold_text) != std::string::npos) {
                    // With the rest of what came with it: the whole message (a request waits for its
                    // answer before the client sends more).
                    if (!hold_delivered)
                        pair.withheld.swap(pair.to_server);
                    push(pair.server, pair.to_server);
                    pair.held = true;
                    m_holding = true;
                    continue;
                }
            }
            if (!push(pair.server, pair.to_server) || !push(pair.client, pair.to_client))
                pair.done = true;
        }
        for (std::size_t i = 0; i < pairs.size();) {
            if (!pairs[i].done) {
                ++i;
                continue;
            }
            // What one side sent before it went still reaches the other, as far as it takes it.
            push(pairs[i].server, pairs[i].to_server);
            push(pairs[i].client, pairs[i].to_client);
            ::close(pairs[i].client);
            ::close(pairs[i].server);
            pairs.erase(pairs.begin() + std::ptrdiff_t(i));
        }
    }
    for (Pair& pair : pairs) {
        reset(pair.client);
        reset(pair.server);
    }
}
