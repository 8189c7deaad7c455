// COPY in and out of PostgreSQL through the connection's own session: values that COPY's text
// form must escape come back as they went in, and a failed copy leaves the session usable.
// Skipped without the PostgreSQL test server.

#include "vdb_test_support.h"

#include <vdbpgcopy.h>

#include <cmath>
#include <limits>

using namespace vdbtest;

namespace {

// Tests COPY in both directions on one PostgreSQL session. The first test buffers rows in a
// CopyIn, sends them, and compares them twice: through an ordinary SELECT in stored() and through
// the raw lines of a CopyOut. The second makes copies fail inside a transaction and goes on from
// savepoints. The statements share the connection c, because a temporary table is visible only to
// the session that created it.
class PgCopy : public ::testing::Test
{
protected:
    EngineDatabase db;
    VDb::Connection c;

    void SetUp() override
    {
        if (!db.open_engine(VDb::Type::Psql, "pc"))
            GTEST_SKIP() << "no PostgreSQL test server";
        VDb::Handler* h = db.manager->create_handler(QStringLiteral("copy"), std::nullopt);
        ASSERT_NE(h, nullptr);
        c = h->connection(QStringLiteral("copy"));
        ASSERT_TRUE(VDb::CopyIn::available(c));
        // A session's own table: nothing to drop, nothing shared with other tests.
        VDb::Query(c).exec(QStringLiteral("CREATE TEMPORARY TABLE copied (n INTEGER NOT NULL, t TEXT, b BYTEA, "
                                          "d DOUBLE PRECISION, f BOOLEAN, i BIGINT)"));
    }

    void TearDown() override
    {
        // GoogleTest runs this after a skip or a failed SetUp too, when c may still be empty. The
        // connection goes before the manager that it came from.
        c.reset();
        db.close_engine();
    }

    QList<QVariantList> stored()
    {
        VDb::Query q(c);
        // n only sets the order and is not returned, so column k here lines up with element k of
        // an input row.
        q.exec(QStringLiteral("SELECT t, b, d, f, i FROM copied ORDER BY n"));
        QList<QVariantList> rows;
        while (q.next())
            rows.append({q.value(0), q.value(1), q.value(2), q.value(3), q.value(4)});
        return rows;
    }
};

} // namespace

TEST_F(PgCopy, ValuesThatCopyEscapesComeBackAsTheyWentIn)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Each row is t, b, d, f, i. Near misses are included on purpose: empty text beside NULL, and
    // the text \N beside the NULL that COPY writes as \N. The explicit length 5 keeps the bytes
    // after the leading NUL, and "\\x41" is four bytes that BYTEA input would turn into the single
    // byte 0x41 if the backslash went unescaped.
    const QVariantList rows[] = {
        {QStringLiteral("tab\there\nline\r\\N back\\slash 'quote'"), QByteArray("\x00\xff\\\t\n", 5), 0.1, true,
         qlonglong(-9223372036854775807LL)},
        {QStringLiteral("\u00e9t\u00e9 \u4e2d \U0001F600"), QByteArray(), 1e300, false, qlonglong(0)},
        {QString(""), QVariant(), inf, QVariant(), QVariant()},
        {QVariant(), QByteArray("\\x41"), -inf, true, qlonglong(42)},
        {QStringLiteral("\\N"), QByteArray("plain"), std::nan(""), false, 7},
        // PostgreSQL's text holds no NUL: stored in the form Query reads back as written.
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QVariant(), 0.0, false, 0},
    };
    VDb::CopyIn copy;
    int n = 0;
    for (const QVariantList& row : rows) {
        // Fields are positional: n goes first, counting from 1, to match the column list given to
        // send().
        copy.add(++n);
        for (const QVariant& value : row)
            copy.add(value);
        copy.end_row();
    }
    EXPECT_EQ(copy.rows(), qsizetype(std::size(rows)));
    copy.send(c, QStringLiteral("copied (n, t, b, d, f, i)"));
    EXPECT_EQ(copy.rows(), 0);

    const QList<QVariantList> back = stored();
    ASSERT_EQ(back.size(), qsizetype(std::size(rows)));
    for (qsizetype r = 0; r < back.size(); ++r) {
        const QVariantList& in = rows[r];
        const QVariantList& out = back[r];
        // Nullness is compared separately because toString() is empty both for row 2's empty text
        // and for row 3's NULL.
        EXPECT_EQ(out[0].isNull(), in[0].isNull()) << r;
        EXPECT_EQ(out[0].toString(), in[0].toString()) << r;
        EXPECT_EQ(out[1].isNull(), in[1].isNull()) << r;
        EXPECT_EQ(out[1].toByteArray(), in[1].toByteArray()) << r;
        const double d = in[2].toDouble();
        // NaN is unequal to itself, so row 4 would fail a plain comparison; the infinities compare
        // equal as usual.
        if (std::isnan(d)) {
            EXPECT_TRUE(std::isnan(out[2].toDouble())) << r;
        } else {
            EXPECT_EQ(out[2].toDouble(), d) << r;
        }
        EXPECT_EQ(out[3].isNull(), in[3].isNull()) << r;
        EXPECT_EQ(out[3].toBool(), in[3].toBool()) << r;
        EXPECT_EQ(out[4].isNull(), in[4].isNull()) << r;
        EXPECT_EQ(out[4].toLongLong(), in[4].toLongLong()) << r;
    }

    // Read back with COPY: the text and NULL of each field as they were stored.
    VDb::CopyOut out(c, QStringLiteral("SELECT t, f FROM copied ORDER BY n"));
    std::string_view line;
    std::string text;
    for (const QVariantList& row : rows) {
        ASSERT_TRUE(out.next(line));
        // COPY writes a tab inside a value as backslash and t, so the first raw tab is the
        // separator, even in row 0, whose text contains one.
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string_view::npos);
        // False stands for NULL. Row 4's text \N arrives with its backslash doubled, so it must
        // give true.
        EXPECT_EQ(VDb::CopyOut::unescape(line.substr(0, tab), text), !row[0].isNull());
        if (!row[0].isNull()) {
            EXPECT_EQ(VDb::Query::read_text(QString::fromStdString(text)), row[0].toString());
        }
        EXPECT_EQ(line.substr(tab + 1), row[3].isNull() ? "\\N" : row[3].toBool() ? "t" : "f");
    }
    // Asking again after the end must keep answering false.
    EXPECT_FALSE(out.next(line));
    EXPECT_FALSE(out.next(line));
}

TEST_F(PgCopy, AFailedCopyThrowsTheServerErrorAndLeavesTheSessionUsable)
{
    VDb::Connection::Transaction t(c);
    VDb::Query(c).exec(QStringLiteral("INSERT INTO copied (n) VALUES (1)"));
    // PostgreSQL refuses further statements in a transaction after an error until a rollback.
    // Going back to a savepoint clears that and keeps the row inserted above.
    QString savepoint = c->savepoint();
    VDb::CopyIn copy;
    for (const QVariant& n : {QVariant(2), QVariant(), QVariant(4)}) {
        copy.add(n);
        copy.end_row();
    }
    try {
        copy.send(c, QStringLiteral("copied (n)"));
        ADD_FAILURE() << "a NULL in a NOT NULL column was taken";
    } catch (const VDb::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("null value"), std::string::npos) << e.what();
    }
    c->rollback_to_savepoint(savepoint);
    savepoint = c->savepoint();
    // The unknown column has to be reported by the constructor, before any next().
    EXPECT_THROW({ VDb::CopyOut bad(c, QStringLiteral("SELECT nothing FROM copied")); }, VDb::Exception);
    c->rollback_to_savepoint(savepoint);
    {
        // Left after its first row: the rest is read before the session is used again.
        VDb::CopyOut out(c, QStringLiteral("SELECT g FROM generate_series(1, 10000) AS g"));
        std::string_view line;
        ASSERT_TRUE(out.next(line));
        EXPECT_EQ(line, "1");
    }
    // The CopyOut has gone by now with 9,999 rows unread; the commit works only if the connection
    // is out of COPY mode.
    t.commit();
    // Only the inserted row 1 remains: COPY is all or nothing, so 2 and 4 went with the failing
    // NULL.
    EXPECT_EQ(stored().size(), 1);
}
