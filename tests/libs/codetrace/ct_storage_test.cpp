// Nodes and the call-tree builder beyond the fixtures: time arithmetic, kinds, optional members,
// and the refusals that only a hand-made checkpoint can reach.

#include "ct_checkpoint.h"
#include "ct_cursor.h"
#include "ct_dump_file.h"
#include "ct_node.h"
#include "ct_storage.h"
#include "log_capture.h"

#include <QBuffer>
#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

namespace {

using namespace CT::Checkpoint;
using CtTest::DumpFile;
using CtTest::DumpWriter;
using CtTest::V;

// A checkpoint of whatever type its record has, but of no type's class.
class Bare : public Base
{
public:
    Bare(const CT::File::Iterator& it, CT::Cursor pos = {}) : Base(it, pos, nullptr) {}
};

// Builds the tree of a dump and keeps its outputs.
struct Built {
    explicit Built(const DumpWriter& w) : dump(w)
    {
        CT::File::Iterator it(dump.file());
        while (it.next())
            storage.add(create(it, &storage));
    }
    std::string json() const { return storage.toJsonDocument().toJson(QJsonDocument::Compact).toStdString(); }
    std::string text() const
    {
        QString s;
        QTextStream out(&s);
        storage.printText(out);
        out.flush();
        return s.toStdString();
    }
    DumpFile dump;
    CT::Storage storage;
};

TEST(CtNode, KindNames)
{
    EXPECT_STREQ(CT::Node::kindName(0), "STARTUP");
    EXPECT_STREQ(CT::Node::kindName(1), "FUNCTION_CALL");
    EXPECT_STREQ(CT::Node::kindName(2), "FUNCTION_CALL");
    EXPECT_STREQ(CT::Node::kindName(10), "CRASH");
    EXPECT_STREQ(CT::Node::kindName(11), "USER_EVENT");
    EXPECT_STREQ(CT::Node::kindName(12), "INVALID");
    EXPECT_STREQ(CT::Node::kindName(-1), "INVALID");
}

TEST(CtNode, TimeArithmetic)
{
    EXPECT_EQ(Base::timestampText(12, 999999499), "12.999999");
    EXPECT_EQ(Base::timestampText(12, 999999500), "13.000000");
    EXPECT_EQ(Base::timestampText(12, 5000), "12.000005");
    EXPECT_EQ(Base::timestampText(0, 499), "0.000000");
    EXPECT_EQ(Base::timestampText(INT64_MAX, 999999999), "-9223372036854775808.000000") << "wraps, never traps";

    using CT::Node::timeDifference;
    EXPECT_DOUBLE_EQ(timeDifference(5, 100, 3, 900), 1999.9992);
    EXPECT_DOUBLE_EQ(timeDifference(3, 900, 5, 100), -1999.9992);
    EXPECT_DOUBLE_EQ(timeDifference(3, 900, 3, 900), 0.0);
    EXPECT_DOUBLE_EQ(timeDifference(3, 100, 3, 900), -0.0008);
    EXPECT_TRUE(std::isfinite(timeDifference(INT64_MIN, INT32_MIN, INT64_MAX, INT32_MAX)));
}

TEST(CtNode, MembersFollowWhatTheStartCheckpointCarries)
{
    DumpWriter w(false);
    const uint64_t fn = w.function("f", 2, w.string("f"), 0, 0);
    w.add(w.record(STARTUP).time(10, 0).ref(0).ref(0).ref(0).ref(0));
    // No time stamp at the start: no "ts", "ms" or "ms_delta", though the end has one.
    const uint64_t call = w.add(w.record(FUNCTION_CALL).memory(10).ref(fn).u32(0));
    w.add(w.record(FUNCTION_RETURN).time(11, 0).memory(4).ref(call).value(V::undef()));
    w.add(w.record(SAPI_HEADER).time(10, 0).u8(7));
    const Built b(w);
    EXPECT_EQ(b.json(), R"({"cl":[],"cp":[{"id":0,"incomplete":true,"name":"STARTUP","ts":"10.000000"},)"
                        R"({"arg_count":0,"function":0,"id":1,"mem":10,"mem_delta":-6,"name":"FUNCTION_CALL","parent_id":0},)"
                        R"({"id":2,"name":"SAPI_HEADER","parent_id":0,"ts":"10.000000"}],"fn":[{"id":0,"name":"f"}]})");
    // An undefined return value shows no "Returned", and an unknown header operation an empty text.
    EXPECT_EQ(b.text(), "? REQUEST STARTUP: REQUEST: , URL: \n  f()\n  \n");
    EXPECT_EQ(b.json(), b.json()) << "taking the outputs changes nothing";
}

TEST(CtStorage, RefusesWhatOnlyHandMadeCheckpointsCarry)
{
    DumpWriter w(false);
    w.add(w.record(STARTUP).ref(0).ref(0).ref(0).ref(0));
    w.add(w.record(CRASH));
    w.add(w.record(FUNCTION_RETURN).ref(0));
    DumpFile d(w);
    CT::Storage storage;
    OrreryTest::LogCapture capture(VLogger::Warning);
    EXPECT_FALSE(storage.add(nullptr));
    EXPECT_TRUE(storage.add(create(d.record(0), &storage)));

    const auto crash = std::make_shared<Bare>(d.record(1));
    ASSERT_TRUE(crash->isValid());
    EXPECT_FALSE(storage.add(crash));
    const auto bareReturn = std::make_shared<Bare>(d.record(2));
    EXPECT_FALSE(storage.add(bareReturn));
    // A checkpoint that is not valid is dropped without a word.
    const auto invalid = create(d.record(2), &storage);
    ASSERT_FALSE(invalid->isValid());
    EXPECT_FALSE(storage.add(invalid));

    const QStringList lines = capture.lines();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith("Unknown checkpoint type 16"));
    EXPECT_TRUE(lines[1].endsWith("Invalid FUNCTION_RETURN checkpoint"));
    EXPECT_EQ(storage.nodes().size(), 1);
    EXPECT_EQ(storage.stackDepth(), 1);
}

TEST(CtStorage, AddReturnsTheNodeOpenedClosedOrAdded)
{
    DumpWriter w(true);
    const uint64_t fn = w.function("f", 1, w.string("f"), 0, 0);
    w.add(w.record(STARTUP).ref(0).ref(0).ref(0).ref(0));
    const uint64_t call = w.add(w.record(FUNCTION_CALL).ref(fn).u32(0));
    w.add(w.record(SAPI_FLUSH).time(0, 0));
    w.add(w.record(FUNCTION_RETURN).ref(call).value(V::null()));
    w.add(w.record(SHUTDOWN));
    DumpFile d(w);
    CT::Storage storage;
    std::vector<CT::Storage::NodePtr> nodes;
    for (int i = 0; i < 5; ++i)
        nodes.push_back(storage.add(create(d.record(i), &storage)));
    ASSERT_TRUE(nodes[0] && nodes[1] && nodes[2]);
    EXPECT_EQ(nodes[3], nodes[1]) << "the return closes the call's node";
    EXPECT_EQ(nodes[4], nodes[0]) << "the shutdown closes the startup node";
    EXPECT_EQ(nodes[2]->parentId(), 1);
    EXPECT_TRUE(nodes[2]->isComplete()) << "an instant node is complete at once";
    EXPECT_TRUE(nodes[1]->isComplete());
    EXPECT_EQ(storage.stackDepth(), 0);
}

// A tree far past the outlines kept in memory, from a mapped dump: it renders as the tree kept whole,
// and a closing checkpoint that names a node long gone from the stack is answered from the file as
// from memory (a kind that does not match, an instant node that opened nothing, a closed call).
TEST(CtStorage, OutlinesInAFileRenderAsTheTreeKeptInMemory)
{
    DumpWriter w(false);
    const uint64_t fn = w.function("f", 2, w.string("f"), 0, 0);
    const uint64_t script = w.string("/srv/a.php");
    w.add(w.record(STARTUP).time(1, 0).memory(100).ref(0).ref(0).ref(0).ref(0));
    const uint64_t first = w.add(w.record(FUNCTION_CALL).time(1, 5).ref(fn).u32(0));
    w.add(w.record(FUNCTION_RETURN).time(1, 9).ref(first).value(V::lng(1)));
    const uint64_t flush = w.add(w.record(SAPI_FLUSH).time(1, 10));
    for (int i = 0; i < 12000; ++i) {
        const uint64_t outer = w.add(w.record(INCLUDE_CALL).time(2, i).ref(script));
        const uint64_t inner = w.add(w.record(FUNCTION_CALL).time(2, i).memory(uint64_t(i)).ref(fn).u32(1)
                                         .value(V::lng(i)));
        w.add(w.record(SAPI_FLUSH).time(2, i));
        w.add(w.record(FUNCTION_RETURN).time(3, i).ref(inner).value(V::str("r")));
        // Every third include is left open and closed with its caller's stack instead.
        if (i % 3 != 0)
            w.add(w.record(INCLUDE_RETURN).time(3, i).ref(outer));
    }
    w.add(w.record(INCLUDE_RETURN).time(4, 0).ref(first));
    w.add(w.record(FUNCTION_RETURN).time(4, 0).ref(flush).value(V::null()));
    w.add(w.record(FUNCTION_RETURN).time(4, 1).ref(first).value(V::null()));
    w.add(w.record(SHUTDOWN).time(5, 0));
    const QByteArray bytes = w.dump();

    // The log's addresses are places in memory, which differ between a loaded and a mapped dump.
    auto render = [](CT::Storage& storage, const CT::File& file, QStringList* log) {
        OrreryTest::LogCapture capture(VLogger::Warning);
        CT::File::Iterator it(file);
        while (it.next())
            storage.add(create(it, &storage));
        QBuffer json;
        json.open(QIODevice::WriteOnly);
        EXPECT_TRUE(storage.writeJson(json));
        QString text;
        QTextStream out(&text);
        storage.printText(out);
        out.flush();
        for (QString line : capture.lines())
            *log << line.remove(QRegularExpression("^.*\\.cpp:\\d+: ")).remove(QRegularExpression("0x[0-9a-f]+"));
        return std::pair{json.data(), text};
    };
    DumpFile kept(bytes);
    CT::Storage whole;
    QStringList keptLog;
    const auto expected = render(whole, kept.file(), &keptLog);

    QTemporaryDir folder;
    CT::File mapped(kept.path());
    ASSERT_TRUE(mapped.map()) << mapped.errorString().toStdString();
    CT::Storage outline(mapped, folder.path());
    QStringList outlineLog;
    const auto got = render(outline, mapped, &outlineLog);
    EXPECT_FALSE(outline.failed()) << outline.errorString().toStdString();
    EXPECT_EQ(outline.nodeCount(), whole.nodeCount());
    EXPECT_GT(outline.nodeCount(), 30000);
    EXPECT_EQ(got.first, expected.first);
    EXPECT_EQ(got.second, expected.second);
    EXPECT_EQ(outlineLog, keptLog);
    // The refusals of the three late references, each as the kept tree tells it.
    EXPECT_TRUE(keptLog.contains("Expected INCLUDE_CALL node, but got FUNCTION_CALL")) << keptLog.join('\n').toStdString();
    EXPECT_TRUE(keptLog.contains("No FUNCTION_CALL node found with address ")) << keptLog.join('\n').toStdString();
    EXPECT_TRUE(keptLog.contains("Nodes stack is corrupted")) << keptLog.join('\n').toStdString();
    EXPECT_TRUE(QDir(folder.path()).isEmpty()) << "the outline file has no name";
}

} // namespace
