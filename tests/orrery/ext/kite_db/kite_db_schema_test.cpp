// The request-inspection database: a fresh schema, a second start, and the upgrades from every
// older version (SQL fixtures of each version on SQLite; a 2.0 database on the servers).

#include "kite_db_test_support.h"

#include <QFile>
#include <QSqlRecord>

using namespace kitetest;

namespace {

const char* const k_tables[] = {
    "properties",    "request_id",       "targets",         "nodes",           "requests",
    "function_stats", "stacktraces",     "stacktrace_frames", "stacktrace_args", "errors",
    "user_data",     "request_headers",  "response_headers", "superglobals",   "superglobal_values",
    "sql_connections", "sql_transactions", "sql_queries",     "jobqueue_jobs",
};

// The look-ups of the retention: unused nodes, and rows that no request owns.
const char* const k_retention_indexes[][2] = {
    {"requests", "requests_node_idx"},
    {"errors", "errors_strace_idx"},
    {"sql_queries", "sql_queries_connection_idx"},
    {"sql_queries", "sql_queries_transaction_idx"},
    {"sql_queries", "sql_queries_strace_idx"},
    {"sql_transactions", "sql_transactions_parent_idx"},
};

class KiteSchema : public DbFixture
{
protected:
    QString version() { return scalar("SELECT value FROM {prefix}_properties WHERE {prop_key}='SCHEMA_VERSION'").toString(); }

    bool has_index(const QString& table, const QString& index)
    {
        const QString t = handler->prefix() + "_" + table;
        const QString i = handler->prefix() + "_" + index;
        if (is(Type::Sqlite))
            return scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='%1' AND name='%2'")
                              .arg(t, i)).toInt() == 1;
        if (is(Type::Psql))
            return scalar(QStringLiteral("SELECT COUNT(*) FROM pg_indexes WHERE tablename='%1' AND indexname='%2'")
                              .arg(t.toLower(), i.toLower())).toInt() == 1;
        return scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema=DATABASE() "
                                     "AND table_name='%1' AND index_name='%2'").arg(t, i)).toInt() >= 1;
    }
};

TEST_P(KiteSchema, FreshDatabaseGetsEveryTableAndTheVersionAndASecondStartChangesNothing)
{
    create_schema();
    for (const char* table : k_tables)
        EXPECT_EQ(count(table), table == std::string("properties") ? 1 : 0) << table;
    EXPECT_EQ(version(), "2.1");
    EXPECT_TRUE(has_index("targets", "targets_url_hash_idx"));
    EXPECT_TRUE(has_index("stacktrace_args", "stacktrace_args_frame_idx"));
    EXPECT_TRUE(has_index("requests", "requests_time_idx"));
    for (const auto& index : k_retention_indexes)
        EXPECT_TRUE(has_index(index[0], index[1])) << index[1];
    EXPECT_FALSE(log.contains("Upgrading"));
    EXPECT_TRUE(log.contains("Orrery Kite historical data database schema version 2.1"));

    // Again on the same tables (on MySQL without IF NOT EXISTS: the existing indexes are tolerated).
    log.clear();
    reopen();
    create_schema();
    EXPECT_EQ(version(), "2.1");
    EXPECT_EQ(count("properties"), 1);
    EXPECT_FALSE(log.contains("Upgrad"));
    if (is(Type::Mysql)) {
        EXPECT_EQ(scalar("SELECT SUB_PART FROM information_schema.statistics WHERE table_schema=DATABASE() AND "
                         "table_name='" + handler->prefix() + "_targets' AND index_name='" + handler->prefix() +
                         "_targets_url_hash_idx'").toInt(), 20);
    }
}

// A database stored before the retention indexes existed gains them at its next start, and keeps
// its version.
TEST_P(KiteSchema, StoredDatabaseGainsTheRetentionIndexes)
{
    create_schema();
    for (const auto& index : k_retention_indexes) {
        // MySQL keeps an index that a foreign key needs.
        if (is(Type::Mysql) && std::string(index[0]) != "sql_transactions")
            continue;
        exec(is(Type::Mysql) ? QStringLiteral("DROP INDEX {prefix}_%1 ON {prefix}_%2").arg(index[1], index[0])
                             : QStringLiteral("DROP INDEX {prefix}_%1").arg(index[1]));
        ASSERT_FALSE(has_index(index[0], index[1])) << index[1];
    }
    log.clear();
    reopen();
    create_schema();
    for (const auto& index : k_retention_indexes)
        EXPECT_TRUE(has_index(index[0], index[1])) << index[1];
    EXPECT_EQ(version(), "2.1");
    EXPECT_FALSE(log.contains("Upgrad"));
}

TEST_P(KiteSchema, VersionWithoutAnUpgradeStepFailsAndLeavesTheTables)
{
    create_schema();
    exec("UPDATE {prefix}_properties SET value='2.2' WHERE {prop_key}='SCHEMA_VERSION'");
    reopen();
    EXPECT_FALSE(KiteDB::Schema::create(handler));
    EXPECT_TRUE(log.contains("Failed to check/upgrade database schema for 'k_ite': Unexpected database schema eversion 2.2"))
        << log.all();
    EXPECT_EQ(version(), "2.2");
    EXPECT_EQ(count("requests"), 0);
}

TEST_P(KiteSchema, OldVersionsOutsideSqliteAreRefused)
{
    if (is(Type::Sqlite))
        GTEST_SKIP() << "SQLite upgrades every version";
    create_schema();
    exec("UPDATE {prefix}_properties SET value='1.1' WHERE {prop_key}='SCHEMA_VERSION'");
    reopen();
    EXPECT_FALSE(KiteDB::Schema::create(handler));
    const std::string expected = std::string("Failed to check/upgrade database schema for 'k_ite': Unsupported database type ") +
                                 VDb::type_name(GetParam()) + " for upgrading schema version from 1.1 to 2.0";
    EXPECT_TRUE(log.contains(expected)) << log.all();
    EXPECT_EQ(version(), "1.1");
}

// A 2.0 database on every engine: on MySQL the text columns widen, the misplaced index of the
// frame arguments goes (also when it is missing) and the index on the arguments is there.
TEST_P(KiteSchema, Version20ReachesTheCurrentOne)
{
    create_schema();
    exec("UPDATE {prefix}_properties SET value='2.0' WHERE {prop_key}='SCHEMA_VERSION'");
    if (is(Type::Mysql)) {
        // The index stays: MySQL keeps it for the foreign key of the frame arguments.
        exec("ALTER TABLE {prefix}_targets MODIFY COLUMN url TEXT");
    } else {
        exec("DROP INDEX {prefix}_stacktrace_args_frame_idx");
    }
    reopen();
    create_schema();
    EXPECT_EQ(version(), "2.1");
    EXPECT_TRUE(has_index("stacktrace_args", "stacktrace_args_frame_idx"));
    EXPECT_EQ(log.count("Upgraded Orrery Kite historical data database schema to version"), 1);
    if (is(Type::Mysql)) {
        EXPECT_EQ(scalar("SELECT DATA_TYPE FROM information_schema.columns WHERE table_schema=DATABASE() AND "
                         "table_name='" + handler->prefix() + "_targets' AND column_name='url'").toString(), "mediumtext");
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, KiteSchema, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

// SQLite files of every older version reach 2.1, one step and one stored version at a time, with
// their rows carried over.
struct UpgradeCase {
    const char* fixture;
    int steps;
};

void PrintTo(const UpgradeCase& c, std::ostream* os)
{
    *os << c.fixture << " (" << c.steps << " steps)";
}

class KiteSqliteUpgrade : public DbBase, public ::testing::TestWithParam<UpgradeCase>
{
protected:
    void SetUp() override { ASSERT_TRUE(open(Type::Sqlite)); }
    void TearDown() override { close(); }
};

TEST_P(KiteSqliteUpgrade, OldFileReachesTheCurrentVersion)
{
    // The fixture is written before the plug-in ever sees the file.
    {
        QFile file(QStringLiteral(KITE_DB_FIXTURES "/") + GetParam().fixture);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QString script;
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n'))
            if (!line.startsWith("--"))
                script += line + '\n';
        VDb::Connection c = connection();
        for (const QString& statement : script.split(';'))
            if (!statement.trimmed().isEmpty())
                VDb::Query(c).exec(statement);
    }
    create_schema();
    EXPECT_EQ(scalar("SELECT value FROM kite_properties WHERE key='SCHEMA_VERSION'").toString(), "2.1");
    EXPECT_EQ(log.count("Upgraded Orrery Kite historical data database schema to version"), GetParam().steps);
    EXPECT_TRUE(log.contains("Orrery Kite historical data database schema version is upgraded to 2.1"));

    // Every index of today exists, and none of the old names is left.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_kite_%'").toInt(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='kite_stacktrace_args' "
                     "AND name='kite_stacktrace_args_frame_idx'").toInt(), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='kite_stacktrace_frames_strace_idx'")
                  .toInt(), 1);
    for (const auto& index : k_retention_indexes)
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND tbl_name='kite_%1' "
                                        "AND name='kite_%2'").arg(index[0], index[1])).toInt(), 1) << index[1];

    // The error with frames has its own stack trace; the one without has none.
    EXPECT_EQ(rows("SELECT id, strace_id IS NULL FROM kite_errors ORDER BY id"),
              (QList<QVariantList>{{1, 0}, {2, 1}}));
    const QVariant strace = scalar("SELECT strace_id FROM kite_errors WHERE id=1");
    EXPECT_EQ(count("stacktrace_frames", "strace_id=" + strace.toString()), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('kite_stacktrace_frames') WHERE name='error_id'").toInt(), 0);
    // Status from the error text; posted data in Base64, a NULL stays NULL.
    EXPECT_EQ(rows("SELECT id, status FROM kite_sql_queries ORDER BY id"), (QList<QVariantList>{{1, 1}, {2, 0}, {3, 0}}));
    EXPECT_EQ(rows("SELECT request_id, raw_post_data FROM kite_requests ORDER BY id"),
              (QList<QVariantList>{{41, "YT0x"}, {42, QVariant()}}));
    EXPECT_EQ(scalar("SELECT typeof(name) FROM kite_nodes").toString(), "text");
}

std::string upgrade_name(const ::testing::TestParamInfo<UpgradeCase>& info)
{
    std::string name = info.param.fixture;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Versions, KiteSqliteUpgrade,
                         ::testing::Values(UpgradeCase{"kite-1.0.sql", 5}, UpgradeCase{"kite-1.1.sql", 4},
                                           UpgradeCase{"kite-1.2.sql", 3}, UpgradeCase{"kite-1.3.sql", 2},
                                           UpgradeCase{"kite-2.0.sql", 1}),
                         upgrade_name);

} // namespace
