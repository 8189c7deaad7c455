#pragma once
// Console texts of the tool: results on standard output, refusals on standard error. Standard
// output is flushed before an error is written, so that both keep their order on one terminal.
// A write that standard output refuses (a full device, a file size limit) throws std::system_error
// from fmt or leaves the stream's error flag; the entry point turns either into status 1 and one
// line on standard error (report_output_failure, finish_output). A reader that closed its end of
// the pipe (`| head`) chose to stop reading: the tool then ends quietly, with the status of what it
// had done.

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

// True when a write failed with EPIPE or of an unknown cause (0) and standard output is a pipe or
// socket whose other end is closed.
bool output_reader_gone(int error_number);

// Ends the command as a write to a gone reader does (std::system_error with EPIPE, which the entry
// point takes quietly) when standard output's reader has gone; for writes that do not go through
// fmt.
void end_if_output_reader_gone();

// "Failed to write to the standard output: {}" on standard error, once per run, unless the reader
// has gone; never throws.
void report_output_failure(int error_number);

// Flushes standard output at the end of a run; false when that or an earlier write failed, after
// the one line on standard error.
bool finish_output();

} // namespace OrreryCtl
