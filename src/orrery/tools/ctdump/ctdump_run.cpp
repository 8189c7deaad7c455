/*
 * Reads one dump file and writes the chosen outputs to a single text stream, over either the named
 * file or standard output. Headers and binary blocks come straight from the file object; the
 * checkpoints are then walked once, printed on the way if asked for, and gathered in a storage
 * from which JSON and text are made afterwards.
 */
#include "ctdump_run.h"

#include "ctdump_options.h"

#include "ct_checkpoint.h"
#include "ct_file.h"
#include "ct_storage.h"

#include <QFile>
#include <QJsonDocument>

#include <VLogger.h>

namespace CT {

void hexDump(const char* bytes, uint32_t length, QTextStream& out)
{
    static const char digits[] = "0123456789abcdef";
    QString line;
    for (uint32_t i = 0; i < length; ++i) {
        // Plain char may be signed; without the cast a byte such as 0xAF could turn negative and
        // index outside `digits`. As unsigned it gives 10 and 15, hence "0xaf".
        const auto byte = static_cast<unsigned char>(bytes[i]);
        line += QLatin1String("0x");
        line += QLatin1Char(digits[byte >> 4]);
        line += QLatin1Char(digits[byte & 0xF]);
        const bool last = i + 1 == length;
        if (!last)
            line += QLatin1String(", ");
        // With 18 bytes, lines are written at i = 15 and at i = 17, the second holding two bytes.
        if (last || (i + 1) % 16 == 0) {
            out << line << "\n";
            line.clear();
        }
    }
}

int run(const Options& options, FILE* err)
{
    // The dump is opened before the output, so a dump that cannot be read leaves an existing
    // output file untruncated.
    File file(options.dumpFile);
    if (!file.open()) {
        std::fprintf(err, "Failed to open %s : %s\n", qPrintable(options.dumpFile), qPrintable(file.errorString()));
        return 1;
    }
    QFile output;
    if (!options.outputFile.isEmpty()) {
        VLOG(VLogger::Info, "Using {} as the output", options.outputFile);
        output.setFileName(options.outputFile);
        if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(err, "Failed to open output file %s : %s\n", qPrintable(options.outputFile),
                         qPrintable(output.errorString()));
            return 1;
        }
    } else if (!output.open(stdout, QIODevice::WriteOnly)) {
        std::fprintf(err, "Failed to open output file %s : %s\n", "<stdout>", qPrintable(output.errorString()));
        return 1;
    }
    QTextStream out(&output);

    if (options.modes.contains(Options::Headers)) {
        VLOG(VLogger::Info, "Outputting Code Trace dump file headers");
        file.printHeader(out);
    }
    if (options.modes.contains(Options::Binary)) {
        VLOG(VLogger::Info, "Outputting Code Trace dump file binary data");
        out << "\nDATA[" << file.dataSize() << "]:\n";
        hexDump(file.data(), file.dataSize(), out);
        out << "\nADD DATA[" << file.addDataSize() << "]:\n";
        hexDump(file.addData(), file.addDataSize(), out);
    }
    Storage storage;
    File::Iterator it(file);
    bool first = true;
    // Runs whatever the modes are, because JSON and text need the filled storage. A checkpoint
    // that cannot be created is logged and skipped, without changing the exit status.
    while (it.next()) {
        const auto checkpoint = Checkpoint::create(it, &storage);
        if (!checkpoint) {
            VLOG(VLogger::Error, "Invalid checkpoint type {}", it.type());
            continue;
        }
        storage.add(checkpoint);
        if (options.modes.contains(Options::Dump)) {
            // The blank line goes between printed checkpoints, so none precedes the first.
            if (!first)
                out << "\n";
            first = false;
            checkpoint->print(out);
        }
    }
    if (options.modes.contains(Options::Json)) {
        VLOG(VLogger::Info, "Outputting Code Trace dump file as a JSON document");
        out << QString::fromUtf8(storage.toJsonDocument().toJson(QJsonDocument::Indented)) << "\n";
    }
    int status = 0;
    if (options.modes.contains(Options::Text)) {
        VLOG(VLogger::Info, "Outputting Code Trace dump files as TEXT");
        status = storage.printText(out) ? 0 : 1;
    }
    // The stream buffers its text, so it has to be flushed while the device is still open.
    out.flush();
    output.close();
    return status;
}

} // namespace CT
