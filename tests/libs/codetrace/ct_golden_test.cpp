// The fixture dumps, in both byte orders, against expected files written by hand: every checkpoint's
// print, the builder's log lines, the processed JSON and the text rendering. Addresses are masked:
// a record shows as #N (its index in DATA), an entry as @label, a null address as null, so every
// START line names the record that opened its span.

#include "ct_checkpoint.h"
#include "ct_file.h"
#include "ct_fixtures.h"
#include "ct_storage.h"
#include "log_capture.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include <ostream>

// Fixture names read as text in the test listing.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << s.toStdString();
}

namespace {

using CtTest::DumpWriter;

// Everything one run produces, as text ready to compare. The header is kept unmasked because its
// origins are the writer's constants and not addresses of this process.
struct Output {
    QString header;
    QString checkpoints;
    QString log;
    QByteArray json;
    QString tree;
};

QString readGolden(const QString& name)
{
    QFile f(QStringLiteral(CT_GOLDEN_DIR "/") + name);
    // A missing file yields a text that names it, so the comparison fails with a message that says
    // what to add.
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing golden file %1>").arg(name);
    return QString::fromUtf8(f.readAll());
}

// Parsing and printing again removes differences in spacing and key order, so the expected files
// can be laid out for reading. Text that does not parse becomes a message with the reason.
QByteArray normalJson(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        return "<bad JSON: " + error.errorString().toUtf8() + ">";
    return doc.toJson(QJsonDocument::Compact);
}

QString mask(const QString& text, const CT::File& file, const DumpWriter& writer)
{
    static const QRegularExpression hex(QStringLiteral("0x[0-9a-f]+"));
    QString out;
    // Marks the end of the text already copied; what lies between two matches is carried over
    // unchanged.
    qsizetype last = 0;
    for (auto it = hex.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        last = m.capturedEnd();
        // The printed addresses point into the buffers of the loaded file and differ from run to
        // run, so they are turned back into pointers and compared with the bounds of both parts.
        const auto at = reinterpret_cast<const char*>(quintptr(m.captured().mid(2).toULongLong(nullptr, 16)));
        QString name = m.captured();
        // An empty part has a null pointer, hence the check before each range. For a dump whose
        // second record starts at offset 12, data() + 12 becomes #1. A DATA address where no
        // record starts gives #-1, and an address in neither part stays as it was.
        if (at == nullptr)
            name = QStringLiteral("null");
        else if (file.data() && at >= file.data() && at < file.data() + file.dataSize())
            name = QStringLiteral("#%1").arg(writer.recordAt(uint64_t(at - file.data())));
        else if (file.addData() && at >= file.addData() && at < file.addData() + file.addDataSize())
            name = QLatin1Char('@') + writer.labelAt(uint64_t(at - file.addData()));
        out += name;
    }
    return out + text.mid(last);
}

// "LEVEL text" of a captured log line.
QString logText(const QString& line)
{
    // Drops the two leading fields, the bracketed number and the source position, which change
    // between runs or with edits to the source. A line of another shape is kept whole and so shows
    // up in the comparison.
    static const QRegularExpression parts(QStringLiteral("^\\S+ \\S+ (\\w+)\\s*\\[\\d+\\] [^:]+:\\d+: (.*)$"));
    const auto m = parts.match(line);
    return m.hasMatch() ? m.captured(1) + QLatin1Char(' ') + m.captured(2) : line;
}

Output run(const QString& name, bool bigEndian)
{
    Output o;
    // The writer is needed after saving too, because mask looks up its labels and record indexes.
    const DumpWriter writer = CtTest::makeFixture(name, bigEndian);
    QTemporaryDir dir;
    const QString path = dir.filePath(name + QStringLiteral(".dump"));
    EXPECT_TRUE(writer.save(path));
    CT::File file(path);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(file.open()) << file.errorString().toStdString();

    QTextStream header(&o.header);
    file.printHeader(header);
    header.flush();

    // The capture has to start before the first checkpoint is made, so that it gets the messages
    // of reading as well as those of building the tree.
    OrreryTest::LogCapture capture(VLogger::Warning);
    CT::Storage storage;
    CT::File::Iterator it(file);
    QString prints;
    QTextStream out(&prints);
    bool first = true;
    while (it.next()) {
        if (!first)
            out << "\n";
        first = false;
        // A type without a checkpoint class gives null; it is noted in the output and kept from
        // the storage.
        const auto checkpoint = CT::Checkpoint::create(it, &storage);
        if (!checkpoint) {
            out << "no checkpoint: type " << uint(it.type()) << "\n";
            continue;
        }
        checkpoint->print(out);
        // An invalid checkpoint is marked but still added, so the expected log also covers how the
        // storage treats it.
        if (!checkpoint->isValid())
            out << "-- not valid\n";
        storage.add(checkpoint);
    }
    out.flush();
    o.checkpoints = mask(prints, file, writer);
    // The log is copied before the second pass below, whose messages would otherwise appear twice.
    for (const QString& line : capture.lines())
        o.log += mask(logText(line), file, writer) + QLatin1Char('\n');

    o.json = storage.toJsonDocument().toJson(QJsonDocument::Compact);
    QTextStream tree(&o.tree);
    EXPECT_TRUE(storage.printText(tree));
    tree.flush();

    // Streamed, the JSON is the document's compact text byte for byte; so are both outputs of the
    // same tree kept as an outline of the file.
    auto streamed = [](const CT::Storage& s) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        EXPECT_TRUE(s.writeJson(buffer));
        return buffer.data();
    };
    EXPECT_EQ(streamed(storage), o.json);
    // Given the file, the storage keeps no nodes and reads the records again for output, so the
    // file has to stay open until the last comparison.
    CT::Storage outline(file);
    CT::File::Iterator again(file);
    while (again.next())
        outline.add(CT::Checkpoint::create(again, &outline));
    EXPECT_TRUE(outline.nodes().isEmpty());
    EXPECT_EQ(streamed(outline), o.json);
    EXPECT_EQ(outline.toJsonDocument().toJson(QJsonDocument::Compact), o.json);
    QString outlineTree;
    QTextStream outlineOut(&outlineTree);
    outline.printText(outlineOut);
    outlineOut.flush();
    EXPECT_EQ(outlineTree, o.tree);
    return o;
}

// The parameters are the fixture name and whether it is written big-endian.
class Golden : public ::testing::TestWithParam<std::tuple<QString, bool>> {};

TEST_P(Golden, MatchesExpectedFiles)
{
    // The expected files are chosen by name alone, so both byte orders have to give the same
    // output.
    const auto [name, bigEndian] = GetParam();
    const Output o = run(name, bigEndian);
    EXPECT_EQ(o.checkpoints.toStdString(), readGolden(name + QStringLiteral(".checkpoints.txt")).toStdString());
    EXPECT_EQ(o.log.toStdString(), readGolden(name + QStringLiteral(".log.txt")).toStdString());
    EXPECT_EQ(normalJson(o.json).toStdString(),
              normalJson(readGolden(name + QStringLiteral(".json")).toUtf8()).toStdString());
    EXPECT_EQ(o.tree.toStdString(), readGolden(name + QStringLiteral(".tree.txt")).toStdString());
}

// Test names may hold only letters, digits and underscores, and must be unique; the suffix
// separates the two runs of a fixture, as in cut_big_endian.
std::string caseName(const ::testing::TestParamInfo<Golden::ParamType>& param)
{
    return std::get<0>(param.param).toStdString() + (std::get<1>(param.param) ? "_big_endian" : "_little_endian");
}

// Six fixtures in two byte orders make twelve cases, and a new entry in the fixture map joins them
// by itself.
INSTANTIATE_TEST_SUITE_P(Fixtures, Golden,
                         ::testing::Combine(::testing::ValuesIn(CtTest::fixtureNames()), ::testing::Bool()), caseName);

// The header reads the same in both byte orders but for the flags.
TEST(GoldenHeader, BothByteOrders)
{
    // One fixture is enough here, since the header's printed fields do not depend on which records
    // were written except for the two sizes.
    EXPECT_EQ(run(QStringLiteral("out_of_order"), false).header.toStdString(),
              readGolden(QStringLiteral("out_of_order.header.le.txt")).toStdString());
    EXPECT_EQ(run(QStringLiteral("out_of_order"), true).header.toStdString(),
              readGolden(QStringLiteral("out_of_order.header.be.txt")).toStdString());
}

} // namespace
