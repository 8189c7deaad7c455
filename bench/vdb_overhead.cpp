// What the database library adds to a named-statement insert and select on SQLite, compared with
// the same statements through a plain QSqlQuery on the same connection. Prints the ratios at the end.

#include <vdb.h>

#include <QSqlQuery>
#include <QTemporaryDir>

#include "benchmark_options.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <vconfigfile.h>

namespace {

// These are the named statements of Fixture written out by hand, with {prefix}_kv as bench_kv.
// Change both forms together, or the ratio compares different SQL.
const char* const k_insert = "INSERT INTO bench_kv (k, v) VALUES (:k, :v)";
const char* const k_select = "SELECT k, v FROM bench_kv WHERE id = :id";

// Members are destroyed in reverse order: the connection goes before the manager, and the
// directory holding the database goes last. Keep dir first and connection last.
struct Fixture {
    QTemporaryDir dir;
    VornPHPX::ConfigFile config{QString(), QString()};
    std::unique_ptr<VDb::Manager> manager;
    VDb::Handler* handler = nullptr;
    VDb::Connection connection;

    Fixture()
    {
        config.add_value("database.type", "sqlite");
        config.add_value("database.path", dir.path());
        if (!VDb::Manager::init(config, "BENCH", &manager))
            std::abort();
        handler = manager->create_handler("bench", std::nullopt);
        // No count is passed with either array, so the pair of null pointers marks its end and
        // must stay last.
        static const VDb::NamedStatement init[] = {
            {"00", "CREATE TABLE {prefix}_kv (id {serial}, k TEXT, v {bigint})"}, {nullptr, nullptr}};
        static const VDb::NamedStatement named[] = {
            {"insert", "INSERT INTO {prefix}_kv (k, v) VALUES (:k, :v)"},
            {"select", "SELECT k, v FROM {prefix}_kv WHERE id = :id"},
            {nullptr, nullptr}};
        handler->add_init_statements(init, VDb::Type::Any).add_named_statements(named, VDb::Type::Any);
        handler->init("main");
        connection = handler->connection("main");
        // Keep the disk out of the figures: both sides share this connection and its settings.
        VDb::Query(connection).exec("PRAGMA synchronous=OFF");
        VDb::Query(connection).exec("PRAGMA journal_mode=MEMORY");
        // The selects cycle through ids 1 to 1000, so this row count and their modulus have to
        // change together.
        for (int i = 0; i < 1000; ++i)
            VDb::Query(connection).prepare_named_query("insert").bind(":k", "seed").bind(":v", i).exec();
    }
};

Fixture& fixture()
{
    // Built on the first call, which each benchmark makes before its timed loop, so set-up stays
    // out of the figures and all four share one database.
    static Fixture f;
    return f;
}

void BM_VdbInsert(benchmark::State& state)
{
    Fixture& f = fixture();
    // One transaction spans the whole loop, so no row pays for its own commit, and the final
    // commit falls outside the timed part. BM_QtInsert does the same.
    VDb::Connection::Transaction t(f.connection);
    qint64 i = 0;
    for (auto _ : state) {
        // A new query per iteration puts construction, preparation and binding into the measured
        // time, as on the QSqlQuery side.
        VDb::Query q(f.connection);
        q.prepare_named_query("insert").bind(":k", QStringLiteral("key")).bind(":v", ++i).exec();
    }
    t.commit();
}

void BM_QtInsert(benchmark::State& state)
{
    Fixture& f = fixture();
    // A QSqlDatabase is a handle, so this copy works on the very connection the library uses.
    QSqlDatabase db = f.connection->database();
    db.transaction();
    qint64 i = 0;
    for (auto _ : state) {
        QSqlQuery q(db);
        q.prepare(QString::fromLatin1(k_insert));
        q.bindValue(":k", QStringLiteral("key"));
        q.bindValue(":v", ++i);
        if (!q.exec())
            state.SkipWithError("insert failed");
    }
    db.commit();
}

void BM_VdbSelect(benchmark::State& state)
{
    Fixture& f = fixture();
    qint64 id = 0;
    for (auto _ : state) {
        VDb::Query q(f.connection);
        // Ids run from 1 and wrap: id 0 asks for row 1, 999 for row 1000, 1000 for row 1 again.
        // BM_QtSelect asks in the same order.
        q.prepare_named_query("select").bind(":id", id++ % 1000 + 1).exec();
        q.next();
        benchmark::DoNotOptimize(q.value(1).toLongLong());
    }
}

void BM_QtSelect(benchmark::State& state)
{
    Fixture& f = fixture();
    QSqlDatabase db = f.connection->database();
    qint64 id = 0;
    for (auto _ : state) {
        QSqlQuery q(db);
        q.prepare(QString::fromLatin1(k_select));
        q.bindValue(":id", id++ % 1000 + 1);
        if (!q.exec())
            state.SkipWithError("select failed");
        q.next();
        benchmark::DoNotOptimize(q.value(1).toLongLong());
    }
}

BENCHMARK(BM_QtInsert);
BENCHMARK(BM_VdbInsert);
BENCHMARK(BM_QtSelect);
BENCHMARK(BM_VdbSelect);

// Console output as usual, plus the time per iteration of each run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the mean stands for the benchmark.
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean")
                continue;
            // The mean is reported after the single repetitions under the same function name, so
            // it overwrites their entry.
            if (run.iterations > 0)
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    // Times are in each benchmark's own unit, so both halves of a pair must use the same one.
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    benchopt::benchmark_options(argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* op : {"Insert", "Select"}) {
        // The keys are built from the function names: "BM_Vdb" and "Insert" give BM_VdbInsert.
        // After a rename, or when a filter leaves out one half, the ratio line is silently
        // dropped. Times of 6 and 5 would print 1.200.
        const auto vdb = reporter.times.find(std::string("BM_Vdb") + op);
        const auto qt = reporter.times.find(std::string("BM_Qt") + op);
        if (vdb != reporter.times.end() && qt != reporter.times.end() && qt->second > 0)
            std::printf("vdb/QSqlQuery %s ratio: %.3f (target <= 1.2)\n", op, vdb->second / qt->second);
    }
    // Releases the connection while the manager still exists, ahead of static destruction. If no
    // benchmark ran, this call first builds the fixture.
    fixture().connection.reset();
    benchmark::Shutdown();
    return 0;
}
