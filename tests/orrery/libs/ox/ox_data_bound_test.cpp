// The bound on request data: what is cut and how it is marked, and that a text cut once is not cut
// again by the next holder of the same bound (the node link cuts before the history and the feed).

#include <ox_data_bound.h>

#include <gtest/gtest.h>

using Orrery::DataBound;

namespace {

QString marked(const QString& kept, qsizetype at, qsizetype of)
{
    return kept + QStringLiteral("\n[Orrery: cut at %1 of %2 characters]").arg(at).arg(of);
}

TEST(DataBound, CutsPastTheBoundOnceAndMarksIt)
{
    const QString ten = QStringLiteral("0123456789");
    const QString high = QString(QChar(0xD83D));
    const QString pair = QStringLiteral("ab") + high + QChar(0xDE00) + QStringLiteral("cd");
    struct Case {
        const char* name;
        QString text;
        qsizetype bound;
        QString expected;
    } const cases[] = {
        {"fits", ten, 10, ten},
        {"past the bound", ten, 4, marked(QStringLiteral("0123"), 4, 10)},
        {"a surrogate pair stays whole", pair, 3, marked(QStringLiteral("ab"), 2, 6)},
        {"cut already at this bound", marked(QStringLiteral("0123"), 4, 10), 4, marked(QStringLiteral("0123"), 4, 10)},
        {"cut already below this bound", marked(QStringLiteral("01"), 2, 10), 4, marked(QStringLiteral("01"), 2, 10)},
        // A peer's text that ends like a marker is cut like any other past the bound.
        {"a marker far past the bound", marked(ten, 10, 99), 4, marked(QStringLiteral("0123"), 4, marked(ten, 10, 99).size())},
    };
    for (const Case& c : cases) {
        const QString result = DataBound::cut(c.text, c.bound);
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(DataBound::isCut(result), c.text.size() > c.bound) << c.name;
    }
    EXPECT_FALSE(DataBound::isCut(ten + QStringLiteral("\n[Orrery: cut at x of 2 characters]")));
}

// Bytes are cut before they become text, and the result is exactly the cut of their whole text:
// the same characters kept, the same marker, at any character's boundary.
TEST(DataBound, CutsUtf8BytesAsItsText)
{
    const QByteArray e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    const QByteArray mixed = "ab" + e_acute + euro + smile + "cd";
    // Larger than one decoded slice, characters straddling the slices' edges.
    QByteArray long_text;
    while (long_text.size() < (3 << 20) + 5)
        long_text += "x" + euro + smile;
    struct Case {
        const char* name;
        QByteArray utf8;
        qsizetype bound;
    } const cases[] = {
        {"fits", "0123456789", 10},
        {"more bytes than characters, fits", mixed, 8},
        {"ASCII past the bound", "0123456789", 4},
        {"before a two-byte character", mixed, 2},
        {"after a two-byte character", mixed, 3},
        {"after a three-byte character", mixed, 4},
        {"within a surrogate pair", mixed, 5},
        {"after a surrogate pair", mixed, 6},
        {"a byte order mark kept", "\xEF\xBB\xBF" "0123456789", 4},
        {"invalid bytes", "ab\xFF\xC3" "cd\x80\x80" "ef", 4},
        {"a cut text is not cut again", DataBound::cut(QString::fromUtf8(mixed), 3).toUtf8(), 3},
        {"long, cut early", long_text, 1001},
        {"long, cut within the second slice", long_text, (1 << 20) + 1},
        {"long, cut near its end", long_text, QString::fromUtf8(long_text).size() - 1},
        {"long, within a surrogate pair past the first slice", long_text, 4 * 300000 + 3},
    };
    for (const Case& c : cases) {
        const QString whole = QString::fromUtf8(c.utf8);
        const QString expected = DataBound::cut(whole, c.bound);
        const QString result = DataBound::cut(QByteArrayView(c.utf8), c.bound);
        // Not EXPECT_EQ: a difference would print megabytes.
        EXPECT_EQ(result.size(), expected.size()) << c.name;
        EXPECT_TRUE(result == expected) << c.name << ": ends " << result.right(60).toStdString() << " for "
                                        << expected.right(60).toStdString();
    }
}

} // namespace
