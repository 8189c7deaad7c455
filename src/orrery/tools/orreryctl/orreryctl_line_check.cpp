#include "orreryctl_line_check.h"

#include "orreryctl_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace OrreryCtl {

namespace {

class Muted;

bool checking = false;
// The commands of this reading that reached their work so far.
int reached = 0;
// Heard again once so many have: what they printed before their work (a question, a banner) is
// not shown for a line that runs nothing.
int heard_after = 0;
Muted* muted = nullptr;

// While a reading runs: set, and cleared again however it ends.
class Checking
{
public:
    Checking(int heard_from, Muted* quiet)
    {
        checking = true;
        reached = 0;
        heard_after = heard_from;
        muted = quiet;
    }
    ~Checking()
    {
        checking = false;
        muted = nullptr;
    }
    Checking(const Checking&) = delete;
    Checking& operator=(const Checking&) = delete;
};

// Standard output and standard error (the logger's lines included) go to /dev/null while it
// lives; a descriptor that was closed is closed again at the end.
class Muted
{
public:
    Muted() : m_sink(open_sink()), m_error(m_sink < 0 ? errno : 0)
    {
        if (m_sink < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            m_saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::dup2(m_sink, fd);
        }
    }
    ~Muted() { release(); }
    Muted(const Muted&) = delete;
    Muted& operator=(const Muted&) = delete;

    // 0, or why nothing could be muted.
    int error() const { return m_error; }

    // Heard again from here on.
    void release()
    {
        if (m_sink < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            if (m_saved[fd] < 0) {
                ::close(fd);
                continue;
            }
            ::dup2(m_saved[fd], fd);
            ::close(m_saved[fd]);
        }
        ::close(m_sink);
        m_sink = -1;
    }

private:
    // Above the standard descriptors, which may be closed and so be the lowest free ones.
    static int open_sink()
    {
        const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || fd > STDERR_FILENO)
            return fd;
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error_number = errno;
        ::close(fd);
        errno = error_number;
        return high;
    }

    int m_sink;
    int m_error;
    int m_saved[3] = {-1, -1, -1};
};

// One reading of the line, muted until `heard_from` commands reached their work (never when
// negative).
Result checked(const std::function<Result()>& dispatch, int heard_from, Muted& quiet)
{
    const Checking on(heard_from, &quiet);
    try {
        return dispatch();
    } catch (const LineCheck::WorkBegins&) {
        // Work that began outside any command's dispatch: the words before it were read.
        return CONTINUE;
    }
}

bool refused(Result r)
{
    return stops(r) && (r & 0xFF) == 0;
}

} // namespace

void LineCheck::work_begins()
{
    if (!checking)
        return;
    if (++reached == heard_after && muted)
        muted->release();
    throw WorkBegins();
}

bool LineCheck::running()
{
    return checking;
}

Result LineCheck::check(const std::function<Result()>& dispatch)
{
    // Readings depend on the words alone: the second stops where the first did, with the same
    // messages, heard once the commands before the refused word have reached their work.
    int commands = 0;
    for (const bool heard : {false, true}) {
        Muted quiet;
        if (quiet.error() != 0) {
            print_err("Failed to open '/dev/null': {}\n", std::strerror(quiet.error()));
            return STOP_FAILURE;
        }
        if (heard && commands == 0)
            quiet.release();
        const Result r = checked(dispatch, heard ? commands : -1, quiet);
        if (heard || !refused(r))
            return r;
        commands = reached;
    }
    return STOP_FAILURE;
}

} // namespace OrreryCtl
