// The walk that costs a message before its parse, against what Qt's parser really allocates.

#include <ox_burst_trim.h>
#include <rpcwire_message_cost.h>

#include <QJsonDocument>
#include <QString>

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
                const MessageCost cost = MessageCost::of(text);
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
    EXPECT_NEAR(double(MessageCost::of(text).document_bytes()) / double(parsed_heap(text)), 1.0, 0.02);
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
        const QString text = QString::fromUtf8(c.text);
        const MessageCost cost = MessageCost::of(text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cost.containers(), c.containers);
        EXPECT_EQ(cost.values(), c.values);
        EXPECT_EQ(cost.strings(), c.strings);
        EXPECT_EQ(cost.string_bytes(), c.string_bytes);
        EXPECT_EQ(cost.depth(), c.depth);
        EXPECT_EQ(text.sliced(cost.id_begin(), cost.id_end() - cost.id_begin()), QString::fromUtf8(c.id));
        EXPECT_EQ(cost.utf8_bytes(), text.toUtf8().size());
        EXPECT_EQ(cost.held_bytes(), 2 * text.size() + cost.parse_bytes());
    }
}
