/*
 * Converts the four monitoring enumerations to and from text by searching tables of value and word
 * pairs. Each public function only picks its table and, when reading text, the value that stands
 * for no match; two templates do the search and stop at the first hit. A new enumerator needs a
 * row here before it can be read or written as text.
 */
#include "mon_names.h"

#include <cstring>

namespace Monitor {

namespace {

template <class E>
struct Word {
    E value;
    const char* text;
};

// Tables in the order in which the from-text converters try them.
constexpr Word<RuleType> RuleTypeWords[] = {
    {RuleType::SlowFunctionExec, "function-slow-exec"},
    {RuleType::FunctionError, "function-error"},
    {RuleType::SlowRequest, "request-slow-exec"},
    {RuleType::HighMemoryUsage, "request-high-mem-usage"},
    {RuleType::PhpError, "php-error"},
    {RuleType::CustomEvent, "custom"},
    {RuleType::JqExecDelay, "jq-exec-delay"},
    {RuleType::JqExecFailure, "jq-exec-failure"},
};
constexpr Word<Severity> SeverityWords[] = {
    {Severity::Notice, "notice"},
    {Severity::Warning, "warning"},
    {Severity::Critical, "critical"},
};
// Each row names its value, so position does not matter: Email stands first, yet its number is 1
// and Url's is 0.
constexpr Word<ActionType> ActionTypeWords[] = {
    {ActionType::Email, "email"},
    {ActionType::Url, "url"},
    {ActionType::CodeTrace, "codetrace"},
};
constexpr Word<ContentType> ContentTypeWords[] = {
    {ContentType::Json, "json"},
    {ContentType::FormUrlEncoded, "x-www-form-urlencoded"},
};

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// The table texts are lower-case ASCII; bytes outside ASCII are compared as they are.
bool equals_ascii_nocase(const std::string& text, const char* word)
{
    // Equal length keeps word[i] within the word, and it turns away text with blanks around it:
    // "url" with a trailing space has 4 characters against 3.
    if (text.size() != std::strlen(word))
        return false;
    // Only the text is lowered, so a table word with a capital letter would never match.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(text[i]) != word[i])
            return false;
    return true;
}

template <class E, std::size_t N>
E from_text(const Word<E> (&words)[N], const std::string& text, E none)
{
    for (const Word<E>& w : words)
        if (equals_ascii_nocase(text, w.text))
            return w.value;
    return none;
}

// Takes a plain int, so numbers outside the enumeration may be asked for. Severity -1 gives
// "notice", while 2 (None) has no row and gives an empty string.
template <class E, std::size_t N>
std::string to_text(const Word<E> (&words)[N], int value)
{
    for (const Word<E>& w : words)
        if (int(w.value) == value)
            return w.text;
    return {};
}

} // namespace

RuleType rule_type_from_string(const std::string& text)
{
    return from_text(RuleTypeWords, text, RuleType::Invalid);
}

Severity severity_from_string(const std::string& text)
{
    // None is 2, above Critical, so a caller that compares severities has to test for it first.
    return from_text(SeverityWords, text, Severity::None);
}

ActionType action_type_from_string(const std::string& text)
{
    return from_text(ActionTypeWords, text, ActionType::Invalid);
}

// The words are bare subtypes: "application/json" gives None.
ContentType content_type_from_string(const std::string& text)
{
    return from_text(ContentTypeWords, text, ContentType::None);
}

std::string rule_type_to_string(int type)
{
    return to_text(RuleTypeWords, type);
}

std::string severity_to_string(int severity)
{
    return to_text(SeverityWords, severity);
}

std::string action_type_to_string(int type)
{
    return to_text(ActionTypeWords, type);
}

std::string content_type_to_string(int type)
{
    return to_text(ContentTypeWords, type);
}

} // namespace Monitor
