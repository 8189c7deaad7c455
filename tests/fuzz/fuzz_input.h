#pragma once
// The input form of request_data_fuzz: a run of messages, each a kind byte (even: one legacy
// frame; odd: one version-3 message with a frame count byte), then per frame a 4-byte
// little-endian length and the bytes. The reader never fails: a short input just ends early.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzinput {

class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_pos >= m_size; }
    uint8_t byte() { return empty() ? 0 : m_data[m_pos++]; }
    // The next frame, cut to what is left.
    std::string_view frame()
    {
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= uint32_t(byte()) << (8 * i);
        const std::size_t n = std::min<std::size_t>(length, m_size - std::min(m_pos, m_size));
        const std::string_view out(reinterpret_cast<const char*>(m_data) + m_pos, n);
        m_pos += n;
        return out;
    }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

class Writer {
public:
    void legacy(std::string_view frame)
    {
        m_out.push_back('\0');
        append(frame);
    }
    void rpc(const std::vector<std::string>& frames)
    {
        m_out.push_back('\1');
        m_out.push_back(char(frames.size()));
        for (const std::string& f : frames)
            append(f);
    }
    const std::string& bytes() const { return m_out; }

private:
    void append(std::string_view frame)
    {
        const auto n = uint32_t(frame.size());
        for (int i = 0; i < 4; ++i)
            m_out.push_back(char((n >> (8 * i)) & 0xFF));
        m_out.append(frame);
    }

    std::string m_out;
};

} // namespace fuzzinput
