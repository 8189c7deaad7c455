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

} // namespace
