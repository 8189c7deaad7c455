#include "ox_log_text.h"
#include "ox_utils.h"

#include <VUtils.h>

#include <string_view>

namespace Orrery {

namespace {

// VUtils::log_escape leaves single quotes alone: escaped here, they cannot close the line's quotes.
std::string escape_quotes(std::string text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\'')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

std::string quoted(QByteArrayView text, std::size_t max_bytes)
{
    const std::string_view whole(text.data(), std::size_t(text.size()));
    std::size_t cut = std::min(whole.size(), max_bytes);
    // Whole characters only: back off from the middle of a UTF-8 sequence.
    while (cut < whole.size() && cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80)
        --cut;
    std::string out = "'" + escape_quotes(VUtils::log_escape(whole.substr(0, cut), cut)) + "'";
    if (cut < whole.size())
        out.insert(out.size() - 1, "\xe2\x80\xa6").append(" (" + grouped(std::int64_t(whole.size())) + " bytes)");
    return out;
}

std::string quoted(QStringView text, std::size_t max_bytes)
{
    return quoted(QByteArrayView(text.toUtf8()), max_bytes);
}

std::string log_text(QByteArrayView text, std::size_t max_bytes)
{
    // Lines show it in quotes of their own ('{}'): a quote of the text must not close them.
    return escape_quotes(VUtils::log_escape(std::string_view(text.data(), std::size_t(text.size())), max_bytes));
}

std::string log_text(QStringView text, std::size_t max_bytes)
{
    return log_text(QByteArrayView(text.toUtf8()), max_bytes);
}

std::string grouped(std::int64_t count)
{
    const bool negative = count < 0;
    const std::string digits = std::to_string(negative ? 0 - std::uint64_t(count) : std::uint64_t(count));
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

} // namespace Orrery
