#pragma once
// The console's writer: the console sink hands its lines over and returns at once, whatever the
// console does; a thread of its own writes them. What waits is bounded in bytes: past the bound a
// line is dropped and counted, and the count is told on the console once it takes lines again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class VConsoleWriter
{
public:
    static constexpr std::size_t QUEUE_BYTES = 1 << 20;
    // The line that tells a count of dropped lines, formatted as a log line.
    using NoteFormat = std::string (*)(std::string_view text);

    static VConsoleWriter& instance();

    void setNoteFormat(NoteFormat format);
    // Queues `line` for `stream`; a dropped line is told on `noteStream`.
    void write(FILE* stream, FILE* noteStream, std::string_view line);
    // Waits until what was queued is written, at most `timeoutMs`; false when it was not.
    bool drain(int timeoutMs);
    // Lines dropped since the start.
    std::uint64_t dropped() const;

    struct State;

private:
    VConsoleWriter() = default;
    State* m_state = nullptr;
};
