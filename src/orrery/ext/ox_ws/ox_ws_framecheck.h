#pragma once
// What a WebSocket client sends, followed header by header as the bytes arrive and before the
// WebSocket library reads them. The library takes frames without the mask bit, which clients must
// set, and sizes frames only once it holds them: here the opening request must end within a bound,
// every frame after it must be masked, and no frame or message may pass the limit, all decided from
// the headers alone.

#include <QtGlobal>

namespace WS {

class FrameCheck
{
public:
    enum class Verdict { Fine, RequestTooLong, Unmasked, TooBig };

    static constexpr qint64 REQUEST_LIMIT = 65536;

    explicit FrameCheck(quint64 limit) : m_limit(limit) {}

    // The verdict on everything fed so far; once it is not Fine, it stays.
    Verdict feed(const char* data, qint64 size);

private:
    enum class State { Request, Header, Payload };

    void header_done();

    quint64 m_limit;
    State m_state = State::Request;
    Verdict m_verdict = Verdict::Fine;
    qint64 m_request_bytes = 0;
    int m_request_match = 0; // how much of "\r\n\r\n" the last bytes of the request matched
    unsigned char m_header[14] = {};
    int m_header_size = 0;
    quint64 m_payload_left = 0;
    quint64 m_message_bytes = 0; // of the data message in progress, over all its fragments
};

} // namespace WS
