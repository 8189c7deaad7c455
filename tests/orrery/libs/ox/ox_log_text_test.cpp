// Outside text in log lines: quoted, escaped so that it cannot end its line or its quotes, and cut.

#include <ox_log_text.h>
#include <ox_utils.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

namespace {

TEST(QuotedLogText, EscapesWhatCouldForgeALineOrCloseTheQuotes)
{
    struct Case {
        QByteArray text;
        std::string quoted;
    };
    const Case cases[] = {
        {"web1", "'web1'"},
        {"", "''"},
        {"zz\n2026-12-16 20:00:00.000000 NOTE  [1] x", "'zz\\n2026-12-16 20:00:00.000000 NOTE  [1] x'"},
        {"a\rb\tc\x1b[2J", "'a\\rb\\tc\\x1b[2J'"},
        {"admin' (ID: 1) authenticated", "'admin\\' (ID: 1) authenticated'"},
        {"back\\slash\"", "'back\\\\slash\\\"'"},
        {"n\xc3\xa9ud", "'n\xc3\xa9ud'"},
        {"bad\xff", "'bad\\xff'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Orrery::quoted(QByteArrayView(c.text)), c.quoted) << c.text.toStdString();
    // The same for Qt text.
    EXPECT_EQ(Orrery::quoted(QStringLiteral("a'\nb")), "'a\\'\\nb'");
}

TEST(QuotedLogText, CutsLongTextAtWholeCharactersAndGivesItsLength)
{
    const QByteArray huge(65536, 'm');
    EXPECT_EQ(Orrery::quoted(QByteArrayView(huge)),
              "'" + std::string(Orrery::QUOTED_TEXT_BYTES, 'm') + "\xe2\x80\xa6' (65,536 bytes)");
    EXPECT_EQ(Orrery::quoted(QByteArrayView("abcdef"), 4), "'abcd\xe2\x80\xa6' (6 bytes)");
    // "é" is two bytes: a cut in its middle goes back before it.
    EXPECT_EQ(Orrery::quoted(QByteArrayView("ab\xc3\xa9z"), 3), "'ab\xe2\x80\xa6' (5 bytes)");
    // Escapes do not count against the bound's purpose: the line stays short whatever the text.
    EXPECT_LT(Orrery::quoted(QByteArrayView(QByteArray(65536, '\n'))).size(), 4 * Orrery::QUOTED_TEXT_BYTES + 32);
}

TEST(QuotedLogText, GroupsCounts)
{
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {65536, "65,536"}, {1234567890, "1,234,567,890"}, {-4200, "-4,200"}};
    for (const auto& [count, text] : cases)
        EXPECT_EQ(Orrery::grouped(count), text);
}

} // namespace
