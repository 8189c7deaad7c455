// The line framing of the local socket and TCP, read side.

#include <ox_sock_framing.h>

#include <isession.h>

#include <gtest/gtest.h>


using Socket::LineReader;

TEST(LineReader, MessagesFromLinesInAnyPieces)
{
    const QByteArray input = "\n  {\"id\": 1,\r\n \"method\": \"a.b\"}  \n\n\n[1]\n\npartial";
    for (qsizetype piece : {qsizetype(1), qsizetype(5), input.size()}) {
        LineReader reader;
        QStringList messages;
        int idle = 0;
        for (qsizetype i = 0; i < input.size(); i += piece) {
            ASSERT_TRUE(reader.append(input.mid(i, piece)));
            while (const std::optional<QByteArray> line = reader.next_line()) {
                switch (reader.add_message_line(*line)) {
                case LineReader::Step::Complete:
                    messages << reader.take_message();
                    break;
                case LineReader::Step::Idle:
                    ++idle;
                    break;
                default:
                    break;
                }
            }
        }
        EXPECT_EQ(messages, (QStringList{QStringLiteral("{\"id\": 1,\"method\": \"a.b\"}"), QStringLiteral("[1]")}))
            << piece;
        EXPECT_EQ(idle, 2) << piece;
    }
}

TEST(LineReader, BoundsInputAndMessage)
{
    LineReader reader;
    EXPECT_TRUE(reader.append(QByteArray(VornPHPX::MESSAGE_SIZE_LIMIT, 'x')));
    EXPECT_FALSE(reader.append("y"));

    // A message of many lines grows only to the limit.
    LineReader lines;
    const QByteArray line = QByteArray(1 << 20, 'm') + '\n';
    LineReader::Step step = LineReader::Step::Collecting;
    for (int i = 0; i < 11 && step == LineReader::Step::Collecting; ++i) {
        ASSERT_TRUE(lines.append(line));
        step = lines.add_message_line(*lines.next_line());
    }
    EXPECT_EQ(step, LineReader::Step::Overflow);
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
}
