#pragma once
// A command line from fuzz input: the bytes cut at NUL bytes into words (at most `max_words`),
// after the fixed words, with the argv array that points into them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzinput {

class Argv
{
public:
    Argv(std::vector<std::string> fixed, const uint8_t* data, std::size_t size, std::size_t max_words)
        : m_words(std::move(fixed))
    {
        std::string current;
        for (std::size_t i = 0; i < size && m_words.size() < max_words; ++i) {
            if (data[i] == 0) {
                m_words.push_back(current);
                current.clear();
            } else {
                current.push_back(char(data[i]));
            }
        }
        m_words.push_back(current);
        for (std::string& w : m_words)
            m_pointers.push_back(w.data());
        m_pointers.push_back(nullptr);
    }

    int argc() const { return int(m_words.size()); }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_pointers;
};

} // namespace fuzzinput
