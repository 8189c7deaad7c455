#include "orreryctl_output.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OrreryCtl {

namespace {

bool output_failure_reported = false;

} // namespace

bool output_reader_gone(int error_number)
{
    if (error_number != 0 && error_number != EPIPE)
        return false;
    // Standard error may be the closed pipe; and a stream's error flag keeps no errno. The
    // descriptor tells whether standard output's reader has gone.
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return false;
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

void end_if_output_reader_gone()
{
    if (output_reader_gone(0))
        throw std::system_error(EPIPE, std::generic_category());
}

void report_output_failure(int error_number)
{
    if (output_failure_reported || output_reader_gone(error_number))
        return;
    output_failure_reported = true;
    // stdio, not fmt: standard error may refuse the line too, and nothing may throw here.
    std::fprintf(stderr, "Failed to write to the standard output: %s\n", std::strerror(error_number));
    std::fflush(stderr);
}

bool finish_output()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error_number = errno;
        if (output_reader_gone(error_number))
            return !output_failure_reported;
        report_output_failure(error_number != 0 ? error_number : EIO);
    }
    return !output_failure_reported;
}

} // namespace OrreryCtl
