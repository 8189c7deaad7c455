#pragma once
// Standard output of a printer fuzz target: a file of its own, emptied before every input and read
// back after it. No control character may appear in it but the layout's own line feeds and tabs
// (and the escape sequences that the caller names, such as its own colours).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include <unistd.h>

namespace FuzzStdout {

inline FILE* output_file()
{
    static FILE* file = [] {
        FILE* f = std::tmpfile();
        ::dup2(::fileno(f), STDOUT_FILENO);
        return f;
    }();
    return file;
}

// Empties the output; false when it cannot.
inline bool reset()
{
    FILE* f = output_file();
    std::fflush(stdout);
    if (::ftruncate(::fileno(f), 0) != 0)
        return false;
    std::rewind(stdout);
    return true;
}

// Aborts at a raw C0 control (but line feed and tab), DEL or a UTF-8 encoded C1 control.
inline void check(std::initializer_list<std::string_view> allowed = {})
{
    std::fflush(stdout);
    FILE* f = output_file();
    std::string text;
    char buffer[4096];
    std::rewind(f);
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    for (const std::string_view sequence : allowed) {
        for (size_t at = 0; (at = text.find(sequence, at)) != std::string::npos;)
            text.erase(at, sequence.size());
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1) {
            std::fprintf(stderr, "raw control byte 0x%02x at %zu\n", c, i);
            std::abort();
        }
    }
}

} // namespace FuzzStdout
