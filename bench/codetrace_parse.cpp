// Code-trace dump parsing: a generated dump of a busy request (nested method and function calls with
// arguments, includes, output writes, headers, events; every record with its time stamp and memory)
// is opened, walked, turned into checkpoints and built into the call tree, then the same with the
// processed JSON document, and with the JSON streamed to a file from an outline of the tree as the
// code-tracing plug-in writes it. The floor is a plain sequential read of the same file in the same
// run. Prints bytes per second of each, their ratios and the peak memory of one parse, at 1e5 and 1e6
// records; the streamed JSON's peak above the process at rest must stay under twice the dump.
//   codetrace_parse [-r repetitions (3)] [record counts ...]
//   codetrace_parse --write <records> <file>

#include "bench_options.h"
#include "ct_checkpoint.h"
#include "ct_dump_writer.h"
#include "ct_file.h"
#include "ct_storage.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using CtTest::DumpWriter;
using CtTest::V;
using namespace CT::Checkpoint;

constexpr int Functions = 64;

// About `records` records of a request that renders a page.
DumpWriter busyRequest(long records)
{
    DumpWriter w(false);
    const uint64_t file = w.string("/srv/www/app/src/Controller/CheckoutController.php");
    const uint64_t view = w.string("/srv/www/app/templates/cart/item.html.php");
    const uint64_t cls = w.classEntry("View", 2, w.string("App\\View\\Renderer"), 0x20, file, 12);
    std::vector<uint64_t> fns;
    for (int i = 0; i < Functions; ++i)
        fns.push_back(w.function(QStringLiteral("f%1").arg(i), i % 3 ? 2 : 1,
                                 w.string("function_" + QByteArray::number(i)), i % 2 ? cls : 0, 0, file, 100 + i));
    const uint64_t strlenFn = w.function("strlen", 1, w.string("strlen"), 0, 0);
    const uint64_t event = w.string("cart.item.rendered");

    int64_t ns = 0;
    uint64_t memory = 4u << 20;
    auto r = [&](uint8_t type) {
        ns += 1700;
        memory += 64;
        return w.record(type).time(1700000000 + ns / 1000000000, int32_t(ns % 1000000000)).memory(memory);
    };
    w.add(r(STARTUP).file(file, 1).ref(w.string("https://shop.example/checkout")).ref(w.string("/checkout"))
              .ref(w.string("shop.example")).ref(w.string("POST")));
    const uint64_t outer = w.add(r(FUNCTION_CALL).file(file, 2).ref(fns[0]).u32(0));
    long written = 2;
    for (long i = 0; written + 11 < records; ++i) {
        const uint64_t fn = fns[size_t(i % Functions)];
        const uint64_t call = w.add(r(METHOD_CALL)
                                        .file(file, 40)
                                        .ref(fn)
                                        .value(V::obj(cls, 17))
                                        .u32(3)
                                        .value(V::str("item-" + QByteArray::number(qlonglong(i))))
                                        .value(V::lng(i))
                                        .value(V::arr({{V::lng(0), V::str("sku")}, {V::lng(1), V::dbl(19.99)},
                                                       {V::str("qty"), V::lng(2)}})));
        const uint64_t len = w.add(r(FUNCTION_CALL).ref(strlenFn).u32(1).value(V::str("item name")));
        w.add(r(FUNCTION_RETURN).ref(len).value(V::lng(9)));
        const uint64_t inc = w.add(r(INCLUDE_CALL).file(file, 41).ref(view));
        const uint64_t write = w.add(r(SAPI_WRITE_START).counted("<li class=\"item\">item name</li>\n"));
        w.add(r(SAPI_WRITE_END).ref(write));
        w.add(r(INCLUDE_RETURN).ref(inc));
        w.add(r(SAPI_HEADER).u8(1).counted("X-Item: " + QByteArray::number(qlonglong(i))));
        w.add(r(USER_EVENT).ref(event).i32(int32_t(i)));
        w.add(r(SAPI_FLUSH));
        w.add(r(FUNCTION_RETURN).ref(call).value(V::str("<li>rendered</li>")));
        written += 11;
    }
    w.add(r(FUNCTION_RETURN).ref(outer).value(V::null()));
    w.add(r(SHUTDOWN));
    return w;
}

// The floor: the file read front to back in 1 MiB blocks, every byte summed.
size_t plainRead(const QString& path)
{
    FILE* f = std::fopen(path.toLocal8Bit().constData(), "rb");
    if (f == nullptr)
        return 0;
    std::vector<unsigned char> block(1 << 20);
    size_t total = 0, n;
    uint64_t sum = 0;
    while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) {
        for (size_t i = 0; i < n; ++i)
            sum += block[i];
        total += n;
    }
    std::fclose(f);
    return sum == uint64_t(-1) ? 0 : total;
}

enum class Work { Tree, Document, Stream };

// The dump read into the call tree; then with the processed JSON document (the library's whole
// document in memory), or streamed as the code-tracing plug-in writes it (the dump mapped and its
// pages given back as the walk passes them, the tree kept as an outline in a file beside `out`, the
// JSON written a node at a time) to `out`.
size_t parse(const QString& path, Work work, const QString& out = QString())
{
    const bool stream = work == Work::Stream;
    CT::File file(path);
    if (!(stream ? file.map() : file.open()))
        return 0;
    CT::Storage tree;
    CT::Storage outline(file, stream ? QFileInfo(out).absolutePath() : QString());
    CT::Storage& storage = stream ? outline : tree;
    CT::File::Iterator it(file);
    constexpr ptrdiff_t releaseEvery = ptrdiff_t(32) << 20;
    ptrdiff_t releaseAt = releaseEvery;
    while (it.next()) {
        if (const auto checkpoint = CT::Checkpoint::create(it, &storage))
            storage.add(checkpoint);
        if (stream && it.record() - file.data() >= releaseAt) {
            file.release();
            releaseAt += releaseEvery;
        }
    }
    if (work == Work::Document) {
        const QJsonDocument doc = storage.toJsonDocument();
        if (doc.toJson(QJsonDocument::Compact).isEmpty())
            return 0;
    } else if (stream) {
        QFile json(out);
        if (!json.open(QIODevice::WriteOnly | QIODevice::Truncate) || !storage.writeJson(json) || storage.failed())
            return 0;
    }
    return size_t(36) + file.dataSize() + file.addDataSize();
}

// Best bytes per second of a few runs.
double rate(const std::function<size_t()>& run, int repetitions)
{
    double best = 0;
    for (int i = 0; i < repetitions; ++i) {
        const auto begin = Clock::now();
        const size_t bytes = run();
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (bytes > 0 && seconds > 0)
            best = std::max(best, double(bytes) / seconds);
    }
    return best;
}

// Peak resident memory, in MiB, of a fresh process of this program that parses the dump once (or
// only starts, for the rest figure).
double peakMiB(const QString& path, const char* what)
{
    QProcess child;
    child.start(QStringLiteral("/proc/self/exe"), {QStringLiteral("--peak"), QString::fromLatin1(what), path});
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        return -1;
    return child.readAllStandardOutput().trimmed().toDouble() / 1024.0;
}

int peakRun(const char* what, const QString& path)
{
    if (std::strcmp(what, "tree") == 0)
        parse(path, Work::Tree);
    else if (std::strcmp(what, "json") == 0)
        parse(path, Work::Document);
    else if (std::strcmp(what, "stream") == 0)
        parse(path, Work::Stream, path + QStringLiteral(".json"));
    // The high-water mark of this process image (ru_maxrss would carry the forking parent's over exec).
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            std::printf("%s\n", line.mid(6).trimmed().split(' ').value(0).constData());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The bench's own child, which measures one process's peak memory.
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0)
        return peakRun(argv[2], QString::fromLocal8Bit(argv[3]));
    const char* usage = "usage: codetrace_parse [-r repetitions (3)] [record counts ... (100000 1000000)]\n"
                        "       codetrace_parse --write <records> <file>   (keeps one generated dump)";
    // Keeps a generated dump, for a profiler or the dump tool.
    if (argc > 1 && std::strcmp(argv[1], "--write") == 0) {
        if (argc != 4)
            benchopt::refuse(usage, "--write takes the number of records and a path");
        return busyRequest(benchopt::at_least(usage, argv[2], "records")).save(QString::fromLocal8Bit(argv[3])) ? 0 : 1;
    }
    int repetitions = 3;
    std::vector<long> counts;
    for (const std::string& word : benchopt::parse(argc, argv, usage, {benchopt::integer("-r", repetitions)}, true))
        counts.push_back(benchopt::at_least(usage, word, "record counts"));
    if (counts.empty())
        counts = {100000, 1000000};

    QTemporaryDir dir;
    bool ok = true;
    for (const long records : counts) {
        const QString path = dir.filePath(QStringLiteral("%1.dump").arg(records));
        if (!busyRequest(records).save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        const double size = double(QFile(path).size());
        plainRead(path); // warm the page cache for both sides
        const double floor = rate([&] { return plainRead(path); }, repetitions);
        const QString jsonPath = dir.filePath(QStringLiteral("%1.json").arg(records));
        const double tree = rate([&] { return parse(path, Work::Tree); }, repetitions);
        const double withJson = rate([&] { return parse(path, Work::Document); }, repetitions);
        const double streamed = rate([&] { return parse(path, Work::Stream, jsonPath); }, repetitions);
        const double floorAgain = rate([&] { return plainRead(path); }, repetitions);
        const double plain = std::max(floor, floorAgain);
        const double idleMiB = peakMiB(path, "rest");
        const double treeMiB = peakMiB(path, "tree");
        const double jsonMiB = peakMiB(path, "json");
        const double streamMiB = peakMiB(path, "stream");

        std::printf("records: %ld, dump: %.1f MiB\n", records, size / (1 << 20));
        std::printf("  plain sequential read:      %9.1f MiB/s\n", plain / (1 << 20));
        std::printf("  open, checkpoints, tree:    %9.1f MiB/s  ratio %.3f (target >= 0.05)\n", tree / (1 << 20),
                    plain > 0 ? tree / plain : 0.0);
        std::printf("  ... and toJsonDocument:     %9.1f MiB/s  ratio %.3f\n", withJson / (1 << 20),
                    plain > 0 ? withJson / plain : 0.0);
        std::printf("  ... and streamed JSON file: %9.1f MiB/s  ratio %.3f, %.2f x the document's rate\n",
                    streamed / (1 << 20), plain > 0 ? streamed / plain : 0.0, withJson > 0 ? streamed / withJson : 0.0);
        std::printf("  peak memory of a process: tree %.1f MiB, with JSON %.1f MiB, streamed %.1f MiB, at rest %.1f MiB\n",
                    treeMiB, jsonMiB, streamMiB, idleMiB);
        const double streamGrowth = streamMiB - idleMiB;
        std::printf("  streamed peak above rest: %.1f MiB = %.2f x the dump (target < 2)\n", streamGrowth,
                    streamGrowth / (size / (1 << 20)));
        ok = ok && plain > 0 && tree / plain >= 0.05 && streamGrowth < 2 * size / (1 << 20);
    }
    return ok ? 0 : 1;
}
