#pragma once
// The benches' command lines, read before any work starts: "-h" or "--help" prints the bench's
// usage on standard output and ends with status 0; an option the bench does not take, an option
// without its value, a value that is no number or a word the bench does not take prints why and
// the usage on standard error and ends with status 2.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchopt {

// One option: a flag, or an option with a value ("-n 8" or "-n8"). A number below `min` is raised
// to it.
struct Option {
    const char* name;
    bool* flag = nullptr;
    int* integer = nullptr;
    double* real = nullptr;
    std::string* text = nullptr;
    double min = 0;
};

inline Option flag(const char* name, bool& value)
{
    return Option{name, &value};
}

inline Option integer(const char* name, int& value, int min = 1)
{
    return Option{name, nullptr, &value, nullptr, nullptr, double(min)};
}

inline Option real(const char* name, double& value, double min)
{
    return Option{name, nullptr, nullptr, &value, nullptr, min};
}

inline Option text(const char* name, std::string& value)
{
    return Option{name, nullptr, nullptr, nullptr, &value};
}

[[noreturn]] inline void refuse(const char* usage, const std::string& why)
{
    std::fprintf(stderr, "%s\n%s\n", why.c_str(), usage);
    std::exit(2);
}

// A whole decimal number within int, nothing else.
inline bool to_int(const std::string& text, int& value)
{
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || number < INT_MIN || number > INT_MAX)
        return false;
    value = int(number);
    return true;
}

// `text` as a number for `name`, raised to `min`; refused when it is no number.
inline int at_least(const char* usage, const std::string& text, const char* name, int min = 1)
{
    int value = 0;
    if (!to_int(text, value))
        refuse(usage, "'" + text + "' is no number for " + name);
    return std::max(min, value);
}

// Reads argv[1..]; returns the words that are no option, in order, when the bench takes words
// (`words`), and refuses them otherwise. "--" ends the options.
inline std::vector<std::string> parse(int argc, char** argv, const char* usage, const std::vector<Option>& options,
                                      bool words = false)
{
    // Help wins wherever it stands, so that nothing else is checked first.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg == "-h" || arg == "--help") {
            std::printf("%s\n", usage);
            std::exit(0);
        }
    }
    std::vector<std::string> rest;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_end && arg == "--") {
            options_end = true;
            continue;
        }
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            if (!words)
                refuse(usage, "unexpected argument '" + arg + "'");
            rest.push_back(arg);
            continue;
        }
        const Option* match = nullptr;
        std::string value;
        bool has_value = false;
        for (const Option& option : options) {
            const std::string name = option.name;
            if (arg == name) {
                match = &option;
            } else if (!option.flag && name.size() == 2 && arg.compare(0, 2, name) == 0) {
                match = &option;
                value = arg.substr(2);
                has_value = true;
            }
            if (match)
                break;
        }
        if (!match)
            refuse(usage, "unknown option '" + arg + "'");
        if (match->flag) {
            *match->flag = true;
            continue;
        }
        if (!has_value) {
            if (i + 1 >= argc)
                refuse(usage, std::string("option ") + match->name + " needs a value");
            value = argv[++i];
        }
        if (match->text) {
            *match->text = value;
        } else if (match->integer) {
            *match->integer = at_least(usage, value, match->name, int(match->min));
        } else {
            char* end = nullptr;
            errno = 0;
            const double number = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || errno != 0)
                refuse(usage, "'" + value + "' is no number for " + match->name);
            *match->real = std::max(match->min, number);
        }
    }
    return rest;
}

} // namespace benchopt
