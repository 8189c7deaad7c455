/*
 * Converts bytes to and from base64 and hexadecimal, makes outside text fit for the log, describes
 * the process and its host, and words time spans. The functions keep no state between calls. Both
 * base64 flavours share one encoder and one decoder and differ in their alphabet and, when
 * encoding, in padding. The decoders write into the caller's buffer and return a byte count or -1,
 * and log_escape() relies on utf8_sequence() to tell characters from stray bytes.
 */
#include "VUtils.h"

#include <algorithm>
#include <fstream>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace VUtils {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Cuts each 3 bytes into four 6-bit indexes into the alphabet. One or two bytes left over give two
// or three characters, filled up to four with '=' when pad is set: "Ma" gives "TWE=", or "TWE"
// without padding.
std::string encode(const void* data, size_t n, const char* alphabet, bool pad)
{
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i < n) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n)
            v |= uint32_t(p[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (i + 1 < n)
            out += alphabet[(v >> 6) & 63];
        else if (pad)
            out += '=';
        if (pad)
            out += '=';
    }
    return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TWE" the bytes 0x4D
// and 0x61 come out after the second and third characters, and the 2 bits left over are ignored.
// Empty text gives 0. On -1 the buffer may already hold the bytes decoded so far.
int64_t decode(std::string_view text, void* out, size_t capacity, const char* alphabet)
{
    int8_t table[256];
    for (auto& t : table)
        t = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = int8_t(i);

    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // A single character beyond the groups of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return -1;
    auto* o = static_cast<unsigned char*>(out);
    size_t written = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int8_t v = table[static_cast<unsigned char>(c)];
        // Characters outside the alphabet end the decoding, white space and a '=' before the end
        // included.
        if (v < 0)
            return -1;
        // Old bits may fall off the top of acc; the lowest ones, from which the next byte is
        // taken, stay intact.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (written >= capacity)
                return -1;
            o[written++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
        }
    }
    return int64_t(written);
}

} // namespace

std::string base64Encode(const void* data, size_t n) { return encode(data, n, kStd, true); }
std::string base64urlEncode(const void* data, size_t n) { return encode(data, n, kUrl, false); }
int64_t base64Decode(std::string_view text, void* out, size_t capacity) { return decode(text, out, capacity, kStd); }
int64_t base64urlDecode(std::string_view text, void* out, size_t capacity) { return decode(text, out, capacity, kUrl); }

std::string toHexStr(const void* data, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

int64_t fromHexStr(std::string_view text, void* out, size_t capacity)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // The length is checked before anything is written, but a bad digit further on returns -1 with
    // the earlier bytes already in out.
    if (text.size() % 2 != 0 || text.size() / 2 > capacity)
        return -1;
    auto* o = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        o[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return int64_t(text.size() / 2);
}

// Takes what follows the last slash: "a/b.cpp" gives "b.cpp", a path without a slash comes back
// whole and one that ends in a slash gives an empty string.
std::string basename(std::string_view path)
{
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int get_pid() { return int(getpid()); }

long get_tid() { return long(syscall(SYS_gettid)); }

std::string get_pretty_os_name()
{
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        // rfind from position 0 can match only at the start of the line, which makes it a prefix
        // test; the prefix is 12 characters long.
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string v = line.substr(12);
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\''))
                v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    // Reached when the file cannot be read or has no such line: the kernel's name and release
    // stand in.
    utsname u{};
    return uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : "Unknown";
}

std::string get_architecture_name()
{
    utsname u{};
    return uname(&u) == 0 ? std::string(u.machine) : "unknown";
}

namespace {

// Length of the UTF-8 sequence at p (at most n bytes), with its code point; 0 when it is not one.
size_t utf8_sequence(const unsigned char* p, size_t n, char32_t& cp)
{
    // Needs n of at least 1. The lead byte gives the length and the smallest code point that needs
    // that length.
    const unsigned char c = p[0];
    size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text does not count as a character.
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past Unicode's end: C0 AF would decode to
    // 0x2F, which is below the 0x80 that two bytes require.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void append_hex_escape(std::string& out, unsigned value)
{
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[(value >> 4) & 0xF];
    out += digits[value & 0xF];
}

} // namespace

std::string log_escape(std::string_view text, size_t max_bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    std::string out;
    out.reserve(std::min(n, max_bytes) + 16);
    size_t i = 0;
    while (i < n) {
        char32_t cp = 0;
        size_t len = utf8_sequence(p + i, n - i, cp);
        // Tested before the sequence is copied, so a character is taken whole or not at all: a
        // two-byte character with max_bytes 1 gives just "...(2 bytes)". The limit counts input
        // bytes, so the escaped output may be longer.
        if (i + (len ? len : 1) > max_bytes)
            break;
        // Only one byte is skipped, so that a valid character right after a stray byte is still
        // recognised.
        if (len == 0) {
            append_hex_escape(out, p[i]);
            i += 1;
            continue;
        }
        switch (cp) {
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        // Doubled so that a backslash and an n in the text cannot be taken for an escaped newline.
        case U'\\': out += "\\\\"; break;
        case U'"': out += "\\\""; break;
        default:
            if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
                append_hex_escape(out, unsigned(cp));
            else if (cp == 0x2028 || cp == 0x2029)
                out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            else
                out.append(text.data() + i, len);
        }
        i += len;
    }
    if (i < n)
        out += "...(" + std::to_string(n) + " bytes)";
    return out;
}

std::string format_time_interval(int64_t seconds)
{
    // The loop below skips units that do not occur and would leave 0 as an empty string.
    if (seconds == 0)
        return "0s";
    std::string out;
    // The sign stands once in front of the whole text: -90 gives "-1m 30s".
    if (seconds < 0) {
        out = "-";
        seconds = -seconds;
    }
    const struct {
        int64_t size;
        char unit;
    } parts[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
    bool first = true;
    for (const auto& p : parts) {
        // Units with a count of zero are left out: 3605 gives "1h 5s".
        if (seconds >= p.size) {
            if (!first)
                out += ' ';
            out += std::to_string(seconds / p.size) + p.unit;
            seconds %= p.size;
            first = false;
        }
    }
    return out;
}

} // namespace VUtils
