// Many rows of one named insert (VDb::insert_rows), which MariaDB runs through its C client: values
// of every kind read back as written with their ids in row order, chunks at and past the rows of one
// statement, and statements prepared anew once the server restarted under the connection. The other
// engines are held to the same results.

#include "vdb_private_server.h"
#include "vdb_test_support.h"

#include <limits>

using namespace vdbtest;
using VDb::Type;

namespace {

const VDb::NamedStatement k_schema[] = {
    {"00", "CREATE TABLE {prefix}_rows (id {serial}, n {bigint}, d {double}, txt {mediumtext}, bin {tinyblob}, "
           "flag {boolean})"},
    {nullptr, nullptr}};
// The placeholders' order differs from the columns' so that positions count.
const VDb::NamedStatement k_statements[] = {
    {"put", "INSERT INTO {prefix}_rows (txt, n, d, bin, flag) VALUES (:txt, :n, :d, :bin, :flag){returning id}"},
    {nullptr, nullptr}};

struct Row {
    qint64 id;
    QVariantList values; // n, d, txt, bin, flag
};

class VdbMyRows : public ::testing::TestWithParam<Type>
{
protected:
    EngineDatabase db;
    VDb::Handler* h = nullptr;

    void SetUp() override
    {
        if (!db.open_engine(GetParam(), "vmr"))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
        init_handler();
    }

    void TearDown() override { db.close_engine(); }

    void init_handler()
    {
        h = db.manager->create_handler("rows", std::nullopt);
        h->add_init_statements(k_schema, Type::Any).add_named_statements(k_statements, Type::Any);
        h->init("init");
    }

    // Rows in the statement's order: txt, n, d, bin, flag.
    static QVariantList row(const QVariant& n, const QVariant& d, const QVariant& txt, const QVariant& bin,
                            const QVariant& flag)
    {
        return {txt, n, d, bin, flag};
    }

    std::vector<Row> stored()
    {
        VDb::Query q(h->connection("main"));
        q.exec("SELECT id, n, d, txt, bin, flag FROM " + h->prefix() + "_rows ORDER BY id");
        std::vector<Row> rows;
        while (q.next())
            rows.push_back({q.value(0).toLongLong(),
                            {q.value(1), q.value(2), q.value(3), q.value(4), q.value(5)}});
        return rows;
    }
};

TEST_P(VdbMyRows, AwkwardValuesReadBackAsWrittenWithTheirIdsInRowOrder)
{
    const QByteArray bytes("\x00\x01'\\\n\xfe\xff", 7);
    const std::vector<QVariantList> rows = {
        row(QVariant(), QVariant(), QVariant(), QVariant(), QVariant()),
        row(qint64(0), 0.0, QString(), QVariant(), false), // a null text is NULL
        row(std::numeric_limits<qint64>::max(), 0.1, QString("it's \"quoted\" \\ back\\slash\nnew\r\tline"), bytes,
            true),
        row(std::numeric_limits<qint64>::min(), -1.7976931348623157e308, QString::fromUtf8("é 漢字 😀 \u00a0"),
            QByteArray(""), true),
        row(int(-1), 4.9406564584124654e-324, QString(""), QByteArray(200, '\0'), false),
        row(qint64(1) << 53 | 1, -0.5, QString("'); DROP TABLE x; --"), QByteArray("?"), QVariant()),
    };
    VDb::Connection c = h->connection("main");
    std::vector<qint64> ids;
    {
        VDb::Connection::Transaction t(c);
        ids = VDb::insert_rows(c, "put", rows, true);
        t.commit();
    }
    const std::vector<Row> back = stored();
    ASSERT_EQ(back.size(), rows.size());
    ASSERT_EQ(ids.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ids[i], back[i].id);
        const QVariantList& in = rows[i];
        const QVariantList& out = back[i].values;
        // n, d, txt, bin, flag as written; a null text is read back as NULL.
        EXPECT_EQ(out[0].isNull(), in[1].isNull());
        EXPECT_EQ(out[0].toLongLong(), in[1].toLongLong());
        EXPECT_EQ(out[1].isNull(), in[2].isNull());
        EXPECT_EQ(out[1].toDouble(), in[2].toDouble());
        EXPECT_EQ(out[2].isNull(), !in[0].isValid() || in[0].toString().isNull());
        EXPECT_EQ(out[2].toString(), in[0].toString());
        EXPECT_EQ(out[3].isNull(), !in[3].isValid() || in[3].toByteArray().isNull());
        EXPECT_EQ(out[3].toByteArray(), in[3].toByteArray());
        EXPECT_EQ(out[4].isNull(), in[4].isNull());
        EXPECT_EQ(out[4].toBool(), in[4].toBool());
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

    // Without ids nothing comes back, and the rows are there all the same.
    EXPECT_TRUE(VDb::insert_rows(c, "put", rows, false).empty());
    EXPECT_EQ(stored().size(), 2 * rows.size());
}

TEST_P(VdbMyRows, ChunksAtAndPastTheRowsOfOneStatementKeepEveryRowAndId)
{
    VDb::Connection c = h->connection("main");
    qint64 next = 0;
    std::vector<qint64> all_ids;
    // A full statement, one more, and a full one again (its statement kept from the first call).
    for (const int count : {1000, 2001, 1000}) {
        std::vector<QVariantList> rows;
        for (int i = 0; i < count; ++i, ++next)
            rows.push_back(row(next, double(next) / 4, QString::number(next), QByteArray::number(next), next % 2 == 1));
        VDb::Connection::Transaction t(c);
        const std::vector<qint64> ids = VDb::insert_rows(c, "put", rows, true);
        t.commit();
        ASSERT_EQ(ids.size(), std::size_t(count));
        all_ids.insert(all_ids.end(), ids.begin(), ids.end());
    }
    const std::vector<Row> back = stored();
    ASSERT_EQ(back.size(), std::size_t(next));
    for (std::size_t i = 0; i < back.size(); ++i) {
        ASSERT_EQ(back[i].id, all_ids[i]) << i;
        ASSERT_EQ(back[i].values[0].toLongLong(), qint64(i));
        ASSERT_EQ(back[i].values[2].toString(), QString::number(i));
    }
}

// The statements a connection kept belong to its server session: after a restart of the server,
// the connection's loss is reported once and the next call prepares them anew.
class VdbMyRowsRestart : public VdbMyRows
{
protected:
    PrivateServer server;

    void SetUp() override
    {
        ensure_app();
        if (!server.start(GetParam()) || !add_engine_directives(db.config, GetParam(), db.tmp.path(), &server.settings))
            GTEST_SKIP() << "no " << VDb::type_name(GetParam()) << " server of the test's own";
        db.engine = GetParam();
        db.global_prefix = unique_name("vmrr");
        db.config.add_value("database_prefix", db.global_prefix);
        ASSERT_TRUE(db.restart_manager("vmrr")) << db.log.all();
        init_handler();
    }
};

TEST_P(VdbMyRowsRestart, StatementsArePreparedAnewAfterTheServerRestarts)
{
    VDb::Connection c = h->connection("main");
    auto put = [&](qint64 from, int count) {
        std::vector<QVariantList> rows;
        for (int i = 0; i < count; ++i)
            rows.push_back(row(from + i, 1.0, QString("r"), QByteArray("b"), true));
        VDb::Connection::Transaction t(c);
        const std::vector<qint64> ids = VDb::insert_rows(c, "put", rows, true);
        t.commit();
        return ids;
    };
    ASSERT_EQ(put(0, 1000).size(), 1000u);
    ASSERT_TRUE(server.restart());
    // The first use finds the session gone (or the reopen already did).
    try {
        put(1000, 1000);
    } catch (const VDb::ConnectionLost&) {
    }
    std::vector<qint64> ids;
    ASSERT_NO_THROW(ids = put(2000, 1000)) << db.log.all();
    EXPECT_EQ(ids.size(), 1000u);
    const std::vector<Row> back = stored();
    ASSERT_GE(back.size(), 2000u);
    EXPECT_EQ(back.back().id, ids.back());
    EXPECT_EQ(back.back().values[0].toLongLong(), 2999);
}

INSTANTIATE_TEST_SUITE_P(Engines, VdbMyRows, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);
INSTANTIATE_TEST_SUITE_P(Servers, VdbMyRowsRestart, ::testing::Values(Type::Mysql), engine_name);

} // namespace
