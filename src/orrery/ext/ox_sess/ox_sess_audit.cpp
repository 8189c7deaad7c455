#include "ox_sess_audit.h"

#include <ox_utils.h>

#include <VUtils.h>

#include <QStringList>

#include <algorithm>
#include <string_view>

namespace Session {

namespace {

// Enough of a broken message to see its shape and where it breaks.
constexpr size_t LOGGED_MESSAGE_BYTES = 256;
constexpr const char* MASK = "***";

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_structure(char c)
{
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

// Every string and bare word becomes "***", but for the member names "id" and "method" of a request
// object and their values: no secret survives, whatever the broken message looks like.
std::string mask_message(std::string_view text)
{
    // Where the scanner stands: kept member names ("id", "method") open the way for their value only
    // in a request object, that is the top-level object or an object directly inside a top-level array.
    enum class Last { Other, Opening, KeptName, KeptColon };
    Last last = Last::Other;
    int depth = 0;
    bool batch = false;
    std::string out;
    out.reserve(text.size() + 16);
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (is_space(c)) {
            out += c;
            ++i;
            continue;
        }
        if (is_structure(c)) {
            out += c;
            ++i;
            if (c == '{' || c == '[') {
                if (depth == 0)
                    batch = c == '[';
                ++depth;
            } else if ((c == '}' || c == ']') && depth > 0) {
                --depth;
            }
            if (c == '{' || c == ',')
                last = Last::Opening;
            else if (c == ':')
                last = last == Last::KeptName ? Last::KeptColon : Last::Other;
            else
                last = Last::Other;
            continue;
        }
        const bool request_level = depth == (batch ? 2 : 1);
        if (c == '"' || c == '\'') {
            // A string in either quote, to its closing quote or to the end of the text.
            size_t end = i + 1;
            while (end < text.size() && text[end] != c)
                end += text[end] == '\\' ? 2 : 1;
            const bool closed = end < text.size();
            end = std::min(end, text.size());
            const std::string_view content = text.substr(i + 1, end - i - 1);
            const bool name = last == Last::Opening && request_level && (content == "id" || content == "method");
            const bool value = last == Last::KeptColon;
            out += c;
            out += name || value ? content : std::string_view(MASK);
            if (closed)
                out += c;
            i = closed ? end + 1 : end;
            last = name ? Last::KeptName : Last::Other;
            continue;
        }
        // A bare word: a number, a literal, or a string that lost its quote.
        size_t end = i;
        while (end < text.size() && !is_space(text[end]) && !is_structure(text[end]) && text[end] != '"' &&
               text[end] != '\'')
            ++end;
        const std::string_view word = text.substr(i, end - i);
        const bool literal = word == "true" || word == "false" || word == "null";
        out += literal || last == Last::KeptColon ? word : std::string_view(MASK);
        i = end;
        last = Last::Other;
    }
    return out;
}

} // namespace

QString audit_escape(const QString& text)
{
    return QString::fromStdString(Orrery::log_text(text));
}

QString loggable_message(QByteArrayView text)
{
    const std::string_view whole(text.data(), size_t(text.size()));
    // Cut before masking: a string that runs past the cut is masked like any other.
    size_t cut = std::min(whole.size(), LOGGED_MESSAGE_BYTES);
    while (cut < whole.size() && cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80)
        --cut;
    const std::string masked = mask_message(whole.substr(0, cut));
    // Not shown in quotes: its own quotes stay as they are, the rest escaped.
    std::string line = VUtils::log_escape(masked, masked.size());
    if (cut < whole.size())
        line += "...(" + std::to_string(whole.size()) + " bytes)";
    return QString::fromStdString(line);
}

QString audit_peer(const VornPHPX::Session& session)
{
    if (session.isNull())
        return QString();
    const VornPHPX::SessionData& d = *session;
    QString peer;
    switch (d.peer_kind) {
    case VornPHPX::SessionData::UnknownPeer:
        peer = QStringLiteral("peer=unknown");
        break;
    case VornPHPX::SessionData::WebSocketPeer:
    case VornPHPX::SessionData::TcpPeer:
        // One multi-argument arg(), so that a '%' in the address cannot capture the port.
        peer = QStringLiteral("peer=%1:%2")
                   .arg(d.peer_address.isEmpty() ? QStringLiteral("?") : audit_escape(d.peer_address),
                        QString::number(d.peer_port));
        break;
    case VornPHPX::SessionData::LocalSocketPeer:
        peer = QStringLiteral("peer=local-socket");
        break;
    default:
        break;
    }

    QStringList forwarded;
    if (!d.x_forwarded_for.isEmpty())
        forwarded << QStringLiteral("X-Forwarded-For: \"%1\"").arg(audit_escape(d.x_forwarded_for));
    if (!d.x_real_ip.isEmpty())
        forwarded << QStringLiteral("X-Real-IP: \"%1\"").arg(audit_escape(d.x_real_ip));
    if (!d.forwarded.isEmpty())
        forwarded << QStringLiteral("Forwarded: \"%1\"").arg(audit_escape(d.forwarded));
    if (!forwarded.isEmpty())
        peer += QStringLiteral(", forwarded(untrusted): ") + forwarded.join(QStringLiteral("; "));
    return peer;
}

} // namespace Session
