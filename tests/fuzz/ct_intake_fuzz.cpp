// Arbitrary sequences of request starts, dump headers, DATA and ADD DATA chunks and request ends
// into the code-tracing intake queue, with its catalogue (SQLite) and processing thread running.
// After each input every request is ended and the threads settle; then no dump may stay open, every
// file in the trace folder must belong to a catalogued trace, and no descriptor may have leaked.

#include "ct_intake_input.h"
#include "fuzz_input.h"

#include "../orrery/ext/ox_ct/ox_ct_neighbours.h"

#include <ox_ct_args.h>
#include <ox_ct_db.h>
#include <ox_ct_db_schema.h>
#include <ox_ct_processor.h>
#include <ox_ct_queue.h>

#include <vdb.h>
#include <vconfigfile.h>

#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"
#include "data/php_rinit.h"

#include <VLogger.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace orrery::data;

class NullSink : public VLogger::Sink
{
public:
    NullSink() : VLogger::Sink("fuzz-null") {}
    void write(int, std::string_view) override {}
    void flush() override {}
};

// A dump of a small request: its bytes with request id 0 (the header record carries the id).
QByteArray fixture()
{
    // "CT", version 1, flags 0, id 0, API, DATA 24 bytes, ADD DATA 8 bytes, two addresses; then
    // one STARTUP-like record word with a payload and some ADD DATA.
    QByteArray d("CT\x01\x00", 4);
    auto put = [&d](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            d.append(char((v >> (8 * i)) & 0xFF));
    };
    put(0, 4);
    put(20230831, 4);
    put(24, 4);
    put(8, 4);
    put(0x7f0000001000ULL, 8);
    put(0x7f0000002000ULL, 8);
    d.append(QByteArray::fromHex("0014000000000000000000000000000000000000"));
    d.append(QByteArray::fromHex("01000000"));
    d.append(QByteArray("addition", 8));
    return d;
}

struct Harness {
    cttest::SqliteCatalogue catalogue;
    QTemporaryDir& tmp = catalogue.tmp;
    CT::Args& args = catalogue.args;
    VDb::Handler*& handler = catalogue.handler;
    cttest::Neighbours around;
    TestPlugins::PhpFeed& php = around.php;
    TestPlugins::CodeTraceFeed& feed = around.feed;
    conftest::UserManager& users = around.users;
    std::unique_ptr<CT::Queue>& queue = around.queue;
    QByteArray dump = fixture();
    int descriptors = 0;

    // Without retention, which would delete what the checks look for.
    bool start() { return catalogue.open("ctfuzz") && around.start(args, handler); }

    // Until the catalogue and the processing thread have nothing left and their answers are in.
    void settle()
    {
        for (int quiet = 0, round = 0; quiet < 3 && round < 2000; ++round) {
            QCoreApplication::processEvents();
            const bool idle = queue->processor()->backlog() == 0 && queue->db()->backlog() == 0 &&
                              queue->cataloguingCount() == 0;
            quiet = idle ? quiet + 1 : 0;
            if (!idle)
                QThread::msleep(1);
        }
    }

    // Descriptors on the plug-in's files (dumps, JSON files, the database and its journals); the
    // fuzzer's own pipes to its symbolizer come and go.
    int openDescriptors() const
    {
        int n = 0;
        for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries))
            n += fd.symLinkTarget().startsWith(tmp.path()) ? 1 : 0;
        return n;
    }

    QByteArray part(bool data) const
    {
        return data ? dump.mid(36, 24) : dump.mid(60);
    }

    template <class Record> Record chunk(int64_t id, const QByteArray& bytes, bool more) const
    {
        auto* d = new typename Record::payload_type;
        zmq_msg_close(&d->message);
        zmq_msg_init_size(&d->message, size_t(bytes.size()));
        if (!bytes.isEmpty())
            std::memcpy(zmq_msg_data(&d->message), bytes.constData(), size_t(bytes.size()));
        d->request_id = php::RequestId(id);
        d->payload_data = bytes.isEmpty() ? nullptr : static_cast<const char*>(zmq_msg_data(&d->message));
        d->payload_size = size_t(bytes.size());
        d->more = more;
        return Record(d);
    }

    void run(fuzzinput::Reader& in)
    {
        while (!in.empty()) {
            const uint8_t op = in.byte() % 6;
            const int64_t id = ctintake::k_ids[in.byte() % ctintake::k_id_count];
            switch (op) {
            case ctintake::Start: {
                auto* d = new php::detail::RInit;
                d->request_id = php::RequestId(id);
                d->time = VTime::Timestamp(1700000000, int32_t(id & 0xFFFF));
                d->method = QStringLiteral("GET");
                d->target = QStringLiteral("/fuzz/%1").arg(id);
                d->node_name = QStringLiteral("fuzz");
                emit php.rinit_data(php::RInit(d));
                break;
            }
            case ctintake::Header: {
                auto* h = new codetrace::detail::Header;
                h->request_id = php::RequestId(id);
                const uint8_t mode = in.byte();
                const QByteArray image = (mode & 1) ? QByteArray(in.frame().data(), qsizetype(in.frame().size())) : dump;
                std::memcpy(h->header.data(), image.constData(), std::min<size_t>(36, size_t(image.size())));
                h->dump_reason = mode % 4;
                emit feed.header(codetrace::Header(h));
                break;
            }
            case ctintake::Data:
            case ctintake::AddData: {
                const uint8_t mode = in.byte();
                QByteArray bytes;
                bool more = false;
                if (mode < 128) {
                    const QByteArray whole = part(op == ctintake::Data);
                    const int half = int(whole.size() / 2);
                    bytes = mode % 3 == 0 ? whole : mode % 3 == 1 ? whole.left(half) : whole.mid(half);
                    more = mode % 3 == 1;
                } else {
                    const std::string_view f = in.frame();
                    bytes = QByteArray(f.data(), qsizetype(f.size()));
                    more = (mode & 1) != 0;
                }
                if (op == ctintake::Data)
                    emit feed.data(chunk<codetrace::Data>(id, bytes, more));
                else
                    emit feed.add_data(chunk<codetrace::AddData>(id, bytes, more));
                break;
            }
            case ctintake::End:
                emit php.rshutdown(php::RequestId(id));
                break;
            default:
                settle();
                break;
            }
        }
    }

    // Every file of the trace folder belongs to a catalogued trace.
    void check()
    {
        for (const int64_t id : ctintake::k_ids)
            emit php.rshutdown(php::RequestId(id));
        settle();
        if (queue->openDumpCount() != 0 || queue->requestCount() != 0)
            std::abort();
        VDb::Connection c = handler->connection(QString());
        for (const QString& name : QDir(args.path).entryList(QDir::Files)) {
            const QString stem = name.section(QLatin1Char('.'), 0, 0);
            VDb::Query q(c);
            q.prepare_named_query("has-trace").bind(QStringLiteral(":request_id"), stem.toLongLong()).exec();
            if (!q.next()) {
                std::fprintf(stderr, "uncatalogued file %s\n", qPrintable(name));
                std::abort();
            }
        }
        // The next input starts from an empty catalogue.
        VDb::Query(c).exec(QStringLiteral("DELETE FROM {prefix}_traces"), handler->vars());
        for (const QString& name : QDir(args.path).entryList(QDir::Files))
            QFile::remove(QDir(args.path).filePath(name));
        const int now = openDescriptors();
        if (descriptors == 0)
            descriptors = now;
        else if (now != descriptors) {
            std::fprintf(stderr, "descriptors: %d, then %d\n", descriptors, now);
            for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries))
                std::fprintf(stderr, "  %s -> %s\n", qPrintable(fd.fileName()), qPrintable(fd.symLinkTarget()));
            std::abort();
        }
    }
};

Harness* harness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    VLogger::setMaxVerbosity(-1);
    VLogger::addSink(std::make_unique<NullSink>(), VLogger::Trace);
    harness = new Harness;
    if (!harness->start()) {
        std::fprintf(stderr, "cannot start the intake queue\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzinput::Reader in(data, size);
    harness->run(in);
    harness->check();
    return 0;
}
