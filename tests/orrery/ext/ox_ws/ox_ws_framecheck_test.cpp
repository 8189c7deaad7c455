// The check of what WebSocket clients send, fed the way the network delivers it: in any pieces.

#include <ox_ws_framecheck.h>

#include <QByteArray>

#include <gtest/gtest.h>

using WS::FrameCheck;

namespace {

constexpr quint64 LIMIT = 1000;
const QByteArray REQUEST = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n";

// A client frame: FIN and opcode, the length in its shortest form, a masking key unless unmasked.
QByteArray frame(unsigned char first, quint64 length, bool masked = true, bool shortest = true)
{
    QByteArray f;
    f.append(char(first));
    const char mask = masked ? char(0x80) : char(0);
    if (length < 126 && shortest) {
        f.append(char(mask | char(length)));
    } else if (length < 65536 && shortest) {
        f.append(char(mask | 126));
        f.append(char(length >> 8)).append(char(length & 0xFF));
    } else {
        f.append(char(mask | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.append(char((length >> shift) & 0xFF));
    }
    if (masked)
        f.append("\x01\x02\x03\x04", 4);
    return f + QByteArray(qsizetype(std::min<quint64>(length, 4096)), 'p');
}

FrameCheck::Verdict check(const QByteArray& bytes, qsizetype piece)
{
    FrameCheck c(LIMIT);
    FrameCheck::Verdict v = FrameCheck::Verdict::Fine;
    for (qsizetype i = 0; i < bytes.size(); i += piece)
        v = c.feed(bytes.constData() + i, std::min(piece, bytes.size() - i));
    return v;
}

} // namespace

TEST(FrameCheck, VerdictsWhateverThePieces)
{
    using V = FrameCheck::Verdict;
    const struct {
        const char* name;
        QByteArray bytes;
        V verdict;
    } cases[] = {
        {"request only", REQUEST, V::Fine},
        {"masked text, ping and close", REQUEST + frame(0x81, 5) + frame(0x89, 0) + frame(0x88, 2), V::Fine},
        {"16-bit and 64-bit lengths", REQUEST + frame(0x82, 300) + frame(0x81, 1000, true, false), V::Fine},
        {"fragments up to the limit", REQUEST + frame(0x01, 500) + frame(0x89, 3) + frame(0x80, 500), V::Fine},
        {"a message after a full one", REQUEST + frame(0x81, 1000) + frame(0x81, 1000), V::Fine},
        {"unmasked text", REQUEST + frame(0x81, 5, false), V::Unmasked},
        {"unmasked pong after a good frame", REQUEST + frame(0x81, 5) + frame(0x8A, 0, false), V::Unmasked},
        {"frame above the limit", REQUEST + frame(0x81, 1001), V::TooBig},
        {"huge 64-bit length", REQUEST + frame(0x81, quint64(1) << 63, true, false), V::TooBig},
        {"control frame above the limit", REQUEST + frame(0x89, 5000, true, false), V::TooBig},
        {"fragments above the limit", REQUEST + frame(0x01, 600) + frame(0x00, 300) + frame(0x80, 101), V::TooBig},
        {"endless request", QByteArray("GET / HTTP/1.1\r\n") + QByteArray(FrameCheck::REQUEST_LIMIT, 'h'),
         V::RequestTooLong},
        {"request end split oddly", QByteArray("GET / HTTP/1.1\r\n\r\r\n\r\n") + frame(0x81, 1, false), V::Unmasked},
    };
    for (const auto& c : cases)
        for (qsizetype piece : {qsizetype(1), qsizetype(3), qsizetype(7), qsizetype(1 << 20)})
            EXPECT_EQ(check(c.bytes, piece), c.verdict) << c.name << ", pieces of " << piece;
}

TEST(FrameCheck, AVerdictStays)
{
    FrameCheck c(LIMIT);
    const QByteArray bad = REQUEST + frame(0x81, 5, false);
    EXPECT_EQ(c.feed(bad.constData(), bad.size()), FrameCheck::Verdict::Unmasked);
    const QByteArray good = frame(0x81, 5);
    EXPECT_EQ(c.feed(good.constData(), good.size()), FrameCheck::Verdict::Unmasked);
}
