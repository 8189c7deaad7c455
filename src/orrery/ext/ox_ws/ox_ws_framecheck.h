#pragma once
// What a WebSocket client sends, followed header by header as the bytes arrive and before the
// WebSocket library reads them. The library takes frames without the mask bit, which clients must
// set, and sizes frames only once it holds them: here the opening request must end within a bound,
// every frame after it must be masked, and no frame or message may pass the limit, all decided from
// the headers alone.
//
// It also hands on what the library may read. Everything goes on as it came, except a text message
// sent in fragments: the library checks the UTF-8 of each frame on its own, and a client may end a
// fragment anywhere, inside a character too (browsers cut long messages at arbitrary bytes). Such a
// message is held here and goes on as one frame once its last fragment is in, so that its text is
// judged whole, as it must be. Control frames between its fragments go on at once.

#include <QByteArray>
#include <QtGlobal>

namespace WS {

class FrameCheck
{
public:
    enum class Verdict { Fine, RequestTooLong, Unmasked, TooBig };

    static constexpr qint64 REQUEST_LIMIT = 65536;

    explicit FrameCheck(quint64 limit) : m_limit(limit) {}

    // The verdict on everything fed so far; once it is not Fine, it stays. With `out`, what the
    // library may read of these bytes is appended to it; nothing of a frame that is refused.
    Verdict feed(const char* data, qint64 size, QByteArray* out = nullptr);

    // The longest frame header: two bytes, a 64-bit length and a masking key.
    static constexpr int HEADER_LIMIT = 14;
    // Writes the header of a frame with this first byte (FIN, opcode) and payload length; when
    // masked, with a key of zeros. Answers its size.
    static int write_header(char* header, unsigned char first, quint64 length, bool masked);

    // The bytes of a fragmented text message held until its last fragment.
    qint64 held() const { return m_message.size(); }
    // Drops the held message: the connection is over.
    void let_go() { m_message = QByteArray(); }

private:
    enum class State { Request, Header, Payload };

    void header_done(QByteArray* out);
    void frame_done(QByteArray* out);
    // The held text as one masked frame (final or, when the client broke off the message, not).
    void hand_on_message(QByteArray* out, bool final);

    quint64 m_limit;
    State m_state = State::Request;
    Verdict m_verdict = Verdict::Fine;
    qint64 m_request_bytes = 0;
    int m_request_match = 0; // how much of "\r\n\r\n" the last bytes of the request matched
    unsigned char m_header[HEADER_LIMIT] = {};
    int m_header_size = 0;
    quint64 m_payload_left = 0;
    quint64 m_message_bytes = 0; // of the data message in progress, over all its fragments
    // A fragmented text message being held: its text so far, unmasked.
    bool m_joining = false;
    QByteArray m_message;
    // The frame in progress is one of its fragments; then its masking key, the payload bytes
    // unmasked so far, and whether it is the last.
    bool m_frame_joined = false;
    unsigned char m_key[4] = {};
    quint64 m_key_offset = 0;
    bool m_frame_final = false;
};

} // namespace WS
