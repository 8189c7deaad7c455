#pragma once
// What a WebSocket client sends, read as the bytes arrive and before the WebSocket library sees any
// of it. The opening request must end within a bound; then every frame is judged from its header as
// RFC 6455 asks (masked, no reserved bit, a known opcode, a control frame whole and at most 125
// bytes, a continuation only inside a fragmented message and a new message only outside one, no
// message past the limit), and a text message's UTF-8 byte by byte as it comes, so that a fault
// shows as soon as a fragment holds it, a character cut between two fragments included.
//
// The library gets only the request and the control frames, each whole and as it came: it makes the
// handshake, answers pings and closes. A text message is unmasked as it comes, its fragments joined
// and walked for their cost on the way (RpcWire::MessageIntake, as the line transports do), and
// handed on whole as the UTF-8 bytes that came with their walk, without the library's copy of each
// frame and its UTF-16 text; a message that the walk finds too deep or too costly is kept no further.
// Binary messages, which the API does not use, are passed over unkept.

#include "ox_ws_utf8check.h"

#include <rpcwire_message_intake.h>

#include <QByteArray>
#include <QtGlobal>

namespace WS {

class FrameCheck
{
public:
    enum class Verdict {
        Fine,
        RequestTooLong,
        ProtocolError, // RFC 6455 close code 1002
        InvalidText,   // 1007
        TooBig,        // 1009
    };

    static constexpr qint64 REQUEST_LIMIT = 65536;
    // The longest frame header: two bytes, a 64-bit length and a masking key.
    static constexpr int HEADER_LIMIT = 14;

    using Message = RpcWire::MessageIntake::Message;

    // `limit` bounds a data message's bytes, `cost_bound` what it may cost
    // (RpcWire::MessageCost::held_bytes).
    FrameCheck(quint64 limit, qint64 cost_bound) : m_limit(limit), m_message(cost_bound) {}

    // The bound on a data message, judged at each of its frame headers from now on.
    void set_limit(quint64 limit) { m_limit = limit; }
    // The bound on its cost, from its next bytes on.
    void set_cost_bound(qint64 bound) { m_message.set_cost_bound(bound); }

    // What one call of feed took.
    struct Step {
        qint64 used = 0;      // bytes read; the rest is for the next call
        bool message = false; // a text message is whole: it is in `message`
    };
    // Reads `data` up to the end of the opening request, up to the end of a text message, or to its
    // end, whichever comes first, so that the caller can judge the request, and hand each message on
    // before reading more. What the library may read is appended to `library` (nothing of a frame
    // that is refused). Reads nothing once the verdict is not Fine, nor after a close frame.
    Step feed(const char* data, qint64 size, QByteArray& library, Message& message);

    // The verdict on everything fed so far; once it is not Fine, it stays.
    Verdict verdict() const { return m_verdict; }
    // For the log: what was wrong ("" while Fine).
    const char* reason() const { return m_reason; }
    bool request_done() const { return m_state != State::Request; }

    // What a text message (or control frame) holds until it is whole.
    qint64 held() const { return m_message.held() + m_control.size(); }
    // Drops what it holds: the connection is over.
    void let_go()
    {
        m_message.clear();
        m_control = QByteArray();
    }

    // Writes the header of a server's frame (unmasked) with this first byte (FIN, opcode) and
    // payload length. Answers its size.
    static int write_header(char* header, unsigned char first, quint64 length);

private:
    enum class State { Request, Header, Payload, Closed };
    // Where a frame's payload goes.
    enum class Sink { Text, Library, Nowhere };
    // The data message in progress.
    enum class Open { None, Text, Binary };

    void header_done(QByteArray& library);
    // A text frame's payload bytes as they came: unmasked, judged as UTF-8 and taken into the message.
    void take_text(const char* data, quint64 size);
    void frame_done(QByteArray& library);
    void refuse(Verdict verdict, const char* reason);

    quint64 m_limit;
    State m_state = State::Request;
    Verdict m_verdict = Verdict::Fine;
    const char* m_reason = "";
    qint64 m_request_bytes = 0;
    int m_request_match = 0; // how much of "\r\n\r\n" the last bytes of the request matched
    unsigned char m_header[HEADER_LIMIT] = {};
    int m_header_size = 0;
    quint64 m_payload_left = 0;
    quint64 m_message_bytes = 0; // of the data message in progress, over all its frames
    Open m_open = Open::None;
    // The frame in progress: where its payload goes, whether it ends its message, whether it is a
    // close frame; its masking key and the payload bytes unmasked so far.
    Sink m_sink = Sink::Nowhere;
    bool m_frame_final = false;
    bool m_close_frame = false;
    unsigned char m_key[4] = {};
    quint64 m_key_offset = 0;
    // The control frame in progress, as it came: the library gets it whole.
    QByteArray m_control;
    // The text message in progress, unmasked and walked, and its UTF-8 so far; whether its last byte
    // is in.
    RpcWire::MessageIntake m_message;
    Utf8Check m_utf8;
    bool m_message_done = false;
};

} // namespace WS
