#pragma once
// The command-line splitter of the job queue's CLI jobs.

#include <string>
#include <string_view>
#include <vector>

namespace VUtils {

// A command line split into words without a shell: whitespace separates words; single quotes keep
// everything up to the next single quote; double quotes keep everything up to the next unescaped
// double quote, where a backslash escapes only ", \, $ and `; outside quotes a backslash keeps the
// next character. Nothing is expanded: no variables, globs, redirections or pipes.
class CmdLine
{
public:
    explicit CmdLine(std::string_view text);

    bool ok() const { return m_error.empty(); }
    // Why the text cannot be split; empty when it could.
    const std::string& error() const { return m_error; }
    // The first word, and the words after it in order.
    const std::string& program() const { return m_program; }
    const std::vector<std::string>& arguments() const { return m_arguments; }

private:
    std::string m_error;
    std::string m_program;
    std::vector<std::string> m_arguments;
};

} // namespace VUtils
