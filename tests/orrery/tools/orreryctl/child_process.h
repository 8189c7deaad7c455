#pragma once
// A function run in a child process whose terminal is a new pseudo-terminal, or whose standard
// streams are pipes. The parent types into it, waits for what it writes and gets back the text
// that the function returned, then its exit status. Carriage returns are left out of what it
// writes, so that texts compare alike on a terminal and on a pipe.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace OrreryCtlTest {

class Child
{
public:
    enum class Stdio { Terminal, Pipes };

    Child(Stdio stdio, const std::function<std::string()>& body)
    {
        int result[2];
        if (::pipe(result) != 0)
            return;
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        if (stdio == Stdio::Terminal) {
            m_pid = ::forkpty(&m_input, nullptr, nullptr, nullptr);
            m_output = m_input;
        } else {
            if (::pipe(input) != 0 || ::pipe(output) != 0)
                return;
            m_pid = ::fork();
        }
        if (m_pid == 0) {
            ::close(result[0]);
            if (stdio == Stdio::Pipes) {
                ::dup2(input[0], STDIN_FILENO);
                ::dup2(output[1], STDOUT_FILENO);
                ::dup2(output[1], STDERR_FILENO);
                ::close(input[1]);
                ::close(output[0]);
            }
            const std::string text = body();
            std::fflush(stdout);
            std::fflush(stderr);
            if (::write(result[1], text.data(), text.size()) < 0)
                ::_exit(3);
            ::_exit(0);
        }
        ::close(result[1]);
        m_result = result[0];
        if (stdio == Stdio::Pipes) {
            ::close(input[0]);
            ::close(output[1]);
            m_input = input[1];
            m_output = output[0];
        }
    }

    ~Child()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_result, m_input, m_output})
            if (fd >= 0)
                ::close(fd);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    int terminal() const { return m_input; }

    void type(std::string_view bytes)
    {
        if (::write(m_input, bytes.data(), bytes.size()) < 0)
            std::perror("write to child");
    }

    // Ends the input of a child on pipes.
    void close_input()
    {
        ::close(m_input);
        m_input = -1;
    }

    // Until the child's output, counted from its start, holds the text.
    bool wait_for(std::string_view text, int timeout_ms = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (m_output_text.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(m_output, m_output_text, int(left.count())))
                return m_output_text.find(text) != std::string::npos;
        }
        return true;
    }

    // The function's text, once the child ended; its wait status in `status`.
    std::string finish(int* status = nullptr, int timeout_ms = 10000)
    {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(m_result, text, int(left.count())))
                break;
        }
        // Whatever the child wrote last.
        while (read_some(m_output, m_output_text, 100)) {
        }
        int st = 0;
        ::waitpid(m_pid, &st, 0);
        m_reaped = true;
        if (status)
            *status = st;
        return text;
    }

    const std::string& output() const { return m_output_text; }

private:
    // False at the end of the stream, on an error or when nothing came in time.
    static bool read_some(int fd, std::string& into, int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        // A terminal ends its lines with CR LF.
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] != '\r')
                into.push_back(buffer[i]);
        return true;
    }

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_result = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_output_text;
};

} // namespace OrreryCtlTest
