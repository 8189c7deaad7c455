/*
 * Translates between the job queue's numbers and their words through ordered tables. The parsers
 * all go through parse() and the writers through name_of(), while the listings hand out the tables
 * themselves, so a change to a table reaches each of them at once. Separately, is_secret_name()
 * searches a name for words that mark its value as a secret.
 */
#include "jq_names.h"

#include <iterator>

namespace JQ {

namespace {

// In this table and those below, the position is the value: "php-cli" is 2. A name put in the
// middle renumbers those after it, and any added name moves the value for unknown text, which is
// the table's size.
const char* const k_job_types[] = {"http", "cli", "php-cli", "ext"};
const char* const k_priorities[] = {"low", "normal", "high", "urgent"};
const char* const k_http_methods[] = {"get", "post", "put"};
const char* const k_content_types[] = {"json", "url-encoded", "vorn-server"};
const char* const k_persist_outputs[] = {"no", "yes", "error"};
const char* const k_retry_delay_algos[] = {"fixed-delay", "linear-backoff", "exponential-backoff",
                                           "exponential-jitter", "decorrelated-jitter"};
const char* const k_retry_modes[] = {"blocking", "reschedule"};
// Read by name_of() alone: 1 is written as "suspended", and no function here turns the word back
// into the number.
const char* const k_queue_statuses[] = {"running", "suspended", "deleted"};

char ascii_lower(char c)
{
    // Only A to Z change, whatever the locale; other bytes pass as they are.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The index of the first name the text spells, letters compared without case, whole; the table's
// size when none does.
int parse(std::span<const char* const> names, std::string_view text)
{
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        text = text.substr(0, nul);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string_view name(names[i]);
        // Equal length makes the match a whole one ("cli" does not match "php-cli") and keeps both
        // indexes below in range. Empty text matches nothing, as no name is empty.
        if (name.size() != text.size())
            continue;
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k)
            same = ascii_lower(text[k]) == ascii_lower(name[k]);
        if (same)
            return int(i);
    }
    // With the priorities, "HIGH" gives 2, while "urgent" with a trailing space fails every length
    // test or letter test and gives 4.
    return int(names.size());
}

const char* name_of(std::span<const char* const> names, int value)
{
    // What a parser gives for unknown text lies one past the end and so is written as "undef": for
    // retry modes, 1 is "reschedule" and 2 is "undef".
    return value >= 0 && size_t(value) < names.size() ? names[size_t(value)] : "undef";
}

} // namespace

int job_type_from_name(std::string_view text)
{
    return parse(k_job_types, text);
}
int priority_from_name(std::string_view text)
{
    return parse(k_priorities, text);
}
int http_method_from_name(std::string_view text)
{
    return parse(k_http_methods, text);
}
int content_type_from_name(std::string_view text)
{
    return parse(k_content_types, text);
}
int persist_output_from_name(std::string_view text)
{
    return parse(k_persist_outputs, text);
}
int retry_delay_algo_from_name(std::string_view text)
{
    return parse(k_retry_delay_algos, text);
}
int retry_mode_from_name(std::string_view text)
{
    return parse(k_retry_modes, text);
}

const char* priority_name(int value)
{
    return name_of(k_priorities, value);
}
const char* retry_mode_name(int value)
{
    return name_of(k_retry_modes, value);
}
const char* http_method_name(int value)
{
    return name_of(k_http_methods, value);
}
const char* content_type_name(int value)
{
    return name_of(k_content_types, value);
}
const char* persist_output_name(int value)
{
    return name_of(k_persist_outputs, value);
}
const char* retry_delay_algo_name(int value)
{
    return name_of(k_retry_delay_algos, value);
}
const char* queue_status_name(int value)
{
    return name_of(k_queue_statuses, value);
}

std::span<const char* const> priority_names()
{
    // The span points at the static table, so nothing is copied and it stays valid while the
    // program runs.
    return k_priorities;
}
std::span<const char* const> retry_mode_names()
{
    return k_retry_modes;
}
std::span<const char* const> http_method_names()
{
    return k_http_methods;
}
std::span<const char* const> content_type_names()
{
    return k_content_types;
}
std::span<const char* const> persist_output_names()
{
    return k_persist_outputs;
}
std::span<const char* const> retry_delay_algo_names()
{
    return k_retry_delay_algos;
}

// The words count anywhere in the name: "X-Api-Key" is marked through "key", and so is "Keyboard".
bool is_secret_name(const QString& name)
{
    // "passwd", "pwd" and "psw" are the usual short forms (X-Passwd, DB_PWD, SMTP_PSW).
    static const char* const words[] = {"authorization", "cookie", "password", "passwd", "pwd", "psw",
                                        "secret",        "token",  "key"};
    // Only the name is lowered, so a word added to the list has to be written in lower case.
    const QString lower = name.toLower();
    for (const char* word : words) {
        if (lower.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

} // namespace JQ
