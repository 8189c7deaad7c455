#pragma once
// What the code under test writes to standard output and standard error while a capture lives:
// both descriptors go to temporary files and come back when it ends.

#include <cstdio>
#include <string>

#include <unistd.h>

namespace OrreryCtlTest {

class StdCapture
{
public:
    StdCapture() : m_out(redirect(stdout)), m_err(redirect(stderr)) {}
    ~StdCapture() { finish(); }
    StdCapture(const StdCapture&) = delete;
    StdCapture& operator=(const StdCapture&) = delete;

    // Ends the capture (once) and gives what was written.
    const std::string& out()
    {
        finish();
        return m_out.text;
    }
    const std::string& err()
    {
        finish();
        return m_err.text;
    }

private:
    struct Stream {
        FILE* stream = nullptr;
        FILE* file = nullptr;
        int saved = -1;
        std::string text;
    };

    static Stream redirect(FILE* stream)
    {
        Stream s;
        s.stream = stream;
        std::fflush(stream);
        s.file = std::tmpfile();
        s.saved = ::dup(::fileno(stream));
        ::dup2(::fileno(s.file), ::fileno(stream));
        return s;
    }

    static void restore(Stream& s)
    {
        if (s.saved < 0)
            return;
        std::fflush(s.stream);
        ::dup2(s.saved, ::fileno(s.stream));
        ::close(s.saved);
        s.saved = -1;
        std::rewind(s.file);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, s.file)) > 0)
            s.text.append(buffer, n);
        std::fclose(s.file);
    }

    void finish()
    {
        restore(m_out);
        restore(m_err);
    }

    Stream m_out;
    Stream m_err;
};

} // namespace OrreryCtlTest
