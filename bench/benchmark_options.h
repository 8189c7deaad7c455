#pragma once
// Google Benchmark's command line, read as every bench's is (bench_options.h): "-h" or "--help"
// prints the library's options on standard output and ends with status 0; a flag or word it does
// not take prints why and the options on standard error and ends with status 2.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace benchopt {

inline void benchmark_options(int& argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            benchmark::PrintDefaultHelp();
            std::exit(0);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        // The library prints its options on standard output only.
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        benchmark::PrintDefaultHelp();
        std::fflush(stdout);
        std::exit(2);
    }
}

} // namespace benchopt
