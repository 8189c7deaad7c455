/*
 * Runs an inbound byte stream through a state machine: the request, then frame headers and
 * payloads in turn, until a close frame or a refusal stops it. feed drives it and keeps all
 * progress in members, so the input may be cut at any byte. header_done judges a completed header
 * and picks where the payload goes, take_text unmasks and checks text, and frame_done settles what
 * a finished frame yields. A finished text message is signalled back to feed through
 * m_message_done.
 */
#include "ox_ws_framecheck.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace WS {

namespace {

// A text frame's payload is unmasked in pieces of this size on the stack on its way into the message.
constexpr quint64 UNMASK_PIECE = 8192;

constexpr char REQUEST_END[] = "\r\n\r\n";
constexpr unsigned char FIN_BIT = 0x80;
constexpr unsigned char RSV_BITS = 0x70;
constexpr unsigned char MASK_BIT = 0x80;
constexpr unsigned char OPCODE_CONTINUATION = 0x0;
constexpr unsigned char OPCODE_TEXT = 0x1;
constexpr unsigned char OPCODE_BINARY = 0x2;
constexpr unsigned char CONTROL_BIT = 0x8;
constexpr unsigned char OPCODE_CLOSE = 0x8;
constexpr unsigned char OPCODE_PING = 0x9;
constexpr unsigned char OPCODE_PONG = 0xA;
constexpr quint64 CONTROL_PAYLOAD_LIMIT = 125;

// Header bytes once the first two are known: length field and masking key.
int header_size(const unsigned char* header)
{
    const unsigned char length = header[1] & 0x7F;
    // The largest case, a masked frame with a 64-bit length, gives 2 + 8 + 4 = 14, which is
    // HEADER_LIMIT.
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header[1] & MASK_BIT) ? 4 : 0);
}

// XORs the bytes with the masking key, starting `offset` bytes into the payload.
void unmask(char* data, quint64 size, const unsigned char* key, quint64 offset)
{
    // The four-byte key fits evenly into eight bytes, so one rotated word serves every eight-byte
    // step. With offset 5 it holds key bytes 1, 2, 3, 0, 1, 2, 3, 0.
    unsigned char rotated[8];
    for (int k = 0; k < 8; ++k)
        rotated[k] = key[(offset + quint64(k)) & 3];
    std::uint64_t word_key;
    std::memcpy(&word_key, rotated, 8);
    quint64 i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        // memcpy, because data may not be aligned for a 64-bit read. Key and data are loaded the
        // same way, so the machine's byte order does not matter.
        std::memcpy(&word, data + i, 8);
        word ^= word_key;
        std::memcpy(data + i, &word, 8);
    }
    for (; i < size; ++i)
        data[i] = char(data[i] ^ char(rotated[i & 7]));
}

} // namespace

FrameCheck::Step FrameCheck::feed(const char* data, qint64 size, QByteArray& library, Message& message)
{
    Step step;
    qint64 i = 0;
    // Stopping at a whole message keeps a second one in the same data from overwriting `message`.
    while (i < size && m_verdict == Verdict::Fine && !step.message) {
        switch (m_state) {
        case State::Request: {
            // Up to the empty line that ends the opening request; frames follow it.
            const qint64 start = i;
            while (i < size && m_request_match < 4 && m_request_bytes < REQUEST_LIMIT) {
                const char c = data[i++];
                // A mismatching '\r' may itself start the terminator: after "\r\n\r", another '\r'
                // sets the count to 1, not 0. The count is a member, so a terminator split between
                // calls is still found.
                m_request_match = c == REQUEST_END[m_request_match] ? m_request_match + 1 : (c == '\r' ? 1 : 0);
                ++m_request_bytes;
            }
            // A terminator that ends exactly on the last permitted byte still passes, because the
            // match is tested too.
            if (m_request_match < 4 && m_request_bytes >= REQUEST_LIMIT) {
                refuse(Verdict::RequestTooLong, "opening request too long");
                break;
            }
            library.append(data + start, i - start);
            if (m_request_match == 4) {
                m_state = State::Header;
                // The caller judges the request before any frame.
                step.used = i;
                return step;
            }
            break;
        }
        case State::Header:
            m_header[m_header_size++] = static_cast<unsigned char>(data[i++]);
            // Refusing here means that every header reaching header_done ends in a four-byte
            // masking key.
            if (m_header_size == 2 && !(m_header[1] & MASK_BIT))
                refuse(Verdict::ProtocolError, "unmasked frame (protocol error)");
            else if (m_header_size >= 2 && m_header_size == header_size(m_header))
                header_done(library);
            break;
        case State::Payload: {
            const quint64 span = std::min<quint64>(m_payload_left, quint64(size - i));
            if (m_sink == Sink::Text) {
                take_text(data + i, span);
                // Leaves i before this span, so step.used does not count the refused bytes.
                if (m_verdict != Verdict::Fine)
                    break;
            } else if (m_sink == Sink::Library) {
                m_control.append(data + i, qsizetype(span));
            }
            i += qint64(span);
            m_payload_left -= span;
            if (m_payload_left == 0)
                frame_done(library);
            break;
        }
        case State::Closed:
            // After the client's close frame nothing more counts.
            i = size;
            break;
        }
        if (m_message_done) {
            m_message_done = false;
            message = m_message.take();
            step.message = true;
        }
    }
    step.used = i;
    return step;
}

void FrameCheck::take_text(const char* data, quint64 size)
{
    char piece[UNMASK_PIECE];
    for (quint64 done = 0; done < size;) {
        const quint64 n = std::min(UNMASK_PIECE, size - done);
        std::memcpy(piece, data + done, size_t(n));
        unmask(piece, n, m_key, m_key_offset);
        // The key's phase counts from the frame's first payload byte, so the offset runs on over
        // pieces and calls: after 10 bytes the next one uses key[2].
        m_key_offset += n;
        done += n;
        // Checked before it is added, so a piece that fails never enters m_message.
        if (!m_utf8.feed(piece, qsizetype(n)))
            return refuse(Verdict::InvalidText, "text that is not UTF-8");
        m_message.add(QByteArrayView(piece, qsizetype(n)));
    }
}

void FrameCheck::refuse(Verdict verdict, const char* reason)
{
    // Nothing sets the verdict back to Fine, so feed's loop does not run again.
    m_verdict = verdict;
    m_reason = reason;
}

void FrameCheck::header_done(QByteArray& library)
{
    const int size = m_header_size;
    m_header_size = 0;
    const unsigned char first = m_header[0];
    const bool final = first & FIN_BIT;
    const unsigned char opcode = first & 0x0F;
    const unsigned char code = m_header[1] & 0x7F;
    quint64 length = code;
    if (code >= 126) {
        const int bytes = code == 126 ? 2 : 8;
        length = 0;
        // The length is big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300.
        for (int k = 0; k < bytes; ++k)
            length = (length << 8) | m_header[2 + k];
    }
    // No extension is ever negotiated.
    if (first & RSV_BITS)
        return refuse(Verdict::ProtocolError, "reserved bit set (protocol error)");
    if (length >> 63)
        return refuse(Verdict::ProtocolError, "frame length with its highest bit set (protocol error)");

    m_frame_final = final;
    m_close_frame = false;
    // Control frames may come between the fragments of a message, so this branch leaves m_open,
    // m_message_bytes and m_utf8 alone.
    if (opcode & CONTROL_BIT) {
        if (opcode != OPCODE_CLOSE && opcode != OPCODE_PING && opcode != OPCODE_PONG)
            return refuse(Verdict::ProtocolError, "unknown opcode (protocol error)");
        if (!final)
            return refuse(Verdict::ProtocolError, "fragmented control frame (protocol error)");
        if (length > CONTROL_PAYLOAD_LIMIT)
            return refuse(Verdict::ProtocolError, "control frame longer than 125 bytes (protocol error)");
        // The library unmasks and answers it, once it is whole.
        m_sink = Sink::Library;
        m_close_frame = opcode == OPCODE_CLOSE;
        m_control = QByteArray(reinterpret_cast<const char*>(m_header), size);
    } else {
        if (opcode != OPCODE_CONTINUATION && opcode != OPCODE_TEXT && opcode != OPCODE_BINARY)
            return refuse(Verdict::ProtocolError, "unknown opcode (protocol error)");
        if (opcode == OPCODE_CONTINUATION && m_open == Open::None)
            return refuse(Verdict::ProtocolError, "continuation frame with no message open (protocol error)");
        if (opcode != OPCODE_CONTINUATION && m_open != Open::None)
            return refuse(Verdict::ProtocolError, "new message inside a fragmented one (protocol error)");
        m_message_bytes = opcode == OPCODE_CONTINUATION ? m_message_bytes + length : length;
        // Judged on the declared length, before any of this payload is kept. With a limit of 1000,
        // a first fragment of 600 passes and a continuation of 600 is refused at its header, the
        // sum being 1200.
        if (length > m_limit || m_message_bytes > m_limit)
            return refuse(Verdict::TooBig, "message too big");
        const Open kind = opcode == OPCODE_CONTINUATION ? m_open : opcode == OPCODE_TEXT ? Open::Text : Open::Binary;
        // A continuation must not reset the check, or a character split between two fragments
        // would be refused.
        if (opcode == OPCODE_TEXT)
            m_utf8.reset();
        // Already closed at the final frame's header; its payload relies on m_sink and
        // m_frame_final from here on.
        m_open = final ? Open::None : kind;
        m_sink = kind == Open::Text ? Sink::Text : Sink::Nowhere;
        std::copy(m_header + size - 4, m_header + size, m_key);
        m_key_offset = 0;
    }
    m_payload_left = length;
    m_state = State::Payload;
    // An empty frame has no payload byte to finish it in feed. Without this call, an empty last
    // fragment would hold its message back until more bytes arrived.
    if (length == 0)
        frame_done(library);
}

void FrameCheck::frame_done(QByteArray& library)
{
    m_state = m_close_frame ? State::Closed : State::Header;
    if (m_sink == Sink::Library) {
        library.append(m_control);
        m_control.clear();
    }
    if (m_sink != Sink::Text || !m_frame_final)
        return;
    // A character cut short by the message's end is as wrong as any other.
    if (!m_utf8.complete())
        return refuse(Verdict::InvalidText, "text that is not UTF-8");
    m_message_done = true;
}

// `header` needs room for 10 bytes. The shortest length form that fits is used: 125 takes 2 bytes
// in all, 300 takes 4 (126, 1, 44 after the first byte), 65536 takes 10.
int FrameCheck::write_header(char* header, unsigned char first, quint64 length)
{
    header[0] = char(first);
    if (length < 126) {
        header[1] = char(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        header[1] = char(126);
        header[2] = char(length >> 8);
        header[3] = char(length & 0xFF);
        return 4;
    }
    header[1] = char(127);
    for (int k = 0; k < 8; ++k)
        header[2 + k] = char((length >> (8 * (7 - k))) & 0xFF);
    return 10;
}

} // namespace WS
