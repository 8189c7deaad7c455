// The cost of a JSON-RPC message estimated from one walk over its bytes (RpcWire::MessageCost, what
// the session manager charges and bounds before any parse) against the heap that Qt's parser really
// takes for it (the floor), for each shape a client can send: tiny containers, 999-deep nesting,
// calls, ASCII, CJK and escaped strings, one long non-ASCII string, as one object and as a batch.
// Printed per shape: the text, the parsed document's heap and the parse's peak (this program counts
// every block the allocator hands out while it parses), the estimates of both, their ratios, and the
// walk's time against the parse's (the walk runs on the main thread, a transport's read at a time).
//   rpc_message_cost [-c characters (9500000)] [-r runs of each timing (3)]

#include "bench_options.h"

#include <ox_burst_trim.h>
#include <rpcwire_message_cost.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <malloc.h>

#include "../tests/tools/json_shapes.h"

// The allocator's entry points, counted while a parse runs: what is live and its peak.
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_realloc(void* block, size_t size);
void* __libc_calloc(size_t count, size_t size);
}

namespace {

bool g_counting = false;
long long g_live = 0;
long long g_peak = 0;

void grew(void* block)
{
    if (block && g_counting) {
        g_live += (long long)malloc_usable_size(block);
        g_peak = std::max(g_peak, g_live);
    }
}

} // namespace

extern "C" {
void* malloc(size_t size)
{
    void* block = __libc_malloc(size);
    grew(block);
    return block;
}
void* calloc(size_t count, size_t size)
{
    void* block = __libc_calloc(count, size);
    grew(block);
    return block;
}
void* realloc(void* old, size_t size)
{
    const long long before = old && g_counting ? (long long)malloc_usable_size(old) : 0;
    void* block = __libc_realloc(old, size);
    // The old block is alive until the new one holds its bytes.
    grew(block);
    if (block && g_counting)
        g_live -= before;
    return block;
}
void free(void* block)
{
    if (block && g_counting)
        g_live -= (long long)malloc_usable_size(block);
    __libc_free(block);
}
}

int main(int argc, char** argv)
{
    int chars = 9'500'000;
    int runs = 3;
    benchopt::parse(argc, argv, "usage: rpc_message_cost [-c characters (9500000)] [-r runs of each timing (3)]",
                    {benchopt::integer("-c", chars, 1000), benchopt::integer("-r", runs)});
    // The allocator as the daemon sets it.
    Orrery::BurstTrim::fixThresholds();

    const QString deep = QString(999, QLatin1Char('[')) + QLatin1Char('0') + QString(999, QLatin1Char(']'));
    const struct {
        const char* name;
        QString element;
    } shapes[] = {
        {"tiny containers [0]", QStringLiteral("[0]")},
        {"999-deep nesting", deep},
        {"calls' objects", QStringLiteral(R"({"id":1,"method":"session.version"})")},
        {"ASCII strings (1,000)", QLatin1Char('"') + QString(1000, QLatin1Char('a')) + QLatin1Char('"')},
        {"CJK strings (1,000)", QLatin1Char('"') + QString(1000, QChar(0x4E2D)) + QLatin1Char('"')},
        {"escaped strings", QStringLiteral(R"("line\none\t\"q\" \u00e9 \ud83d\ude00")")},
        {"one long non-ASCII string", QString()},
    };
    std::printf("%-28s %-6s %8s %9s %9s %9s %9s %7s %7s %8s %8s\n", "shape", "as", "text MB", "doc MiB", "est MiB",
                "peak MiB", "est MiB", "doc", "peak", "walk ms", "parse ms");
    double worst = 1;
    double worst_peak = 1;
    for (const auto& shape : shapes) {
        for (const bool batch : {false, true}) {
            const QString text = shape.element.isNull()
                                     ? QStringLiteral(R"({"id":1,"method":"x.y","params":[")") +
                                           QString(chars / 2, QChar(0xE9)) + QStringLiteral(R"("]})")
                                     : JsonShapes::message(shape.element, chars, batch);
            if (shape.element.isNull() && batch)
                continue;
            const QByteArray utf8 = text.toUtf8();
            qint64 walk_ns = 0;
            qint64 parse_ns = 0;
            qint64 heap = 0;
            qint64 peak = 0;
            RpcWire::MessageCost cost;
            for (int run = 0; run < runs; ++run) {
                QElapsedTimer clock;
                clock.start();
                cost = RpcWire::MessageCost::of(utf8);
                const qint64 walked = clock.nsecsElapsed();
                walk_ns = run == 0 ? walked : std::min(walk_ns, walked);
                const qint64 before = JsonShapes::heap_in_use();
                g_live = g_peak = 0;
                g_counting = true;
                clock.restart();
                auto* document = new QJsonDocument(QJsonDocument::fromJson(utf8));
                const qint64 parsed = clock.nsecsElapsed();
                g_counting = false;
                peak = g_peak;
                parse_ns = run == 0 ? parsed : std::min(parse_ns, parsed);
                heap = JsonShapes::heap_in_use() - before;
                delete document;
            }
            const double ratio = double(cost.document_bytes()) / double(heap);
            const double peak_ratio = double(cost.parse_bytes()) / double(peak);
            worst = std::abs(ratio - 1) > std::abs(worst - 1) ? ratio : worst;
            worst_peak = std::abs(peak_ratio - 1) > std::abs(worst_peak - 1) ? peak_ratio : worst_peak;
            std::printf("%-28s %-6s %8.2f %9.2f %9.2f %9.2f %9.2f %7.3f %7.3f %8.1f %8.1f\n", shape.name,
                        batch ? "batch" : "object", double(utf8.size()) / 1e6, double(heap) / 1048576.0,
                        double(cost.document_bytes()) / 1048576.0, double(peak) / 1048576.0,
                        double(cost.parse_bytes()) / 1048576.0, ratio, peak_ratio, double(walk_ns) / 1e6,
                        double(parse_ns) / 1e6);
        }
    }
    std::printf("estimate / heap furthest from 1: document %.3f, the parse's peak %.3f\n", worst, worst_peak);
    return 0;
}
