#include "orreryctl_output.h"

#include <cerrno>
#include <cstring>

namespace OrreryCtl {

namespace {

bool output_failure_reported = false;

} // namespace

void report_output_failure(int error_number)
{
    if (output_failure_reported)
        return;
    output_failure_reported = true;
    // stdio, not fmt: standard error may refuse the line too, and nothing may throw here.
    std::fprintf(stderr, "Failed to write to the standard output: %s\n", std::strerror(error_number));
    std::fflush(stderr);
}

bool finish_output()
{
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        report_output_failure(errno != 0 ? errno : EIO);
    return !output_failure_reported;
}

} // namespace OrreryCtl
