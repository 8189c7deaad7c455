/*
 * Splits a command line into a program and its arguments with shell-like quoting, but expands no
 * variables or patterns. The constructor gathers all the words first and fills m_program and
 * m_arguments only at the end; on a syntax error it sets m_error and returns before that.
 */
#include "VUtilsCmdLine.h"

#include <fmt/format.h>

#include <iterator>

namespace VUtils {

CmdLine::CmdLine(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_space(c)) {
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        // Set even for an empty pair of quotes, so '' yields an empty argument. Quoted and plain
        // pieces that touch join into one word: a'b c'd gives "ab cd".
        in_word = true;
        if (c == '\\') {
            if (++i == text.size()) {
                m_error = "a backslash ends the command line";
                return;
            }
            word += text[i];
        } else if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) {
                m_error = fmt::format("unterminated single quote at offset {}", i);
                return;
            }
            word.append(text.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            const size_t start = i;
            for (++i;; ++i) {
                if (i == text.size()) {
                    m_error = fmt::format("unterminated double quote at offset {}", start);
                    return;
                }
                if (text[i] == '"')
                    break;
                // Inside double quotes a backslash is dropped only before a double quote, a
                // backslash, a dollar sign or a backtick; before other characters it stays in the
                // word.
                if (text[i] == '\\' && i + 1 < text.size() &&
                    std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos)
                    ++i;
                word += text[i];
            }
        } else {
            word += c;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    if (words.empty()) {
        m_error = "empty command line";
        return;
    }
    m_program = std::move(words.front());
    m_arguments.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
}

} // namespace VUtils
