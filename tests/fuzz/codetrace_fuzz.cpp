// Random bytes as a code-trace dump, through everything a dump reaches: open, every checkpoint's
// print (with and without the builder), the call-tree builder, the processed JSON and the text
// rendering. Unless bit 7 of the flags byte is set, the magic, version and sizes are made to fit so
// that most inputs get past open; with it set the header stays as it came.

#include "ct_checkpoint.h"
#include "ct_file.h"
#include "ct_storage.h"

#include <VLogger.h>

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QJsonDocument>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Formats every line the library logs, and drops it.
class NullSink : public VLogger::Sink
{
public:
    NullSink() : VLogger::Sink("fuzz-null") {}
    void write(int, std::string_view) override {}
    void flush() override {}
};

std::string dumpPath;

uint32_t bigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putBigEndian32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VLogger::addSink(std::make_unique<NullSink>(), VLogger::Trace);
    dumpPath = (QDir::tempPath() + QStringLiteral("/codetrace_fuzz_%1.dump").arg(getpid())).toStdString();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    if (size >= 36 && (data[3] & 0x80) == 0) {
        auto* h = reinterpret_cast<uint8_t*>(bytes.data());
        h[0] = 'C';
        h[1] = 'T';
        h[2] = 1;
        const uint32_t body = uint32_t(size - 36);
        const uint32_t dataSize = bigEndian32(h + 12) % (body + 1);
        putBigEndian32(h + 12, dataSize);
        putBigEndian32(h + 16, body - dataSize);
    }
    FILE* f = std::fopen(dumpPath.c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
    std::fclose(f);

    CT::File file(QString::fromStdString(dumpPath));
    QString text;
    QTextStream out(&text);
    const bool opened = file.open();
    file.printHeader(out);
    if (!opened)
        return 0;

    CT::Storage storage;
    CT::File::Iterator it(file);
    while (it.next()) {
        if (const auto alone = CT::Checkpoint::create(it, nullptr))
            alone->print(out);
        const auto checkpoint = CT::Checkpoint::create(it, &storage);
        if (!checkpoint)
            continue;
        checkpoint->print(out);
        storage.add(checkpoint);
    }
    const QByteArray json = storage.toJsonDocument().toJson(QJsonDocument::Compact);
    storage.printText(out);
    out << json;
    out.flush();

    // The streamed JSON of the tree, and of the same tree kept as an outline, is the document's.
    CT::Storage outline(file);
    CT::File::Iterator again(file);
    while (again.next())
        outline.add(CT::Checkpoint::create(again, &outline));
    for (const CT::Storage* s : {&storage, &outline}) {
        QBuffer streamed;
        streamed.open(QIODevice::WriteOnly);
        if (!s->writeJson(streamed) || streamed.data() != json)
            std::abort();
    }
    return 0;
}
