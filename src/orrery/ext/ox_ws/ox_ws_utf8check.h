#pragma once
// Whether bytes that come in pieces are UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// past U+10FFFF), judged byte by byte as they come: a WebSocket text message is refused at the first
// byte that no text can hold, not at its end, and a character may be cut between any two pieces.

#include <QtGlobal>

namespace WS {

class Utf8Check
{
public:
    // False from the first byte that cannot belong to UTF-8 text on, whatever follows.
    bool feed(const char* data, qsizetype size);
    // Whether the bytes so far end on a whole character (and hold no invalid one).
    bool complete() const { return !m_invalid && m_needed == 0; }
    void reset() { *this = Utf8Check(); }

private:
    bool m_invalid = false;
    // Of the character in progress: continuation bytes still to come, and the range the next one
    // must lie in (narrower than 0x80-0xBF right after some lead bytes).
    int m_needed = 0;
    unsigned char m_low = 0x80;
    unsigned char m_high = 0xBF;
};

} // namespace WS
