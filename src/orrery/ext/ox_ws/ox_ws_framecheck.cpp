#include "ox_ws_framecheck.h"

#include <algorithm>

namespace WS {

namespace {

constexpr char REQUEST_END[] = "\r\n\r\n";
constexpr unsigned char FIN_BIT = 0x80;
constexpr unsigned char RSV_BITS = 0x70;
constexpr unsigned char MASK_BIT = 0x80;
constexpr unsigned char OPCODE_CONTINUATION = 0x0;
constexpr unsigned char OPCODE_TEXT = 0x1;
constexpr unsigned char CONTROL_BIT = 0x8;

// Header bytes once the first two are known: length field and masking key.
int header_size(const unsigned char* header)
{
    const unsigned char length = header[1] & 0x7F;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header[1] & MASK_BIT) ? 4 : 0);
}

} // namespace

FrameCheck::Verdict FrameCheck::feed(const char* data, qint64 size, QByteArray* out)
{
    qint64 i = 0;
    while (i < size && m_verdict == Verdict::Fine) {
        switch (m_state) {
        case State::Request: {
            // Up to the empty line that ends the opening request; frames follow it.
            const qint64 start = i;
            while (i < size && m_request_match < 4 && m_request_bytes < REQUEST_LIMIT) {
                const char c = data[i++];
                m_request_match = c == REQUEST_END[m_request_match] ? m_request_match + 1 : (c == '\r' ? 1 : 0);
                ++m_request_bytes;
            }
            if (m_request_match == 4)
                m_state = State::Header;
            else if (m_request_bytes >= REQUEST_LIMIT)
                m_verdict = Verdict::RequestTooLong;
            if (out && m_verdict == Verdict::Fine)
                out->append(data + start, i - start);
            break;
        }
        case State::Header:
            m_header[m_header_size++] = static_cast<unsigned char>(data[i++]);
            if (m_header_size == 2 && !(m_header[1] & MASK_BIT))
                m_verdict = Verdict::Unmasked;
            else if (m_header_size >= 2 && m_header_size == header_size(m_header))
                header_done(out);
            break;
        case State::Payload: {
            const quint64 span = std::min<quint64>(m_payload_left, quint64(size - i));
            if (out && m_frame_joined) {
                const qsizetype at = m_message.size();
                m_message.append(data + i, qsizetype(span));
                char* text = m_message.data() + at;
                for (quint64 k = 0; k < span; ++k)
                    text[k] = char(text[k] ^ char(m_key[(m_key_offset + k) & 3]));
                m_key_offset += span;
            } else if (out) {
                out->append(data + i, qsizetype(span));
            }
            i += qint64(span);
            m_payload_left -= span;
            if (m_payload_left == 0)
                frame_done(out);
            break;
        }
        }
    }
    return m_verdict;
}

void FrameCheck::header_done(QByteArray* out)
{
    const int size = m_header_size;
    m_header_size = 0;
    const unsigned char code = m_header[1] & 0x7F;
    quint64 length = code;
    if (code >= 126) {
        const int bytes = code == 126 ? 2 : 8;
        length = 0;
        for (int k = 0; k < bytes; ++k)
            length = (length << 8) | m_header[2 + k];
    }
    if (length > m_limit) {
        m_verdict = Verdict::TooBig;
        return;
    }
    const unsigned char opcode = m_header[0] & 0x0F;
    if (!(opcode & CONTROL_BIT)) {
        // A data frame that is not a continuation starts a message.
        m_message_bytes = opcode == OPCODE_CONTINUATION ? m_message_bytes + length : length;
        if (m_message_bytes > m_limit) {
            m_verdict = Verdict::TooBig;
            return;
        }
    }

    // Only well-formed fragments of a text message are held; anything else goes on as it came, for
    // the library to judge. A data frame that breaks off a held message first hands on what was held.
    const bool final = m_header[0] & FIN_BIT;
    const bool plain = !(m_header[0] & RSV_BITS);
    m_frame_joined = false;
    if (!(opcode & CONTROL_BIT)) {
        if (m_joining && (opcode != OPCODE_CONTINUATION || !plain))
            hand_on_message(out, false);
        else if (m_joining)
            m_frame_joined = true;
        else if (opcode == OPCODE_TEXT && !final && plain)
            m_joining = m_frame_joined = true;
    }
    if (m_frame_joined) {
        std::copy(m_header + size - 4, m_header + size, m_key);
        m_key_offset = 0;
        m_frame_final = final;
    } else if (out) {
        out->append(reinterpret_cast<const char*>(m_header), size);
    }
    m_payload_left = length;
    m_state = State::Payload;
    if (length == 0)
        frame_done(out);
}

void FrameCheck::frame_done(QByteArray* out)
{
    m_state = State::Header;
    if (m_frame_joined && m_frame_final)
        hand_on_message(out, true);
    m_frame_joined = false;
}

void FrameCheck::hand_on_message(QByteArray* out, bool final)
{
    m_joining = false;
    if (out) {
        // Masked with a key of zeros: the text goes as it is.
        char header[HEADER_LIMIT];
        const unsigned char first = final ? FIN_BIT | OPCODE_TEXT : OPCODE_TEXT;
        const int size = write_header(header, first, quint64(m_message.size()), true);
        out->append(header, size);
        out->append(m_message);
    }
    m_message = QByteArray();
}

int FrameCheck::write_header(char* header, unsigned char first, quint64 length, bool masked)
{
    const char mask = masked ? char(MASK_BIT) : char(0);
    header[0] = char(first);
    int size = 2;
    if (length < 126) {
        header[1] = char(mask | char(length));
    } else if (length <= 0xFFFF) {
        header[1] = char(mask | 126);
        header[2] = char(length >> 8);
        header[3] = char(length & 0xFF);
        size = 4;
    } else {
        header[1] = char(mask | 127);
        for (int k = 0; k < 8; ++k)
            header[2 + k] = char((length >> (8 * (7 - k))) & 0xFF);
        size = 10;
    }
    if (masked) {
        std::fill(header + size, header + size + 4, char(0));
        size += 4;
    }
    return size;
}

} // namespace WS
