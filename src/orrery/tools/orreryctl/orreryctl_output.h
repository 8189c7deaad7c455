#pragma once
// Console texts of the tool: results on standard output, refusals on standard error. Standard
// output is flushed before an error is written, so that both keep their order on one terminal.
// A write that standard output refuses (a full device, a file size limit) throws std::system_error
// from fmt or leaves the stream's error flag; the entry point turns either into status 1 and one
// line on standard error (report_output_failure, finish_output).

#include <VLogger.h>

#include <cstdio>

namespace OrreryCtl {

template <typename... Args> void print_out(fmt::format_string<Args...> format, Args&&... args)
{
    fmt::print(stdout, format, std::forward<Args>(args)...);
}

template <typename... Args> void print_err(fmt::format_string<Args...> format, Args&&... args)
{
    std::fflush(stdout);
    fmt::print(stderr, format, std::forward<Args>(args)...);
}

// A text chosen at run time (such as a dispatcher's message) to either stream.
template <typename... Args> void print_to(FILE* stream, std::string_view format, Args&&... args)
{
    if (stream != stdout)
        std::fflush(stdout);
    fmt::print(stream, fmt::runtime(format), std::forward<Args>(args)...);
}

// "Failed to write to the standard output: {}" on standard error, once per run; never throws.
void report_output_failure(int error_number);

// Flushes standard output at the end of a run; false when that or an earlier write failed, after
// the one line on standard error.
bool finish_output();

} // namespace OrreryCtl
