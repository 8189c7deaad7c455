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

// "1d 2h 3m 4s" style text of a number of seconds.
std::string format_time_interval(int64_t seconds);

} // namespace VUtils
