// The dump reader: the checks of open in their order, the header image, reference translation, and
// the record iterator (byte orders, wrap, bounds).

#include "ct_dump_file.h"
#include "ct_dump_writer.h"
#include "ct_file.h"

#include <QTextStream>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

using CtTest::DumpFile;
using CtTest::DumpWriter;
using CtTest::putBigEndian;

// A header with the given fields followed by `body` bytes.
QByteArray header(const QByteArray& magic, uint8_t version, uint8_t flags, uint32_t dataSize, uint32_t addDataSize)
{
    // The fields add up to the 36 bytes the reader asks for: 2 for the magic, 1 for the version, 1
    // for the flags, four numbers of 4 bytes and two of 8. The numbers are big-endian whatever the
    // flags say. Tests below depend on the constants: request ID 1, PHP API version 2, DATA origin
    // 0x1000 and ADD DATA origin 0x2000.
    QByteArray h = magic;
    h.append(char(version));
    h.append(char(flags));
    putBigEndian(h, 1, 4);
    putBigEndian(h, 2, 4);
    putBigEndian(h, dataSize, 4);
    putBigEndian(h, addDataSize, 4);
    putBigEndian(h, 0x1000, 8);
    putBigEndian(h, 0x2000, 8);
    return h;
}

QString headerText(const CT::File& file)
{
    QString s;
    QTextStream out(&s);
    file.printHeader(out);
    // QTextStream buffers its output, so without the flush s could still lack text when it is
    // returned.
    out.flush();
    return s;
}

TEST(CtFile, OpenFailsWithTheFirstFailingCheck)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        QString error;
    };
    // Cases with more than one fault pin the order of the checks: minimum size, magic, version,
    // exact size. "TC" with version 2 and a missing body must report the magic. The large sizes
    // need a 64-bit sum: 36 + 0xffffffff + 1 is 4294967332, while 32-bit arithmetic would wrap to
    // 36 and print the wrong expected size.
    const std::vector<Case> cases{
        {"35 bytes", header("CT", 1, 0, 0, 0).left(35),
         "Expect at least the size of Code Trace file header (36 bytes), but got 35 bytes"},
        {"empty file", QByteArray(), "Expect at least the size of Code Trace file header (36 bytes), but got 0 bytes"},
        {"magic TC, sizes fit", header("TC", 1, 0, 0, 0), "Invalid Code Trace dump file magic"},
        {"magic before version and size", header("TC", 2, 0, 5, 0), "Invalid Code Trace dump file magic"},
        {"version 2", header("CT", 2, 0, 0, 0), "Unsupported Code Trace dump file version 2"},
        {"version before size", header("CT", 0, 0, 9, 9), "Unsupported Code Trace dump file version 0"},
        {"one byte too many", header("CT", 1, 0, 1, 0) + "ab", "Expected 37 bytes, but got 38 bytes"},
        {"one byte too few", header("CT", 1, 0, 2, 2) + "abc", "Expected 40 bytes, but got 39 bytes"},
        {"sizes near 4 GiB", header("CT", 1, 0, 0xffffffffu, 0xffffffffu), "Expected 8589934626 bytes, but got 36 bytes"},
        {"a sum that wraps in 32 bits", header("CT", 1, 0, 0xffffffffu, 1) + "x",
         "Expected 4294967332 bytes, but got 37 bytes"},
    };
    for (const Case& c : cases) {
        DumpFile dump(c.bytes);
        EXPECT_FALSE(dump.isOpen()) << c.what;
        EXPECT_EQ(dump.file().errorString(), c.error) << c.what;
        EXPECT_EQ(dump.file().data(), nullptr) << c.what;
        // Walking a file that failed to open must end at once, because there is no data behind the
        // iterator.
        CT::File::Iterator it(dump.file());
        EXPECT_FALSE(it.next()) << c.what;
        // Mapped instead of loaded, the same checks in the same order.
        CT::File mapped(dump.path());
        EXPECT_FALSE(mapped.map()) << c.what;
        EXPECT_EQ(mapped.errorString(), c.error) << c.what;
        EXPECT_EQ(mapped.data(), nullptr) << c.what;
    }
    CT::File missing(QStringLiteral("/nonexistent/dir/1.dump"));
    EXPECT_FALSE(missing.map());
    // The text comes from the device and varies with the system, so the test asks only that there
    // is one.
    EXPECT_FALSE(missing.errorString().isEmpty());
}

TEST(CtFile, MissingFileGivesTheDeviceError)
{
    CT::File file(QStringLiteral("/nonexistent/dir/1.dump"));
    EXPECT_FALSE(file.open());
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.errorString().isEmpty());
}

TEST(CtFile, HeaderImageBeforeOpenAndAfterFailedChecks)
{
    // This file is not opened, so what prints is the preset image: version 1 and zero everywhere
    // else.
    CT::File fresh(QStringLiteral("/nonexistent"));
    EXPECT_EQ(headerText(fresh).toStdString(), "VERSION: 1\nFLAGS: 0x00\nREQUEST ID: 0\nPHP API VERSION: 0\n"
                                                "DATA SIZE: 0\nADD DATA SIZE: 0\nORIG DATA: 0\nORIG ADD DATA: 0\n");

    // Past the size check the file's own header is shown, also when a later check fails.
    DumpFile badVersion(header("CT", 7, 0xab, 3, 4));
    // The announced sizes of 3 and 4 have no bytes behind them, but the version check fails first,
    // and by then the header has been read.
    EXPECT_FALSE(badVersion.isOpen());
    // Flags print as two upper-case hex digits, the origins in decimal: 0x1000 as 4096 and 0x2000
    // as 8192.
    EXPECT_EQ(headerText(badVersion.file()).toStdString(),
              "VERSION: 7\nFLAGS: 0xAB\nREQUEST ID: 1\nPHP API VERSION: 2\n"
              "DATA SIZE: 3\nADD DATA SIZE: 4\nORIG DATA: 4096\nORIG ADD DATA: 8192\n");

    // A later open starts from the preset image again.
    DumpFile shortFile(header("CT", 1, 0, 0, 0).left(10));
    // Ten bytes fail the minimum size check, so nothing from the file reaches the image and it
    // equals that of a file not opened.
    EXPECT_EQ(headerText(shortFile.file()), headerText(fresh));
}

TEST(CtFile, ErrorTextStaysUntilTheNextFailure)
{
    // A bare header with both sizes zero is a valid dump. It opens without an error text, yet both
    // part pointers are null, so success has to be read from isOpen() and not from data().
    DumpFile dump(header("CT", 1, 0, 0, 0));
    ASSERT_TRUE(dump.isOpen());
    EXPECT_TRUE(dump.file().errorString().isEmpty());
    EXPECT_EQ(dump.file().data(), nullptr);
    EXPECT_EQ(dump.file().addData(), nullptr);
    CT::File::Iterator it(dump.file());
    EXPECT_FALSE(it.next());
    // Type 18 is what the iterator gives when it stands on no record; real types end at 17.
    EXPECT_EQ(it.type(), 18);
}

TEST(CtFile, ReferencesTranslateInsideTheirPartOnly)
{
    // The body is 8 bytes of DATA followed by 4 of ADD DATA, so valid references run from 0x1000
    // to 0x1007 and from 0x2000 to 0x2003. A reference becomes a pointer by its distance from the
    // origin of its part.
    DumpFile dump(header("CT", 1, 0, 8, 4) + "01234567" + "abcd");
    ASSERT_TRUE(dump.isOpen());
    const CT::File& f = dump.file();
    EXPECT_EQ(f.dataPointer(0x1000), f.data());
    EXPECT_EQ(f.dataPointer(0x1007), f.data() + 7);
    EXPECT_EQ(f.addDataPointer(0x2003), f.addData() + 3);
    // Zero is the null reference and gives a null pointer in either part.
    EXPECT_EQ(f.dataPointer(0), nullptr);
    EXPECT_EQ(f.addDataPointer(0), nullptr);
    EXPECT_EQ(f.dataPointer(0x1008), nullptr) << "one past the end";
    EXPECT_EQ(f.dataPointer(0xfff), nullptr) << "below the origin wraps far away";
    EXPECT_EQ(f.addDataPointer(0x1000), nullptr) << "a DATA address is not in ADD DATA";

    // In an empty part even the origin is already one past the end.
    DumpFile empty(header("CT", 1, 0, 0, 0));
    EXPECT_EQ(empty.file().dataPointer(0x1000), nullptr);
    EXPECT_EQ(empty.file().addDataPointer(0x2000), nullptr);
}

// Three records: one with a payload, one without, one with the time stamp bit.
DumpWriter threeRecords(bool bigEndian)
{
    // A record is a 4-byte word and its payload. The first takes 4 + 8 bytes, the second its word
    // alone and the third 4 + 12, so they start at offsets 0, 12 and 16, which the walk below
    // checks.
    DumpWriter w(bigEndian);
    w.add(w.record(17).u32(0x01020304).u32(5));
    w.add(w.record(1));
    w.add(w.record(11).time(7, 8));
    return w;
}

TEST(CtFileIterator, WalksRecordsInBothByteOrdersAndWraps)
{
    for (const bool big : {false, true}) {
        DumpFile dump(threeRecords(big));
        ASSERT_TRUE(dump.isOpen());
        CT::File::Iterator it(dump.file());
        EXPECT_EQ(it.isSwapped(), big);
        // Before the first next() there is no current record.
        EXPECT_FALSE(it.isValid());
        EXPECT_EQ(it.type(), 18);

        ASSERT_TRUE(it.next());
        EXPECT_EQ(it.record(), dump.file().data());
        // The decoded word has the type in its low five bits, the flags for time, memory and file
        // in bits 5 to 7, and the payload size from bit 8 up. It must come out the same from
        // either byte order.
        EXPECT_EQ(it.word(), 17u | 8u << 8);
        EXPECT_EQ(it.size(), 8u);
        EXPECT_EQ(it.payload(), it.record() + 4);
        EXPECT_EQ(it.type(), 17);

        ASSERT_TRUE(it.next());
        EXPECT_EQ(it.record(), dump.file().data() + 12);
        EXPECT_EQ(it.size(), 0u);
        // Without a payload the pointer is null, not the address just past the word.
        EXPECT_EQ(it.payload(), nullptr);
        EXPECT_EQ(it.type(), 1);

        ASSERT_TRUE(it.next());
        EXPECT_EQ(it.record(), dump.file().data() + 16) << "a record without payload takes its word only";
        // The time stamp counts as payload: 8 bytes of seconds and 4 of nanoseconds make 12, and
        // bit 5 marks its presence.
        EXPECT_EQ(it.word(), 11u | 1u << 5 | 12u << 8);

        // Running off the end clears the position, and that is why the next call begins at the
        // first record again.
        EXPECT_FALSE(it.next());
        EXPECT_EQ(it.record(), nullptr);
        EXPECT_FALSE(it.isValid());
        ASSERT_TRUE(it.next()) << "after the end the walk starts again";
        EXPECT_EQ(it.record(), dump.file().data());

        // The iterator stands on the first record here, so without the reset next() would go to
        // the second.
        it.reset();
        ASSERT_TRUE(it.next());
        EXPECT_EQ(it.record(), dump.file().data());
    }
}

TEST(CtFileIterator, DecodesBigEndianWordBits)
{
    // The dump has no records; it only gives the iterator its byte order, as decodeWord reads the
    // bytes passed to it.
    DumpFile dump(DumpWriter(true).dump());
    CT::File::Iterator it(dump.file());
    // Type 21 (10101), time stamp, no memory, file and line; size 0x0a0b0c.
    const char word[4] = {char(0b10101'1'0'1), 0x0a, 0x0b, 0x0c};
    // In big-endian order the type sits in the high five bits of the first byte and the flags
    // below it, so swapping bytes alone is not enough. The bytes ad 0a 0b 0c must become
    // 0x0a0b0cb5.
    EXPECT_EQ(it.decodeWord(word), 21u | 1u << 5 | 1u << 7 | 0x0a0b0cu << 8);
    // An iterator without a file takes the word as little-endian, which makes the same bytes
    // 0x0c0b0aad.
    CT::File::Iterator little;
    EXPECT_EQ(little.decodeWord(word), qFromLittleEndian<quint32>(word));
}

TEST(CtFileIterator, CopyMoveAndTypes)
{
    DumpWriter w(false);
    w.add(w.record(16));
    w.add(w.record(20).u8(1));
    DumpFile dump(w);
    CT::File::Iterator it(dump.file());
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.type(), 16);
    // The copy has its own position, so advancing the original leaves it on the first record.
    CT::File::Iterator copy(it);
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.type(), 18) << "type 20 is above 17";
    EXPECT_EQ(copy.type(), 16);
    EXPECT_EQ(copy.word(), 16u);

    CT::File::Iterator moved(std::move(copy));
    EXPECT_EQ(moved.type(), 16);
    EXPECT_EQ(copy.file(), nullptr); // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(copy.record(), nullptr);
    EXPECT_FALSE(copy.next());
    // The moved-to iterator goes on from the position it took over, reaching the second record.
    ASSERT_TRUE(moved.next());
    EXPECT_EQ(moved.type(), 18);

    CT::File::Iterator none;
    EXPECT_FALSE(none.next());
}

TEST(CtFileIterator, RecordsPassingTheEndOfDataEndTheWalk)
{
    for (const bool big : {false, true}) {
        // A payload that announces more than DATA holds.
        DumpWriter longPayload(big);
        longPayload.add(longPayload.record(1));
        // The word announces 9 bytes but 8 follow, so the record would end one byte past DATA.
        // Being a tail, it gets no index in the writer.
        longPayload.addDataTail(longPayload.record(11).declaredSize(9).raw("12345678").encode());
        DumpFile a(longPayload);
        CT::File::Iterator it(a.file());
        EXPECT_TRUE(it.next());
        EXPECT_FALSE(it.next());
        EXPECT_TRUE(it.next()) << "and the walk starts again";

        // A record word cut by the end of DATA.
        DumpWriter shortWord(big);
        shortWord.add(shortWord.record(1));
        // Two bytes remain where a word needs four, so the walk must stop before reading it.
        shortWord.addDataTail("\x01\x02");
        DumpFile b(shortWord);
        CT::File::Iterator jt(b.file());
        EXPECT_TRUE(jt.next());
        EXPECT_FALSE(jt.next());
    }
}

} // namespace
