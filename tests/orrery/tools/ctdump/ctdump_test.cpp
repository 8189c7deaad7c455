// ctdump as its users run it: the outputs of each mode against goldens (the code-trace tests'
// fixture and a dump written by the code-tracing plug-in), their fixed order, the hexadecimal
// format, the output file and the command-line errors with their texts and statuses.

#include "ctdump_options.h"
#include "ctdump_run.h"

#include <ox_ct_args.h>
#include <ox_ct_dump.h>

#include "ct_checkpoint.h"
#include "ct_fixtures.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using CtTest::DumpWriter;

// The status stays -1 when the tool fails to start or runs out of time, so a comparison with 0 or
// 1 then fails instead of passing on two empty texts.
struct Result {
    int status = -1;
    QString out;
    QString err;
};

// The path is built from ORRERY_BUILD_DIR, which has to be set for the test run: unset, it leaves
// "/bin/ctdump". CommandLineErrorsAndInformation derives the program name in the usage text from
// this path too.
QString tool()
{
    return qEnvironmentVariable("ORRERY_BUILD_DIR") + QStringLiteral("/bin/ctdump");
}

// Runs the program to its end and collects both streams separately, so a test can require that one
// of them is empty. On a timeout or a failed start the default Result is returned, and the
// destructor of QProcess ends a process that is still running.
Result ctdump(const QStringList& args, const QString& program = tool())
{
    QProcess p;
    p.start(program, args);
    Result r;
    if (!p.waitForFinished(30000))
        return r;
    r.status = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString readFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened yields a marker with its path rather than an empty text. A
    // missing golden therefore cannot equal an empty output, and the failure message shows which
    // file was absent.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing %1>").arg(path);
}

QString golden(const QString& name)
{
    // CT_GOLDEN_DIR must be defined as a string literal by the build, since it is joined with "/"
    // at compile time.
    return readFile(QStringLiteral(CT_GOLDEN_DIR "/") + name);
}

// The usage text word for word, for the program name.
QString usage(const QString& program)
{
    return QStringLiteral(
               "USAGE: %1 [args] <filename>\n\nProcesses the Code Trace file and outputs the content of it in the defined "
               "format.\n\nWhere [args] can be the following:\n"
               "  -B, --binary             Outputs the Code Trace binary data as hex.\n"
               "  -D, --dump               Dumps all the checkpoints in the Code Trace file.\n"
               "  -H, --headers            Dumps all the Code Trace file headers.\n"
               "  -h, --help               Print this help message and exit.\n"
               "  -J, --json               Outputs the Code Trace as a JSON document.\n"
               "  -o, --output <filename>  The output is stored to the file <filename>.\n"
               "  -S, --sqlite             Outputs the Code Trace as a SQLITE database.\n"
               "  -T, --text               Outputs the Code Trace using a human-readable text format.\n"
               "  -V, --version            Prints version information and exits.\n"
               "  -v                       Makes the Code Trace tool more verbose.\n"
               "                           Can be used multiple times to make it even more verbose.\n\n")
        .arg(program);
}

// The hexadecimal form of a block, as ctdump writes it.
QString hex(const QByteArray& block)
{
    QString s;
    for (int i = 0; i < block.size(); ++i) {
        // The cast to uchar comes first because char may be signed: the byte 0xff would otherwise
        // widen to 0xffffffff and print as eight digits.
        s += QStringLiteral("0x%1").arg(uint(uchar(block[i])), 2, 16, QLatin1Char('0'));
        // The separator follows each byte but the last of the block, so a full line that is not
        // the last ends in ", " before its newline.
        if (i + 1 < block.size())
            s += QStringLiteral(", ");
        // Both conditions hold at once when the block ends on a full line, which still gives one
        // newline: 16 bytes make one line, 17 make two, and an empty block makes no text at all.
        if ((i + 1) % 16 == 0 || i + 1 == block.size())
            s += QLatin1Char('\n');
    }
    return s;
}

// Checkpoint addresses of the tool's process as the golden files name them: records by index,
// entries by label. DATA starts at the first record's address and ADD DATA right after it.
QString mask(const QString& text, const DumpWriter& writer, uint32_t dataSize)
{
    static const QRegularExpression first(QStringLiteral("\\[0x([0-9a-f]+)\\]"));
    // The first bracketed address in the text serves as the base for all others, so the text has
    // to begin with the first record. Without a match the base would be 0.
    const quintptr data = first.match(text).captured(1).toULongLong(nullptr, 16);
    static const QRegularExpression address(QStringLiteral("0x[0-9a-f]+"));
    QString out;
    qsizetype last = 0;
    for (auto it = address.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        last = m.capturedEnd();
        const quintptr at = m.captured().mid(2).toULongLong(nullptr, 16);
        // Example with data 0x1000 and dataSize 0x200: 0x1040 becomes "#" and the record at offset
        // 0x40, 0x1200 becomes "@" and the label at offset 0, and 0x0 becomes "null". A smaller
        // number such as 0x01 is kept as printed. The zero test must come first, or a null would
        // fall through to that last case.
        if (at == 0)
            out += QStringLiteral("null");
        else if (at >= data && at < data + dataSize)
            out += QStringLiteral("#%1").arg(writer.recordAt(at - data));
        else if (at >= data + dataSize)
            out += QLatin1Char('@') + writer.labelAt(at - data - dataSize);
        else
            out += m.captured();
    }
    // The loop copies only the text in front of each address, so what follows the last one is
    // added here.
    return out + text.mid(last);
}

// A chunk of a node's upload holding its bytes in its own message.
template <class Record> Record chunk(qint64 id, const QByteArray& bytes)
{
    auto* d = new typename Record::payload_type;
    // The message is closed before zmq_msg_init_size sets it up again with a buffer of the wanted
    // size, because initialising a message that is in use would lose what it holds.
    zmq_msg_close(&d->message);
    zmq_msg_init_size(&d->message, size_t(bytes.size()));
    std::memcpy(zmq_msg_data(&d->message), bytes.constData(), size_t(bytes.size()));
    d->request_id = orrery::data::php::RequestId(id);
    // The payload points into the message's own buffer and not into bytes. The callers pass
    // temporaries made by mid(), which are gone once the statement ends, while the buffer lives as
    // long as the message.
    d->payload_data = static_cast<const char*>(zmq_msg_data(&d->message));
    d->payload_size = size_t(bytes.size());
    return Record(d);
}

class CtDump : public ::testing::Test
{
protected:
    QTemporaryDir tmp;

    // Returns the full path to hand to the tool. The QFile is closed when this method returns,
    // which flushes it, so the tool finds the complete contents.
    QString save(const QString& name, const QByteArray& bytes)
    {
        QFile f(tmp.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }
};

TEST(CtDumpHex, NewlineAfterEverySixteenthAndTheLastByte)
{
    // The sizes sit around the line length of 16: nothing, one byte, exactly one line, one byte
    // more, and two full lines.
    for (const int n : {0, 1, 16, 17, 32}) {
        QByteArray bytes;
        // The values step by 0x11 from 0x00 to 0xff within the first 16 bytes, and 16 * 17 = 272
        // wraps to 0x10. Bytes above 0x7f are thus covered, where a signed char would show.
        for (int i = 0; i < n; ++i)
            bytes.append(char(i * 17));
        QString text;
        QTextStream out(&text);
        CT::hexDump(bytes.constData(), uint32_t(bytes.size()), out);
        out.flush();
        EXPECT_EQ(text, hex(bytes)) << n;
    }
    QString text;
    QTextStream out(&text);
    // The length is passed explicitly, so the leading zero byte does not end the block. The
    // expected text is written out here and below, which checks hexDump without relying on hex().
    CT::hexDump("\x00\xff\x10", 3, out);
    out.flush();
    EXPECT_EQ(text, "0x00, 0xff, 0x10\n");
    QString seventeen;
    QTextStream out17(&seventeen);
    CT::hexDump(QByteArray(17, '\x0a').constData(), 17, out17);
    out17.flush();
    EXPECT_EQ(seventeen, QString("0x0a, ").repeated(16) + "\n0x0a\n");
    EXPECT_EQ(hex(QByteArray()), QString());
}

TEST_F(CtDump, EveryModeInItsFixedOrder)
{
    const DumpWriter writer = CtTest::makeFixture(QStringLiteral("request"), false);
    const QByteArray bytes = writer.dump();
    const QString file = save("request.dump", bytes);
    // The size is stored big-endian at offset 12. toHex() keeps the byte order, so the bytes 00 00
    // 01 f0 read as "000001f0", which is 496.
    const uint32_t dataSize = uint32_t(bytes.mid(12, 4).toHex().toUInt(nullptr, 16));

    // -J and -D before -H and -B: the output keeps headers, binary, checkpoints, JSON, text.
    const Result r = ctdump({"-J", "-D", "-T", "-B", "-H", file});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    // The file is a 36-byte header, then DATA, then ADD DATA, so the second size is what remains:
    // a file of 1000 bytes with 600 bytes of DATA has 1000 - 36 - 600 = 364 bytes of ADD DATA.
    const QString headers = QStringLiteral("VERSION: 1\nFLAGS: 0x00\nREQUEST ID: 4711\nPHP API VERSION: 20230831\n"
                                           "DATA SIZE: %1\nADD DATA SIZE: %2\nORIG DATA: 139887353274368\n"
                                           "ORIG ADD DATA: 139887621718016\n")
                                .arg(dataSize)
                                .arg(bytes.size() - 36 - dataSize);
    const QString binary = QStringLiteral("\nDATA[%1]:\n%2\nADD DATA[%3]:\n%4")
                               .arg(dataSize)
                               .arg(hex(bytes.mid(36, int(dataSize))))
                               .arg(bytes.size() - 36 - dataSize)
                               .arg(hex(bytes.mid(36 + int(dataSize))));
    ASSERT_TRUE(r.out.startsWith(headers + binary)) << r.out.left(2000).toStdString();
    QString rest = r.out.mid(headers.size() + binary.size());

    const QString checkpoints = golden("request.checkpoints.txt");
    // The JSON starts at the first line that holds only "{". The newline found in front of it ends
    // the last checkpoint line, so json + 1 leaves it with the checkpoints.
    const qsizetype json = rest.indexOf(QStringLiteral("\n{\n"));
    ASSERT_GT(json, 0);
    EXPECT_EQ(mask(rest.left(json + 1), writer, dataSize), checkpoints);
    rest = rest.mid(json + 1);
    // Only the outermost brace stands at the start of a line with a blank line after it. From the
    // match, end + 3 keeps the brace and its newline for the parser, and end + 4 skips the blank
    // line to where the text tree begins.
    const qsizetype end = rest.indexOf(QStringLiteral("\n}\n\n"));
    ASSERT_GT(end, 0);
    // Parsed documents are compared, so indentation and the order of keys do not matter.
    EXPECT_EQ(QJsonDocument::fromJson(rest.left(end + 3).toUtf8()), QJsonDocument::fromJson(golden("request.json").toUtf8()));
    EXPECT_EQ(rest.mid(end + 4), golden("request.tree.txt"));

    // One mode at a time; text without any; -S alone prints nothing.
    EXPECT_EQ(ctdump({"-H", file}).out.toStdString(), headers.toStdString());
    EXPECT_EQ(ctdump({file}).out.toStdString(), golden("request.tree.txt").toStdString());
    EXPECT_EQ(ctdump({"--text", file}).out.toStdString(), golden("request.tree.txt").toStdString());
    const Result sqlite = ctdump({"-S", file});
    EXPECT_EQ(sqlite.status, 0);
    EXPECT_TRUE(sqlite.out.isEmpty());
}

TEST_F(CtDump, EmptyAddDataAndADumpOfThePlugin)
{
    // No ADD DATA at all: its header line and nothing after it.
    DumpWriter bare(false);
    bare.add(bare.record(CT::Checkpoint::STARTUP).ref(0).ref(0).ref(0).ref(0));
    const QByteArray bytes = bare.dump();
    const Result r = ctdump({"-B", save("bare.dump", bytes)});
    EXPECT_EQ(r.out, QStringLiteral("\nDATA[%1]:\n%2\nADD DATA[0]:\n").arg(bytes.size() - 36).arg(hex(bytes.mid(36))));

    // A dump as the code-tracing plug-in writes it from a node's chunks.
    CT::Args args;
    args.path = tmp.path();
    // The id 42 is used for the upload, the Dump and the header and chunks below, so they all
    // belong to one request.
    const QByteArray upload = CtTest::makeFixture(QStringLiteral("request"), true).dump(0, 42);
    CT::Dump dump(args, 42);
    auto* h = new orrery::data::codetrace::detail::Header;
    h->request_id = orrery::data::php::RequestId(42);
    std::memcpy(h->header.data(), upload.constData(), 36);
    // The parts go in file order, header, DATA, ADD DATA, and are cut from the upload at the same
    // offsets as in the file. The tool reads the result only after commit().
    ASSERT_TRUE(dump.writeHeader(orrery::data::codetrace::Header(h)));
    const uint32_t dataSize = uint32_t(upload.mid(12, 4).toHex().toUInt(nullptr, 16));
    ASSERT_TRUE(dump.writeData(chunk<orrery::data::codetrace::Data>(42, upload.mid(36, int(dataSize)))));
    ASSERT_TRUE(dump.writeAddData(chunk<orrery::data::codetrace::AddData>(42, upload.mid(36 + int(dataSize)))));
    ASSERT_TRUE(dump.commit());
    const Result text = ctdump({dump.partPath()});
    EXPECT_EQ(text.status, 0) << text.err.toStdString();
    // The golden is the one used for the fixture made with false, so both forms of the dump must
    // print the same tree although their flags differ, 0x00 there and 0x02 here.
    EXPECT_EQ(text.out, golden("request.tree.txt"));
    EXPECT_TRUE(ctdump({"-H", dump.partPath()}).out.startsWith("VERSION: 1\nFLAGS: 0x02\nREQUEST ID: 42\n"));
}

TEST_F(CtDump, OutputFiles)
{
    const QString file = save("request.dump", CtTest::makeFixture(QStringLiteral("request"), false).dump());
    // Two -o: only the second file is written.
    const Result r = ctdump({"-o", tmp.filePath("first.txt"), "--output", tmp.filePath("second.txt"), file});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_FALSE(QFile::exists(tmp.filePath("first.txt")));
    EXPECT_EQ(readFile(tmp.filePath("second.txt")), golden("request.tree.txt"));
    // Twice -v shows info lines on the console.
    const Result verbose = ctdump({"-v", "-v", "-o", tmp.filePath("third.txt"), file});
    EXPECT_TRUE(verbose.out.contains(QStringLiteral("Using %1 as the output").arg(tmp.filePath("third.txt"))));

    const Result unwritable = ctdump({"-o", tmp.filePath("no/such/folder/x.txt"), file});
    EXPECT_EQ(unwritable.status, 1);
    // Only the start of the message is compared, because the reason after the colon comes from the
    // system.
    EXPECT_TRUE(unwritable.err.startsWith(QStringLiteral("Failed to open output file %1 : ").arg(tmp.filePath("no/such/folder/x.txt"))));
    const Result missing = ctdump({tmp.filePath("missing.dump")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.startsWith(QStringLiteral("Failed to open %1 : ").arg(tmp.filePath("missing.dump"))));
    EXPECT_TRUE(missing.out.isEmpty());
}

TEST_F(CtDump, CommandLineErrorsAndInformation)
{
    const QString file = save("request.dump", CtTest::makeFixture(QStringLiteral("request"), false).dump());
    struct Case {
        QStringList args;
        int status;
        QString out;
        QString err;
    };
    // Run by its absolute path, the name loses only the leading "/".
    const QString u = usage(QString::fromLocal8Bit(CT::Options::programName(tool().toLocal8Bit().constData())));
    // Arguments take effect from left to right and the first decisive one ends the run: "-h -x"
    // prints the usage with status 0, while "-x -h" fails on -x. Requested information goes to the
    // standard output, and the usage after an error goes to the error stream.
    const Case cases[] = {
        {{}, 1, "", "Missing Code Trace file name.\n\n" + u},
        {{file, file}, 1, "", "Multiple Code Trace files are not supported.\n\n" + u},
        {{"-x", file}, 1, "", "Unknown command line option -x.\n\n" + u},
        {{"--bogus", file}, 1, "", "Unknown command line option --bogus.\n\n" + u},
        {{file, "-o"}, 1, "", "Command line option -o requires an argument.\n\n" + u},
        {{"-h", "-x"}, 0, u, ""},
        {{"--help"}, 0, u, ""},
        {{"-x", "-h"}, 1, "", "Unknown command line option -x.\n\n" + u},
        {{"-V", "-x"}, 0, "Orrery Code Trace tool version " ORRERY_RELEASE "\n"
                          "Prints a code-trace dump file as text, checkpoints, JSON or hexadecimal.\n", ""},
    };
    for (const Case& c : cases) {
        const Result r = ctdump(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out.toStdString(), c.out.toStdString()) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err.toStdString(), c.err.toStdString()) << c.args.join(' ').toStdString();
    }
    // Started as ./ctdump, the tool names itself without the "./".
    const QString dir = QFileInfo(tool()).absolutePath();
    QProcess p;
    // The directory applies to processes started afterwards, so it is set before start() for
    // "./ctdump" to be found there.
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("./ctdump"), {QStringLiteral("-h")});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).toStdString(), usage("ctdump").toStdString());
    // Leading dots and slashes are dropped, but directories after them stay, as the second call
    // shows.
    EXPECT_EQ(CT::Options::programName("./../ctdump"), std::string("ctdump"));
    EXPECT_EQ(CT::Options::programName("/usr/bin/ctdump"), std::string("usr/bin/ctdump"));
}

} // namespace
