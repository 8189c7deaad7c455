// The check of what WebSocket clients send, fed the way the network delivers it: in any pieces.

#include <ox_ws_framecheck.h>

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

using WS::FrameCheck;

namespace {

constexpr quint64 LIMIT = 1000;
constexpr qint64 COST_BOUND = qint64(1) << 20;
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
    // A zero key: the payload goes as it is.
    if (masked)
        f.append(4, '\0');
    return f + QByteArray(qsizetype(std::min<quint64>(length, 4096)), 'p');
}

// A client frame with this payload, masked with the key as clients do.
QByteArray masked(unsigned char first, const QByteArray& payload, const char* key = "\x5a\xa5\x0f\xf0")
{
    QByteArray f = frame(first, quint64(payload.size())).left(payload.size() < 126 ? 2 : 4);
    f.append(key, 4);
    for (qsizetype i = 0; i < payload.size(); ++i)
        f.append(char(payload[i] ^ key[i & 3]));
    return f;
}

// What the check made of the bytes fed in pieces: what went to the library, the text messages handed
// on, the verdict and what it still holds.
struct Fed {
    QByteArray library;
    QList<QByteArray> texts;
    QList<RpcWire::MessageCost> costs;
    FrameCheck::Verdict verdict = FrameCheck::Verdict::Fine;
    qint64 held = 0;
};

Fed feed(FrameCheck& check, const QByteArray& bytes, qsizetype piece)
{
    Fed fed;
    for (qsizetype i = 0; i < bytes.size(); i += piece) {
        const char* data = bytes.constData() + i;
        qint64 left = std::min(piece, bytes.size() - i);
        while (left > 0 && check.verdict() == FrameCheck::Verdict::Fine) {
            FrameCheck::Message message;
            const FrameCheck::Step step = check.feed(data, left, fed.library, message);
            if (step.message) {
                fed.texts << message.utf8;
                fed.costs << message.cost;
            }
            data += step.used;
            left -= step.used;
            if (step.used == 0 && !step.message)
                break;
        }
    }
    fed.verdict = check.verdict();
    fed.held = check.held();
    return fed;
}

Fed feed(const QByteArray& bytes, qsizetype piece)
{
    FrameCheck check(LIMIT, COST_BOUND);
    return feed(check, bytes, piece);
}

const qsizetype PIECES[] = {1, 3, 7, 1 << 20};

} // namespace

// Every frame judged from its header as RFC 6455 asks, whatever pieces the bytes come in: 1002 for
// what breaks the framing, 1009 only for size.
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
        {"fragments up to the limit, a ping between", REQUEST + frame(0x01, 500) + frame(0x89, 3) + frame(0x80, 500),
         V::Fine},
        {"binary fragments, then text", REQUEST + frame(0x02, 5) + frame(0x00, 5) + frame(0x80, 5) + frame(0x81, 5),
         V::Fine},
        {"a message after a full one", REQUEST + frame(0x81, 1000) + frame(0x81, 1000), V::Fine},
        {"unmasked text", REQUEST + frame(0x81, 5, false), V::ProtocolError},
        {"unmasked pong after a good frame", REQUEST + frame(0x81, 5) + frame(0x8A, 0, false), V::ProtocolError},
        {"a stray continuation", REQUEST + frame(0x80, 5), V::ProtocolError},
        {"a continuation after a whole message", REQUEST + frame(0x81, 1000) + frame(0x80, 5), V::ProtocolError},
        {"text inside fragmented binary", REQUEST + frame(0x02, 5) + frame(0x81, 5), V::ProtocolError},
        {"binary inside fragmented text", REQUEST + frame(0x01, 5) + frame(0x82, 5), V::ProtocolError},
        {"text inside fragmented text", REQUEST + frame(0x01, 5) + frame(0x01, 5), V::ProtocolError},
        {"a reserved bit", REQUEST + frame(0xC1, 5), V::ProtocolError},
        {"a reserved bit on a continuation", REQUEST + frame(0x01, 5) + frame(0x90, 5), V::ProtocolError},
        {"an unknown data opcode", REQUEST + frame(0x83, 5), V::ProtocolError},
        {"an unknown control opcode", REQUEST + frame(0x8B, 0), V::ProtocolError},
        {"a fragmented ping", REQUEST + frame(0x09, 3), V::ProtocolError},
        {"a ping of 126 bytes", REQUEST + frame(0x89, 126), V::ProtocolError},
        {"a length with its highest bit set", REQUEST + frame(0x81, quint64(1) << 63, true, false), V::ProtocolError},
        {"frame above the limit", REQUEST + frame(0x81, 1001), V::TooBig},
        {"huge 64-bit length", REQUEST + frame(0x81, quint64(1) << 62, true, false), V::TooBig},
        {"binary above the limit", REQUEST + frame(0x82, 1001), V::TooBig},
        {"fragments above the limit", REQUEST + frame(0x01, 600) + frame(0x00, 300) + frame(0x80, 101), V::TooBig},
        {"endless request", QByteArray("GET / HTTP/1.1\r\n") + QByteArray(FrameCheck::REQUEST_LIMIT, 'h'),
         V::RequestTooLong},
        {"request end split oddly", QByteArray("GET / HTTP/1.1\r\n\r\r\n\r\n") + frame(0x81, 1, false),
         V::ProtocolError},
    };
    for (const auto& c : cases)
        for (qsizetype piece : PIECES)
            EXPECT_EQ(feed(c.bytes, piece).verdict, c.verdict) << c.name << ", pieces of " << piece;
}

TEST(FrameCheck, AVerdictStaysAndNothingOfARefusedFrameGoesOn)
{
    FrameCheck check(LIMIT, COST_BOUND);
    const QByteArray first = REQUEST + masked(0x01, QByteArray(300, 'a'));
    Fed fed = feed(check, first, 1 << 20);
    EXPECT_EQ(fed.library, REQUEST);
    EXPECT_GE(fed.held, 300);
    fed = feed(check, frame(0x89, 0, false) + masked(0x80, "b"), 1 << 20);
    EXPECT_EQ(fed.verdict, FrameCheck::Verdict::ProtocolError);
    EXPECT_TRUE(fed.library.isEmpty());
    EXPECT_TRUE(fed.texts.isEmpty());
    EXPECT_STREQ(check.reason(), "unmasked frame (protocol error)");
    check.let_go();
    EXPECT_EQ(check.held(), 0);
}

// A text message is handed on whole as its UTF-8 bytes, wherever its fragments end (inside a
// character too); control frames go to the library as they came, and nothing else does.
TEST(FrameCheck, TextMessagesGoOnWholeAndControlFramesToTheLibrary)
{
    const QByteArray text = QStringLiteral("[\"漢字 😀 \u2028 ü\"]").toUtf8();
    const QByteArray big = QStringLiteral("語").repeated(60).toUtf8(); // 180 bytes: a 16-bit length
    const QByteArray ping = masked(0x89, "hi");
    const QByteArray close = masked(0x88, "\x03\xe8");
    const struct {
        const char* name;
        QByteArray in;
        QByteArray library;
        QList<QByteArray> texts;
    } cases[] = {
        {"one frame", masked(0x81, text), {}, {text}},
        {"cut inside characters, a ping between",
         masked(0x01, text.left(3)) + ping + masked(0x00, text.mid(3, 1)) + masked(0x00, text.mid(4, 10)) +
             masked(0x80, text.mid(14)),
         ping, {text}},
        {"empty fragments", masked(0x01, {}) + masked(0x00, text) + masked(0x80, {}), {}, {text}},
        {"an empty message", masked(0x81, {}), {}, {QByteArray()}},
        {"a 16-bit length", masked(0x01, big.left(100)) + masked(0x80, big.mid(100)), {}, {big}},
        {"two messages", masked(0x81, "ab") + masked(0x81, "cd"), {}, {"ab", "cd"}},
        {"binary messages are passed over", masked(0x02, "ab") + masked(0x80, "cd") + masked(0x81, "e"), {}, {"e"}},
        {"nothing after a close frame", masked(0x81, "a") + close + masked(0x81, "b") + ping, close, {"a"}},
    };
    for (const auto& c : cases)
        for (qsizetype piece : PIECES) {
            const Fed fed = feed(REQUEST + c.in, piece);
            EXPECT_EQ(fed.verdict, FrameCheck::Verdict::Fine) << c.name << ", pieces of " << piece;
            EXPECT_EQ(fed.library, REQUEST + c.library) << c.name << ", pieces of " << piece;
            EXPECT_EQ(fed.texts, c.texts) << c.name << ", pieces of " << piece;
            EXPECT_EQ(fed.held, 0) << c.name;
        }
}

// UTF-8 is judged as the bytes come: a fragment that shows a fault ends the message at once, before
// its last fragment; a character cut between fragments is whole when its last byte comes, and one
// that the message's end leaves unfinished is a fault then.
TEST(FrameCheck, TextThatIsNotUtf8IsRefusedAsSoonAsAFragmentShowsIt)
{
    // Every length of character at both ends of its range and around the surrogates.
    const QByteArray valid = "a\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                             "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF z";
    for (qsizetype cut = 1; cut < valid.size(); ++cut) {
        const Fed fed = feed(REQUEST + masked(0x01, valid.left(cut)) + masked(0x80, valid.mid(cut)), 1 << 20);
        EXPECT_EQ(fed.verdict, FrameCheck::Verdict::Fine) << "cut at " << cut;
        EXPECT_EQ(fed.texts, QList<QByteArray>{valid}) << "cut at " << cut;
    }
    const struct {
        const char* name;
        QByteArray bytes;
    } invalid[] = {
        {"a lone continuation byte", "ab\x80"},
        {"a lead byte followed by ASCII", "\xC3("},
        {"an overlong two-byte form", "\xC0\xAF"},
        {"an overlong three-byte form", "\xE0\x80\xAF"},
        {"an overlong four-byte form", "\xF0\x80\x80\xAF"},
        {"a surrogate", "\xED\xA0\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
        {"a byte that is never UTF-8", "\xF5"},
        {"0xFF", "x\xFF"},
    };
    for (const auto& c : invalid) {
        // The first fragment alone, with more text to come: refused without waiting for the rest.
        const Fed fed = feed(REQUEST + masked(0x01, "ok " + QByteArray(c.bytes) + " more"), 1);
        EXPECT_EQ(fed.verdict, FrameCheck::Verdict::InvalidText) << c.name;
        EXPECT_TRUE(fed.texts.isEmpty()) << c.name;
    }
    // Unfinished only at the message's end.
    FrameCheck check(LIMIT, COST_BOUND);
    EXPECT_EQ(feed(check, REQUEST + masked(0x01, "ab\xE6\xBC"), 1).verdict, FrameCheck::Verdict::Fine);
    EXPECT_EQ(feed(check, masked(0x80, {}), 1).verdict, FrameCheck::Verdict::InvalidText);
}

// A new limit binds from the next frame header on: a connection that logged in may send larger
// messages, the message in progress included.
TEST(FrameCheck, TheLimitBindsAtEachFrameHeader)
{
    FrameCheck check(100, COST_BOUND);
    EXPECT_EQ(feed(check, REQUEST + masked(0x01, QByteArray(100, 'a')), 1 << 20).verdict, FrameCheck::Verdict::Fine);
    check.set_limit(LIMIT);
    const Fed fed = feed(check, masked(0x80, QByteArray(200, 'b')), 1 << 20);
    EXPECT_EQ(fed.verdict, FrameCheck::Verdict::Fine);
    ASSERT_EQ(fed.texts.size(), 1);
    EXPECT_EQ(fed.texts[0].size(), 300);
    check.set_limit(100);
    EXPECT_EQ(feed(check, masked(0x81, QByteArray(101, 'c')), 1 << 20).verdict, FrameCheck::Verdict::TooBig);
}

// A text message is walked for its cost as its fragments come: one nested past the parser's limit
// or costing past the bound is kept no further than where that shows (what the check holds stays
// small however much more comes), and is handed on without its bytes but with its walk, which
// keeps the top-level id for its refusal; one within both is handed on whole.
TEST(FrameCheck, AMessageIsKeptNoFurtherThanItsWalkAllows)
{
    constexpr qint64 COST = 256 * 1024;
    const QByteArray head = R"({"id":"k7","method":"session.version","params":[)";
    const struct {
        const char* name;
        QByteArray text;
        bool kept;
        bool too_deep;
    } cases[] = {
        {"within its bounds", head + QByteArray("0,").repeated(3000) + "0]}", true, false},
        {"tiny containers past the cost bound", head + QByteArray("[0],").repeated(50000) + "[0]]}", false, false},
        {"nested past the parser's limit", QByteArray(200000, '['), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameCheck check(1 << 20, COST);
        // In fragments of 4 KiB: all but the last, then the last.
        constexpr qsizetype CUT = 4096;
        QByteArray first = REQUEST;
        for (qsizetype at = 0; at + CUT < c.text.size(); at += CUT)
            first += masked(at == 0 ? 0x01 : 0x00, c.text.mid(at, CUT));
        Fed fed = feed(check, first, 1 << 20);
        ASSERT_EQ(fed.verdict, FrameCheck::Verdict::Fine);
        if (c.kept)
            EXPECT_GE(fed.held, c.text.size() - CUT);
        else
            EXPECT_LT(fed.held, 2 * CUT) << "what is past its bound is not kept";
        fed = feed(check, masked(0x80, c.text.mid((c.text.size() - 1) / CUT * CUT)), 1 << 20);
        ASSERT_EQ(fed.texts.size(), 1);
        EXPECT_EQ(fed.texts[0], c.kept ? c.text : QByteArray());
        const RpcWire::MessageCost& cost = fed.costs[0];
        EXPECT_EQ(cost.too_deep(), c.too_deep);
        if (!c.too_deep) {
            EXPECT_EQ(cost.utf8_bytes(), c.text.size());
            EXPECT_EQ(cost.held_bytes() > COST, !c.kept);
            EXPECT_EQ(cost.id_text(), QByteArray("\"k7\""));
        }
        EXPECT_EQ(fed.held, 0);
    }
}
