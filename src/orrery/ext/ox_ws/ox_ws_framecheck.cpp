#include "ox_ws_framecheck.h"

#include <algorithm>

namespace WS {

namespace {

constexpr char REQUEST_END[] = "\r\n\r\n";
constexpr unsigned char MASK_BIT = 0x80;
constexpr unsigned char OPCODE_CONTINUATION = 0x0;
constexpr unsigned char CONTROL_BIT = 0x8;

// Header bytes once the first two are known: length field and masking key.
int header_size(const unsigned char* header)
{
    const unsigned char length = header[1] & 0x7F;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header[1] & MASK_BIT) ? 4 : 0);
}

} // namespace

FrameCheck::Verdict FrameCheck::feed(const char* data, qint64 size)
{
    qint64 i = 0;
    while (i < size && m_verdict == Verdict::Fine) {
        switch (m_state) {
        case State::Request:
            // Up to the empty line that ends the opening request; frames follow it.
            while (i < size && m_request_match < 4 && m_request_bytes < REQUEST_LIMIT) {
                const char c = data[i++];
                m_request_match = c == REQUEST_END[m_request_match] ? m_request_match + 1 : (c == '\r' ? 1 : 0);
                ++m_request_bytes;
            }
            if (m_request_match == 4)
                m_state = State::Header;
            else if (m_request_bytes >= REQUEST_LIMIT)
                m_verdict = Verdict::RequestTooLong;
            break;
        case State::Header:
            m_header[m_header_size++] = static_cast<unsigned char>(data[i++]);
            if (m_header_size == 2 && !(m_header[1] & MASK_BIT))
                m_verdict = Verdict::Unmasked;
            else if (m_header_size >= 2 && m_header_size == header_size(m_header))
                header_done();
            break;
        case State::Payload: {
            const quint64 skip = std::min<quint64>(m_payload_left, quint64(size - i));
            i += qint64(skip);
            m_payload_left -= skip;
            if (m_payload_left == 0)
                m_state = State::Header;
            break;
        }
        }
    }
    return m_verdict;
}

void FrameCheck::header_done()
{
    const unsigned char code = m_header[1] & 0x7F;
    quint64 length = code;
    if (code >= 126) {
        const int bytes = code == 126 ? 2 : 8;
        length = 0;
        for (int k = 0; k < bytes; ++k)
            length = (length << 8) | m_header[2 + k];
    }
    m_header_size = 0;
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
    m_payload_left = length;
    m_state = length > 0 ? State::Payload : State::Header;
}

} // namespace WS
