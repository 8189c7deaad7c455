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

namespace {

// A client frame with this payload, masked with the key as clients do.
QByteArray masked(unsigned char first, const QByteArray& payload, const char* key = "\x5a\xa5\x0f\xf0")
{
    QByteArray f = frame(first, quint64(payload.size())).left(payload.size() < 126 ? 2 : 4);
    f.append(key, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        f.append(char(payload[i] ^ key[i & 3]));
    return f;
}

// What the library gets for a text message held whole: one frame, masked with a zero key.
QByteArray joined(const QByteArray& text, bool final = true)
{
    QByteArray f(1, char(final ? 0x81 : 0x01));
    if (text.size() < 126) {
        f.append(char(0x80 | text.size()));
    } else {
        f.append(char(0x80 | 126));
        f.append(char(text.size() >> 8)).append(char(text.size() & 0xFF));
    }
    return f + QByteArray(4, '\0') + text;
}

QByteArray handedOn(const QByteArray& bytes, qsizetype piece, qint64* held = nullptr)
{
    FrameCheck c(LIMIT);
    QByteArray out;
    for (qsizetype i = 0; i < bytes.size(); i += piece)
        EXPECT_EQ(c.feed(bytes.constData() + i, std::min(piece, bytes.size() - i), &out), FrameCheck::Verdict::Fine);
    if (held)
        *held = c.held();
    return out;
}

} // namespace

// A text message in fragments reaches the library as one frame with the whole text, wherever the
// fragments end (inside a character too); every other frame goes on as it came.
TEST(FrameCheck, FragmentedTextGoesOnWhole)
{
    const QByteArray text = QStringLiteral("[\"漢字 😀 \u2028 ü\"]").toUtf8();
    const QByteArray big = QStringLiteral("語").repeated(60).toUtf8(); // 180 bytes: a 16-bit length
    const QByteArray ping = masked(0x89, "hi");
    const struct {
        const char* name;
        QByteArray in;
        QByteArray out;
    } cases[] = {
        {"one frame", masked(0x81, text), masked(0x81, text)},
        {"cut inside characters, a ping between",
         masked(0x01, text.left(3)) + ping + masked(0x00, text.mid(3, 1)) + masked(0x00, text.mid(4, 10)) +
             masked(0x80, text.mid(14)),
         ping + joined(text)},
        {"empty fragments", masked(0x01, {}) + masked(0x00, text) + masked(0x80, {}), joined(text)},
        {"a 16-bit length after joining", masked(0x01, big.left(100)) + masked(0x80, big.mid(100)), joined(big)},
        {"binary fragments", masked(0x02, "ab") + masked(0x80, "cd"), masked(0x02, "ab") + masked(0x80, "cd")},
        {"text after binary fragments", masked(0x02, "ab") + masked(0x80, "cd") + masked(0x01, "e") + masked(0x80, "f"),
         masked(0x02, "ab") + masked(0x80, "cd") + joined("ef")},
        // Broken off: what was held goes on unfinished, then the frame that broke it, both for the
        // library to refuse.
        {"a new message inside one", masked(0x01, "ab") + masked(0x81, "cd"), joined("ab", false) + masked(0x81, "cd")},
        {"a fragment with a reserved bit", masked(0x01, "ab") + masked(0xC0, "cd"),
         joined("ab", false) + masked(0xC0, "cd")},
        {"a stray continuation", masked(0x80, "ab"), masked(0x80, "ab")},
    };
    for (const auto& c : cases)
        for (qsizetype piece : {qsizetype(1), qsizetype(3), qsizetype(7), qsizetype(1 << 20)}) {
            qint64 held = -1;
            EXPECT_EQ(handedOn(REQUEST + c.in, piece, &held), REQUEST + c.out) << c.name << ", pieces of " << piece;
            EXPECT_EQ(held, 0) << c.name;
        }
}

// What is held counts until the last fragment; a refused frame hands on nothing of itself.
TEST(FrameCheck, HeldTextCountsAndRefusedFramesStayBack)
{
    FrameCheck c(LIMIT);
    QByteArray out;
    const QByteArray first = REQUEST + masked(0x01, QByteArray(300, 'a'));
    ASSERT_EQ(c.feed(first.constData(), first.size(), &out), FrameCheck::Verdict::Fine);
    EXPECT_EQ(out, REQUEST);
    EXPECT_EQ(c.held(), 300);
    const QByteArray unmasked = frame(0x80, 5, false);
    EXPECT_EQ(c.feed(unmasked.constData(), unmasked.size(), &out), FrameCheck::Verdict::Unmasked);
    EXPECT_EQ(out, REQUEST);
    c.let_go();
    EXPECT_EQ(c.held(), 0);
}
