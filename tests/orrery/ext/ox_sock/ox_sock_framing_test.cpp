// The line framing of the local socket and TCP, read side.

#include <ox_sock_framing.h>

#include <isession.h>

#include <QJsonDocument>

#include <gtest/gtest.h>

using Socket::LineReader;

namespace {

// Frames all that the reader holds; the messages and the idle lines, false on an overflow.
bool frame_all(LineReader& reader, QList<QByteArray>& messages, int& idle)
{
    for (;;) {
        qsizetype budget = reader.pending();
        switch (reader.frame(budget)) {
        case LineReader::Step::More:
            return true;
        case LineReader::Step::Overflow:
            return false;
        case LineReader::Step::Complete:
            messages << reader.take_message().utf8;
            break;
        case LineReader::Step::Idle:
            ++idle;
            break;
        }
    }
}

} // namespace

// Lines trimmed at both ends and joined, blanks inside kept, whatever the pieces the bytes come in
// (a line cut inside its blanks too); the walk of each message is the walk of its joined bytes.
TEST(LineReader, MessagesFromLinesInAnyPieces)
{
    const QByteArray input = "\n  {\"id\": 1,\r\n \"method\": \"a.b\"  ,\t\"p\":  [1 , 2]}  \n\n\n[1]\n\npartial";
    for (qsizetype piece : {qsizetype(1), qsizetype(5), input.size()}) {
        LineReader reader;
        QList<QByteArray> messages;
        QList<RpcWire::MessageCost> costs;
        int idle = 0;
        for (qsizetype i = 0; i < input.size(); i += piece) {
            ASSERT_TRUE(reader.append(input.mid(i, piece)));
            for (;;) {
                qsizetype budget = reader.pending();
                const LineReader::Step step = reader.frame(budget);
                if (step == LineReader::Step::More)
                    break;
                ASSERT_NE(step, LineReader::Step::Overflow);
                if (step == LineReader::Step::Complete) {
                    LineReader::Message message = reader.take_message();
                    messages << message.utf8;
                    costs << message.cost;
                }
                idle += step == LineReader::Step::Idle;
            }
        }
        ASSERT_EQ(messages, (QList<QByteArray>{"{\"id\": 1,\"method\": \"a.b\"  ,\t\"p\":  [1 , 2]}", "[1]"})) << piece;
        EXPECT_EQ(idle, 2) << piece;
        for (qsizetype m = 0; m < messages.size(); ++m) {
            const RpcWire::MessageCost whole = RpcWire::MessageCost::of(messages[m]);
            EXPECT_EQ(costs[m].held_bytes(), whole.held_bytes()) << piece;
            EXPECT_EQ(costs[m].id_begin(), whole.id_begin()) << piece;
            EXPECT_EQ(costs[m].id_end(), whole.id_end()) << piece;
        }
    }
}

// A line, or a message of many lines, past the limit is an overflow; blanks alone count in a line.
TEST(LineReader, BoundsLinesAndMessages)
{
    const struct {
        const char* name;
        QByteArray line;
        int lines;
    } cases[] = {
        {"one line of the limit and one byte", QByteArray(VornPHPX::MESSAGE_SIZE_LIMIT + 1, 'x'), 1},
        {"one line of blanks past the limit", QByteArray(VornPHPX::MESSAGE_SIZE_LIMIT + 1, ' '), 1},
        {"a message of 11 lines of 1 MiB", QByteArray(1 << 20, 'm') + '\n', 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineReader reader;
        QList<QByteArray> messages;
        int idle = 0;
        bool open = true;
        for (int i = 0; i < c.lines && open; ++i) {
            // In reads of 64 KiB, as the connection brings them.
            for (qsizetype at = 0; at < c.line.size() && open; at += 64 << 10) {
                ASSERT_TRUE(reader.append(c.line.mid(at, 64 << 10)));
                open = frame_all(reader, messages, idle);
                // Never more than one read and the message's bytes.
                EXPECT_LE(reader.held(), 2 * VornPHPX::MESSAGE_SIZE_LIMIT + (1 << 20));
            }
        }
        EXPECT_FALSE(open);
    }
}

// A message nested past what the parser takes is let go of as it comes: its bytes are not kept,
// its end still ends it, and the next message is framed as usual.
TEST(LineReader, LetsGoOfAMessageNestedTooDeep)
{
    LineReader reader;
    QList<QByteArray> messages;
    QList<bool> deep;
    const QByteArray brackets(64 << 10, '[');
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(reader.append(brackets));
        qsizetype budget = reader.pending();
        ASSERT_EQ(reader.frame(budget), LineReader::Step::More);
        EXPECT_LT(reader.held(), 256 << 10);
    }
    ASSERT_TRUE(reader.append("\n\n{\"id\":1}\n\n"));
    for (;;) {
        qsizetype budget = reader.pending();
        const LineReader::Step step = reader.frame(budget);
        if (step == LineReader::Step::More)
            break;
        ASSERT_EQ(step, LineReader::Step::Complete);
        const LineReader::Message message = reader.take_message();
        messages << message.utf8;
        deep << message.cost.too_deep();
    }
    EXPECT_EQ(messages, (QList<QByteArray>{QByteArray(), "{\"id\":1}"}));
    EXPECT_EQ(deep, (QList<bool>{true, false}));
}

// A message that costs past the connection's bound is let go of as it comes too: its walk goes on,
// for its whole cost and its id.
TEST(LineReader, LetsGoOfAMessageCostingPastTheBound)
{
    LineReader reader;
    reader.set_cost_bound(1 << 20);
    const QByteArray text = R"({"id":"x-1","params":[)" + QByteArray("[0],").repeated(50'000) + "0]}";
    for (qsizetype at = 0; at < text.size(); at += 64 << 10) {
        ASSERT_TRUE(reader.append(text.mid(at, 64 << 10)));
        qsizetype budget = reader.pending();
        ASSERT_EQ(reader.frame(budget), LineReader::Step::More);
        EXPECT_LT(reader.held(), 2 << 20);
    }
    ASSERT_TRUE(reader.append("\n\n"));
    qsizetype budget = reader.pending();
    ASSERT_EQ(reader.frame(budget), LineReader::Step::Complete);
    const LineReader::Message message = reader.take_message();
    EXPECT_TRUE(message.utf8.isEmpty());
    EXPECT_EQ(message.cost.held_bytes(), RpcWire::MessageCost::of(text).held_bytes());
    EXPECT_EQ(message.cost.id_text(), QByteArray("\"x-1\""));
}

// Ten MiB of empty lines are taken in linear time: a buffer cut line by line took minutes.
TEST(LineReader, ManyShortLinesAreCheap)
{
    LineReader reader;
    ASSERT_TRUE(reader.append(QByteArray(VornPHPX::MESSAGE_SIZE_LIMIT, '\n')));
    qint64 lines = 0;
    while (reader.next_line())
        ++lines;
    EXPECT_EQ(lines, VornPHPX::MESSAGE_SIZE_LIMIT);

    LineReader framed;
    ASSERT_TRUE(framed.append(QByteArray(VornPHPX::MESSAGE_SIZE_LIMIT, '\n')));
    QList<QByteArray> messages;
    int idle = 0;
    EXPECT_TRUE(frame_all(framed, messages, idle));
    EXPECT_EQ(idle, VornPHPX::MESSAGE_SIZE_LIMIT);
}
