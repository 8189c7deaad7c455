// Many rows of one insert per statement (VDb::insert_rows) against real databases: awkward values
// come back as they went in, with the new ids in the order of the rows, across full and partial
// chunks; on PostgreSQL a server restart under a batch is followed by writes on a statement
// prepared anew on the new session.

#include "vdb_private_server.h"
#include "vdb_test_support.h"

#include <QMutex>

#include <cmath>
#include <future>
#include <limits>

using namespace vdbtest;
using VDb::Type;

namespace {

const VDb::NamedStatement k_statements[] = {
    {"rows-add", "INSERT INTO {prefix}_r (n, t, b, d, i) VALUES (:n, :t, :b, :d, :i){returning id}"},
    // More than its columns' values: PostgreSQL cannot COPY it and writes it as statements.
    {"rows-add-fixed", "INSERT INTO {prefix}_r (n, t, b, d, i) VALUES (:n, 'fixed', :b, :d, :i){returning id}"},
    {nullptr, nullptr},
};

// Awkward values, one row each: text that a literal or COPY would have to escape, bytes with NUL,
// the ends of the 64-bit range, doubles that must read back to the same bits.
QVariantList awkward(int row)
{
    const qlonglong big = std::numeric_limits<qlonglong>::max();
    const QVariantList values[] = {
        {QStringLiteral("it's a \"quote\", a back\\slash\nand a line\r\tend"), QByteArray("\x00\xff\\'\n", 5), 0.1,
         big},
        {QStringLiteral("\u00e9t\u00e9 \u4e2d\u6587 \U0001F600 $1 ? :n"), QByteArray(1, 0), 1e300, -big - 1},
        {QVariant(), QVariant(), QVariant(), QVariant()},
        {QString(""), QByteArray(""), -2.5e-300, qlonglong(0)},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QByteArray("\\x41"), std::nextafter(1.0, 2.0), -1},
        {QStringLiteral("NULL"), QByteArray(300, '\x80'), -0.5, qlonglong(4294967296LL)},
    };
    return values[row % std::size(values)];
}

class VdbRows : public ::testing::TestWithParam<Type>
{
protected:
    EngineDatabase db;
    VDb::Handler* h = nullptr;

    void SetUp() override
    {
        if (!db.open_engine(GetParam(), "rw"))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
        h = db.manager->create_handler(QStringLiteral("rows"), std::nullopt);
        create_table();
    }

    void TearDown() override { db.close_engine(); }

    void create_table()
    {
        h->add_named_statements(k_statements, Type::Any);
        const QString bytes = GetParam() == Type::Psql ? QStringLiteral("BYTEA") : QStringLiteral("BLOB");
        const QString text = GetParam() == Type::Mysql ? QStringLiteral("MEDIUMTEXT") : QStringLiteral("TEXT");
        VDb::Query(h->connection(QStringLiteral("main")))
            .exec(QStringLiteral("CREATE TABLE %1 (id %2, n INTEGER NOT NULL, t %3, b %4, d %5, i %6)%7")
                      .arg(table(), h->vars().value(QStringLiteral("{serial}")), text, bytes,
                           h->vars().value(QStringLiteral("{double}")), h->vars().value(QStringLiteral("{bigint}")),
                           GetParam() == Type::Mysql ? QStringLiteral(" DEFAULT CHARSET=utf8mb4") : QString()));
    }

    QString table() const { return h->prefix() + QStringLiteral("_r"); }

    // Rows n = from, from + 1, ... with the awkward values in turn.
    static std::vector<QVariantList> rows(int from, int count)
    {
        std::vector<QVariantList> rows;
        for (int n = from; n < from + count; ++n)
            rows.push_back(QVariantList{n} + awkward(n));
        return rows;
    }

    // The stored rows by id: (id, n) and the values, checked against what went in.
    void expect_stored(const std::vector<qint64>& ids, int count)
    {
        VDb::Query q(h->connection(QStringLiteral("main")));
        q.exec(QStringLiteral("SELECT id, n, t, b, d, i FROM %1 ORDER BY id").arg(table()));
        int row = 0;
        while (q.next()) {
            ASSERT_LT(row, count);
            SCOPED_TRACE(row);
            EXPECT_EQ(q.value(0).toLongLong(), ids.at(std::size_t(row)));
            // Ids in row order: the row of the n-th id is row n.
            EXPECT_EQ(q.value(1).toInt(), row);
            const QVariantList in = awkward(row);
            EXPECT_EQ(q.value(2).isNull(), in[0].isNull());
            EXPECT_EQ(q.value(2).toString(), in[0].toString());
            EXPECT_EQ(q.value(3).isNull(), in[1].isNull());
            EXPECT_EQ(q.value(3).toByteArray(), in[1].toByteArray());
            EXPECT_EQ(q.value(4).isNull(), in[2].isNull());
            EXPECT_EQ(q.value(4).toDouble(), in[2].toDouble());
            EXPECT_EQ(q.value(5).isNull(), in[3].isNull());
            EXPECT_EQ(q.value(5).toLongLong(), in[3].toLongLong());
            ++row;
        }
        EXPECT_EQ(row, count);
    }
};

TEST_P(VdbRows, AwkwardValuesComeBackAsTheyWentInWithIdsInRowOrder)
{
    VDb::Connection c = h->connection(QStringLiteral("main"));
    // Two full chunks of 1,000 rows (the second on the statement the first prepared) and a partial one.
    std::vector<qint64> ids;
    {
        VDb::Connection::Transaction transaction(c);
        ids = VDb::insert_rows(c, "rows-add", rows(0, 2500), true);
        transaction.commit();
    }
    ASSERT_EQ(ids.size(), 2500u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    expect_stored(ids, 2500);
    // Without ids the rows are written all the same.
    EXPECT_TRUE(VDb::insert_rows(c, "rows-add", rows(2500, 10), false).empty());
    VDb::Query q(c);
    q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table()));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 2510);
}

TEST_P(VdbRows, AFailingRowFailsItsStatementWithTheServersError)
{
    VDb::Connection c = h->connection(QStringLiteral("main"));
    std::vector<QVariantList> bad = rows(0, 3);
    bad[1][0] = QVariant(); // n is NOT NULL
    EXPECT_THROW(VDb::insert_rows(c, "rows-add", bad, true), VDb::Exception);
    // The connection goes on.
    EXPECT_EQ(VDb::insert_rows(c, "rows-add", rows(0, 2), true).size(), 2u);
}

TEST_P(VdbRows, AStatementWithMoreThanItsValuesTakesItsRowsAllTheSame)
{
    VDb::Connection c = h->connection(QStringLiteral("main"));
    const std::vector<QVariantList> rows = {{1, QByteArray("x"), 0.5, 10}, {2, QVariant(), QVariant(), 20}};
    const std::vector<qint64> ids = VDb::insert_rows(c, "rows-add-fixed", rows, true);
    ASSERT_EQ(ids.size(), 2u);
    VDb::Query q(c);
    q.exec(QStringLiteral("SELECT id, n, t, i FROM %1 ORDER BY id").arg(table()));
    for (std::size_t row = 0; row < rows.size(); ++row) {
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toLongLong(), ids[row]);
        EXPECT_EQ(q.value(1).toInt(), rows[row][0].toInt());
        EXPECT_EQ(q.value(2).toString(), QStringLiteral("fixed"));
        EXPECT_EQ(q.value(3).toLongLong(), rows[row][3].toLongLong());
    }
    EXPECT_FALSE(q.next());
}

INSTANTIATE_TEST_SUITE_P(Engines, VdbRows, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

// A PostgreSQL server of the test's own, restarted while a storage thread's batch writes rows.
class VdbRowsRestart : public VdbRows
{
protected:
    PrivateServer server;

    void SetUp() override
    {
        ensure_app();
        if (!server.start(Type::Psql) ||
            !add_engine_directives(db.config, Type::Psql, db.tmp.path(), &server.settings))
            GTEST_SKIP() << "no PostgreSQL server of the test's own";
        db.engine = Type::Psql;
        db.global_prefix = unique_name("rr");
        db.config.add_value(QStringLiteral("database_prefix"), db.global_prefix);
        ASSERT_TRUE(db.restart_manager("rr")) << db.log.all();
        h = db.manager->create_handler(QStringLiteral("rows"), std::nullopt);
        create_table();
    }

    void TearDown() override { db.manager.reset(); }
};

TEST_P(VdbRowsRestart, ABatchCutByARestartIsWrittenAgainOnAStatementPreparedAnew)
{
    VDb::Writer writer(h, {"test rows", 0, 100});
    writer.start();
    std::vector<qint64> ids;
    auto add = [&](int from, int count) {
        return [&ids, from, count](VDb::Connection& c) -> VDb::Writer::Done {
            const std::vector<qint64> added = VDb::insert_rows(c, "rows-add", rows(from, count), true);
            ids.insert(ids.end(), added.begin(), added.end());
            return {};
        };
    };
    // A full chunk prepares its statement on the first session.
    writer.post(add(0, 1000));
    writer.flush();
    ASSERT_EQ(ids.size(), 1000u) << db.log.all();

    // The next batch's first item waits inside its transaction for the restart, then writes a full
    // chunk on the statement that went with the old session.
    std::promise<void> inside, restarted;
    std::shared_future<void> go = restarted.get_future().share();
    bool first = true;
    writer.post([&](VDb::Connection& c) {
        if (std::exchange(first, false)) {
            inside.set_value();
            go.wait();
        }
        return add(1000, 1000)(c);
    });
    writer.post(add(2000, 7));
    inside.get_future().wait();
    ASSERT_TRUE(server.restart());
    restarted.set_value();
    writer.flush();
    // The batch did meet the lost connection, and went again on the new session.
    EXPECT_TRUE(db.log.contains("test rows; they go again once it is back")) << db.log.all();
    EXPECT_EQ(writer.unstored(), 0) << db.log.all();
    EXPECT_EQ(ids.size(), 2007u);
    expect_stored(ids, 2007);
    EXPECT_FALSE(db.log.contains("does not exist")) << db.log.all();
}

INSTANTIATE_TEST_SUITE_P(Servers, VdbRowsRestart, ::testing::Values(Type::Psql), engine_name);

} // namespace
