// The walk that costs a message before its parse, against what Qt's parser really allocates.

#include <ox_burst_trim.h>
#include <rpcwire_message_cost.h>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QString>

#include <algorithm>

#include <gtest/gtest.h>


#include "../../../tools/json_shapes.h"

using RpcWire::MessageCost;

namespace {

// What the parsed document of `text` holds on the heap, measured.
qint64 parsed_heap(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    const qint64 before = JsonShapes::heap_in_use();
    auto* document = new QJsonDocument(QJsonDocument::fromJson(utf8));
    const qint64 heap = JsonShapes::heap_in_use() - before;
    EXPECT_FALSE(document->isNull());
    delete document;
    return heap;
}

} // namespace

// Within 2 % of the parser's heap either way for messages of 100,000 characters or more, whatever
// their shape: tiny and deep containers, calls, ASCII, CJK, escaped and long non-ASCII strings.
TEST(MessageCost, EstimatesTheParsersHeapForEveryShape)
{
    // The allocator as the daemon sets it.
    Orrery::BurstTrim::fixThresholds();
    const QString deep = QString(999, QLatin1Char('[')) + QLatin1Char('0') + QString(999, QLatin1Char(']'));
    const struct {
        const char* name;
        QString element;
    } shapes[] = {
        {"tiny containers", QStringLiteral("[0]")},
        {"999-deep nesting", deep},
        {"tiny objects", QStringLiteral(R"({"a":0})")},
        {"empty containers", QStringLiteral("[]")},
        {"numbers", QStringLiteral("12345")},
        {"short strings", QStringLiteral(R"("ab")")},
        {"ASCII strings", QLatin1Char('"') + QString(1000, QLatin1Char('a')) + QLatin1Char('"')},
        {"CJK strings", QLatin1Char('"') + QString(1000, QChar(0x4E2D)) + QLatin1Char('"')},
        {"escaped strings", QStringLiteral(R"("line\none\t\"q\" \u00e9 \ud83d\ude00")")},
        {"mixed objects", QStringLiteral(R"({"name":"job-1","url":"https://example.com/x","tags":["a","b"],"n":5})")},
    };
    for (const qsizetype chars : {qsizetype(100'000), qsizetype(300'000)}) {
        for (const bool batch : {false, true}) {
            for (const auto& shape : shapes) {
                SCOPED_TRACE(testing::Message() << shape.name << (batch ? " in a batch" : " in an object") << ", "
                                                << chars << " characters");
                const QString text = JsonShapes::message(shape.element, chars, batch);
                const MessageCost cost = MessageCost::of(text.toUtf8());
                const double measured = double(parsed_heap(text));
                EXPECT_NEAR(double(cost.document_bytes()) / measured, 1.0, 0.02)
                    << cost.document_bytes() << " estimated, " << measured << " measured";
                EXPECT_EQ(cost.utf8_bytes(), text.toUtf8().size());
            }
        }
    }
    // One long non-ASCII string, the whole message.
    const QString text = QStringLiteral(R"({"id":1,"method":"x.y","params":[")") + QString(500'000, QChar(0xE9)) +
                         QStringLiteral(R"("]})");
    EXPECT_NEAR(double(MessageCost::of(text.toUtf8()).document_bytes()) / double(parsed_heap(text)), 1.0, 0.02);
}

// The counts, the depth and the top-level id, which a refusal answers with.
TEST(MessageCost, CountsDepthAndTheTopLevelId)
{
    const struct {
        const char* text;
        qint64 containers;
        qint64 values;
        qint64 strings;
        qint64 string_bytes;
        int depth;
        const char* id;
    } cases[] = {
        {R"({"id":7,"method":"a.b"})", 1, 5, 3, 11, 1, "7"},
        {R"( { "method" : "a.b" , "id" : "x\"y" } )", 1, 5, 4, 17, 1, R"("x\"y")"},
        {R"({"params":{"id":3},"id":-1.5e3})", 2, 7, 3, 10, 2, "-1.5e3"},
        {R"({"id":[1],"method":"a.b"})", 2, 6, 3, 11, 2, ""},
        {R"([{"id":1,"method":"a.b"}])", 2, 6, 3, 11, 2, ""},
        {R"({"id":null})", 1, 3, 1, 2, 1, "null"},
        {R"([[[]],{}])", 4, 4, 0, 0, 3, ""},
        {R"(["\u00e9\n", "中"])", 1, 3, 2, 7, 1, ""},
        {R"({"id":1,"method":"a.b")", 1, 5, 3, 11, 1, "1"},
    };
    for (const auto& c : cases) {
        const QByteArray text(c.text);
        SCOPED_TRACE(c.text);
        // Whole, and in pieces cut anywhere (inside strings, escapes and characters too): the same.
        for (const qsizetype piece : {text.size(), qsizetype(1), qsizetype(3)}) {
            MessageCost::Walk walk;
            for (qsizetype at = 0; at < text.size(); at += piece)
                walk.feed(QByteArrayView(text).sliced(at, std::min(piece, text.size() - at)));
            const MessageCost cost = walk.cost();
            SCOPED_TRACE(piece);
            EXPECT_EQ(cost.containers(), c.containers);
            EXPECT_EQ(cost.values(), c.values);
            EXPECT_EQ(cost.strings(), c.strings);
            EXPECT_EQ(cost.string_bytes(), c.string_bytes);
            EXPECT_EQ(cost.depth(), c.depth);
            EXPECT_EQ(text.sliced(cost.id_begin(), cost.id_end() - cost.id_begin()), QByteArray(c.id));
            EXPECT_EQ(cost.id_text(), QByteArray(c.id));
            EXPECT_EQ(cost.utf8_bytes(), text.size());
            EXPECT_EQ(cost.held_bytes(), text.size() + cost.parse_bytes());
            EXPECT_EQ(cost.document_bytes(), MessageCost::of(text).document_bytes());
        }
    }
}

// The id's bytes are kept whole up to MAX_ID_BYTES, however the pieces cut them: short ones, those
// just past what is kept without an allocation, and those at the bound and one byte past it.
TEST(MessageCost, KeepsTheIdUpToItsBound)
{
    for (const qsizetype size : {qsizetype(1), qsizetype(63), qsizetype(64), qsizetype(65), qsizetype(200),
                                 MessageCost::MAX_ID_BYTES, MessageCost::MAX_ID_BYTES + 1}) {
        // A string id of `size` bytes with its quotes.
        const QByteArray id = '"' + QByteArray(size - 2 > 0 ? size - 2 : 0, 'k') + '"';
        const QByteArray text = R"({"method":"a.b","id":)" + (size == 1 ? QByteArray("7") : id) + "}";
        const QByteArray expected = size == 1 ? QByteArray("7") : size > MessageCost::MAX_ID_BYTES ? QByteArray() : id;
        SCOPED_TRACE(size);
        for (const qsizetype piece : {text.size(), qsizetype(1), qsizetype(7)}) {
            MessageCost::Walk walk;
            for (int round = 0; round < 2; ++round) {
                // The walk used again keeps nothing of the message before.
                walk.reset();
                for (qsizetype at = 0; at < text.size(); at += piece)
                    walk.feed(QByteArrayView(text).sliced(at, std::min(piece, text.size() - at)));
                const MessageCost cost = walk.cost();
                EXPECT_EQ(cost.id_text(), expected) << piece;
                EXPECT_EQ(cost.id_end() - cost.id_begin(), size == 1 ? 1 : id.size());
            }
        }
    }
}

// Escapes count as they decode: the character after a backslash, whatever its length, and a
// \uXXXX as one UTF-16 unit (a surrogate pair as two); a string with one is kept as UTF-16.
TEST(MessageCost, CountsEscapesAsTheyDecode)
{
    const struct {
        const char* text;
        qint64 string_bytes;
    } cases[] = {
        {R"(["ab"])", 2},
        {R"(["\u00e9"])", 2},         // one unit
        {R"(["\ud83d\ude00"])", 4},   // a surrogate pair: two units
        {"[\"\\\xC3\xA9\"]", 2},       // a backslash before a two-byte character: one unit, not two
        {"[\"\\\xF0\x9F\x98\x80\"]", 4}, // before a four-byte character: its two units
        {R"(["a\nb"])", 6},           // a, \n, b
        {R"(["\u12"])", 6},           // a broken \u: u and its digits are the string's own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MessageCost::of(QByteArray(c.text)).string_bytes(), c.string_bytes);
    }
}

// Nesting past the parser's own limit (1,024 levels of arrays or objects in Qt 6) stops the walk
// at once: its stack never holds more, and the message is known to be refused by the parser.
TEST(MessageCost, StopsAtTheParsersNestingLimit)
{
    for (const int depth : {MessageCost::MAX_DEPTH, MessageCost::MAX_DEPTH + 1}) {
        const QByteArray balanced = QByteArray(depth, '[') + QByteArray(depth, ']');
        const MessageCost cost = MessageCost::of(balanced);
        EXPECT_EQ(cost.too_deep(), depth > MessageCost::MAX_DEPTH) << depth;
        QJsonParseError error{};
        QJsonDocument::fromJson(balanced, &error);
        EXPECT_EQ(cost.too_deep(), error.error == QJsonParseError::DeepNesting) << depth;
    }
    const QByteArray objects = QByteArray("{\"a\":").repeated(MessageCost::MAX_DEPTH + 1);
    EXPECT_TRUE(MessageCost::of(objects).too_deep());

    // Ten million unclosed brackets in pieces: stopped at the first one past the limit, whatever comes
    // after, and costed no more than the limit's containers.
    MessageCost::Walk walk;
    const QByteArray piece(64 * 1024, '[');
    for (int i = 0; i < 160; ++i)
        walk.feed(piece);
    EXPECT_TRUE(walk.too_deep());
    EXPECT_EQ(walk.cost().depth(), MessageCost::MAX_DEPTH);
    EXPECT_EQ(walk.cost().utf8_bytes(), 160 * piece.size());
    EXPECT_LT(walk.cost().document_bytes(), MessageCost::MAX_DEPTH * 1024);
}
