#pragma once
// The root exception of the system: a runtime error with a formatted message,
// and optionally a text and a number that subclasses fill in (the database's error text and code).

#include <stdexcept>
#include <string>

class VException : public std::runtime_error
{
public:
    explicit VException(const std::string& message, const char* text = nullptr, int code = 0)
        : std::runtime_error(message), m_text(text ? text : ""), m_code(code)
    {
    }

    const std::string& text() const noexcept { return m_text; }
    int code() const noexcept { return m_code; }

private:
    std::string m_text;
    int m_code;
};
