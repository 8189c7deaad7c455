#pragma once
// Console texts of the tool: results on standard output, refusals on standard error. Standard
// output is flushed before an error is written, so that both keep their order on one terminal.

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

} // namespace OrreryCtl
