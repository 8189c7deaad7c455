#pragma once
// Small helpers shared by every deliverable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace VUtils {

std::string base64Encode(const void* data, size_t n);
std::string base64urlEncode(const void* data, size_t n);
// Decoded bytes written to out, or -1 on bad input or too small a buffer. Padding is optional.
int64_t base64Decode(std::string_view text, void* out, size_t capacity);
int64_t base64urlDecode(std::string_view text, void* out, size_t capacity);

std::string toHexStr(const void* data, size_t n);
// Bytes written to out, or -1 when the text is not an even run of hexadecimal digits or too long.
int64_t fromHexStr(std::string_view text, void* out, size_t capacity);

std::string basename(std::string_view path);
int get_pid();
long get_tid();
std::string get_pretty_os_name();
std::string get_architecture_name();

// Outside text (peer names, hosts, paths, headers, client lines) made fit for one log line.
// Control characters (C0, DEL, C1, U+2028/9) become \n, \r, \t or \xHH, backslash and double
// quote get a backslash and bytes that are not UTF-8 become \xHH, so nobody can forge a line or
// send a terminal escape. Past max_bytes of input the text is cut on a character boundary and
// "...(N bytes)" tells the whole length.
std::string log_escape(std::string_view text, size_t max_bytes = SIZE_MAX);

// "1d 2h 3m 4s" style text of a number of seconds.
std::string format_time_interval(int64_t seconds);

} // namespace VUtils
