#pragma once
// The names by which users read and write the job queue's enumerations, and the rule that marks
// header and environment names whose values are secrets. Shared by the daemon's job queue and the
// control tool, so that both read the same words. Writers give "undef" for a value without a name;
// parsers compare ASCII letters without case over the whole text and give the value one past the
// last name when nothing matches.

#include <QString>

#include <span>
#include <string_view>

namespace JQ {

// Parsers: the text ends at its first NUL byte.
int job_type_from_name(std::string_view text);        // 4 when unknown
int priority_from_name(std::string_view text);        // 4
int http_method_from_name(std::string_view text);     // 3
int content_type_from_name(std::string_view text);    // 3
int persist_output_from_name(std::string_view text);  // 3
int retry_delay_algo_from_name(std::string_view text); // 5
int retry_mode_from_name(std::string_view text);      // 2

// Writers.
const char* priority_name(int value);
const char* retry_mode_name(int value);
const char* http_method_name(int value);
const char* content_type_name(int value);
const char* persist_output_name(int value);
const char* retry_delay_algo_name(int value);
const char* queue_status_name(int value);

// Every name of an enumeration, in value order, as `jq.info` lists them.
std::span<const char* const> priority_names();
std::span<const char* const> retry_mode_names();
std::span<const char* const> http_method_names();
std::span<const char* const> content_type_names();
std::span<const char* const> persist_output_names();
std::span<const char* const> retry_delay_algo_names();

// What stands for a secret value in logs, in the header and environment texts kept with tasks and
// in listings.
inline constexpr char MaskedValue[] = "***";
// Header and environment names whose values are secrets (Authorization, Cookie, names holding
// password, passwd, pwd, psw, secret, token or key).
bool is_secret_name(const QString& name);

} // namespace JQ
