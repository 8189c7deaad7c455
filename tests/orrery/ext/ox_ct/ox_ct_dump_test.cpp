// The dump writer: parts in order and out of order, the file's bytes and size, and what may lie
// at the file's name (a leftover, a link) or stand in the way (a folder that cannot be written).
// The file is written as "<id>.dump.part"; the catalogue gives it its name.

#include "ox_ct_test_support.h"

#include <ox_ct_dump.h>

#include "log_capture.h"

#include <QFileInfo>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace cttest;
using orrery::data::codetrace::AddData;
using orrery::data::codetrace::Data;

int mode(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class CtDump : public ::testing::Test
{
protected:
    QTemporaryDir tmp;
    CT::Args args;
    OrreryTest::LogCapture log;

    void SetUp() override { args.path = tmp.path(); }
};

TEST_F(CtDump, WritesTheUploadAsItArrivesInChunks)
{
    const QByteArray bytes = fixture_dump(42);
    const QByteArray data = data_part(bytes);
    {
        CT::Dump dump(args, 42);
        EXPECT_EQ(dump.path(), tmp.filePath("42.dump"));
        EXPECT_EQ(dump.partPath(), tmp.filePath("42.dump.part"));
        ASSERT_TRUE(dump.writeHeader(header(bytes, 42, 1)));
        EXPECT_EQ(dump.size(), bytes.size());
        EXPECT_EQ(dump.dumpReason(), 1);
        EXPECT_EQ(dump.phpApiVersion(), k_php_api);
        // DATA in three chunks: ADD DATA is refused until the last one has come.
        EXPECT_TRUE(dump.writeData(chunk<Data>(42, data.left(10), true)));
        EXPECT_TRUE(dump.writeData(chunk<Data>(42, data.mid(10, 20), true)));
        EXPECT_FALSE(dump.writeAddData(chunk<AddData>(42, add_part(bytes))));
        EXPECT_TRUE(log.contains("Received codetrace additional data, but we have not seen the main data"));
        EXPECT_TRUE(dump.writeData(chunk<Data>(42, data.mid(30))));
        EXPECT_FALSE(dump.isComplete());
        EXPECT_TRUE(dump.writeAddData(chunk<AddData>(42, add_part(bytes))));
        EXPECT_TRUE(dump.isComplete());
        EXPECT_TRUE(dump.commit());
        EXPECT_FALSE(dump.commit());
        EXPECT_FALSE(dump.writeData(chunk<Data>(42, "late")));
        EXPECT_EQ(log.count("No dump file"), 2);
    }
    EXPECT_EQ(file_bytes(tmp.filePath("42.dump.part")), bytes) << "committed files stay";
    EXPECT_EQ(mode(tmp.filePath("42.dump.part")), 0600);
    EXPECT_FALSE(QFile::exists(tmp.filePath("42.dump")));
}

TEST_F(CtDump, RefusesDataBeforeTheHeaderAndRollsBackOnDestruction)
{
    const QByteArray bytes = fixture_dump(7);
    {
        CT::Dump dump(args, 7);
        EXPECT_FALSE(dump.writeData(chunk<Data>(7, "x")));
        EXPECT_TRUE(log.contains("No dump file"));
        ASSERT_TRUE(dump.writeHeader(header(bytes, 7)));
        EXPECT_TRUE(QFile::exists(dump.partPath()));
    }
    EXPECT_FALSE(QFile::exists(tmp.filePath("7.dump.part")));
    EXPECT_TRUE(log.contains(QStringLiteral("Uncommitted Code Trace dump file %1 removed").arg(tmp.filePath("7.dump.part"))));

    // Refused parts write nothing; the dump can still be completed.
    const QByteArray eight = fixture_dump(8);
    CT::Dump early(args, 8);
    ASSERT_TRUE(early.writeHeader(header(eight, 8)));
    EXPECT_FALSE(early.writeAddData(chunk<AddData>(8, "x")));
    EXPECT_TRUE(early.writeData(chunk<Data>(8, data_part(eight))));
    EXPECT_TRUE(early.writeAddData(chunk<AddData>(8, add_part(eight))));
    EXPECT_TRUE(early.commit());
    EXPECT_EQ(file_bytes(early.partPath()), eight);
}

TEST_F(CtDump, DeclaredSizesAreKeptEvenWhenWrong)
{
    QByteArray bytes = fixture_dump(9);
    bytes[15] = char(bytes[15] + 1); // one byte more DATA than is sent
    CT::Dump dump(args, 9);
    ASSERT_TRUE(dump.writeHeader(header(bytes, 9)));
    EXPECT_TRUE(dump.writeData(chunk<Data>(9, data_part(fixture_dump(9)))));
    EXPECT_TRUE(dump.writeAddData(chunk<AddData>(9, add_part(fixture_dump(9)))));
    EXPECT_TRUE(dump.commit());
    EXPECT_EQ(dump.size(), fixture_dump(9).size() + 1);
}

TEST_F(CtDump, BytesPastTheDeclaredSizesRollTheDumpBack)
{
    const QByteArray bytes = fixture_dump(10);
    CT::Dump dump(args, 10);
    ASSERT_TRUE(dump.writeHeader(header(bytes, 10)));
    EXPECT_TRUE(dump.writeData(chunk<Data>(10, data_part(bytes), true)));
    // One byte more DATA than declared: the bytes are not written and the file goes.
    EXPECT_FALSE(dump.writeData(chunk<Data>(10, "x")));
    EXPECT_TRUE(log.contains(QStringLiteral("Code Trace data for the request with ID 10 past the %1 bytes its header declared")
                                 .arg(data_part(bytes).size())));
    EXPECT_FALSE(dump.hasFile());
    EXPECT_FALSE(QFile::exists(tmp.filePath("10.dump.part")));
    EXPECT_FALSE(dump.writeAddData(chunk<AddData>(10, add_part(bytes))));
}

TEST_F(CtDump, ReplacesLeftoversAndLinksWithoutFollowingThem)
{
    const QByteArray bytes = fixture_dump(5);
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath("precious");
    {
        QFile precious(target);
        ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
        precious.write("keep me");
    }
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(tmp.filePath("5.dump.part")).constData()), 0);
    {
        QFile leftover(tmp.filePath("6.dump.part"));
        ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
        leftover.write(QByteArray(1000, 'L'));
        leftover.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }
    for (quint64 id : {5, 6}) {
        CT::Dump dump(args, id);
        ASSERT_TRUE(dump.writeHeader(header(bytes, id)));
        EXPECT_TRUE(dump.writeData(chunk<Data>(id, data_part(bytes))));
        EXPECT_TRUE(dump.writeAddData(chunk<AddData>(id, add_part(bytes))));
        EXPECT_TRUE(dump.commit());
        EXPECT_EQ(file_bytes(dump.partPath()), bytes);
        EXPECT_FALSE(QFileInfo(dump.partPath()).isSymLink());
        EXPECT_EQ(mode(dump.partPath()), 0600);
    }
    EXPECT_EQ(file_bytes(target), "keep me");
}

TEST_F(CtDump, UnwritableFolderFailsTheHeader)
{
    // A file where the folder should be stops even root.
    args.path = tmp.filePath("not-a-folder");
    QFile(args.path).open(QIODevice::WriteOnly);
    CT::Dump dump(args, 3);
    EXPECT_FALSE(dump.writeHeader(header(fixture_dump(3), 3)));
    EXPECT_FALSE(dump.hasFile());
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to create Code Trace dump file '%1/3.dump.part': ").arg(args.path)))
        << log.lines().join('\n').toStdString();
}

// The last bytes reach the disk at the commit: a dump cut short there is not kept as a whole one.
TEST_F(CtDump, ACommitThatCannotWriteTheTailFails)
{
    const QByteArray bytes = fixture_dump(11);
    CT::Dump dump(args, 11);
    ASSERT_TRUE(dump.writeHeader(header(bytes, 11)));
    EXPECT_TRUE(dump.writeData(chunk<Data>(11, data_part(bytes))));
    EXPECT_TRUE(dump.writeAddData(chunk<AddData>(11, add_part(bytes))));
    // Files of this process may not grow past 40 bytes: the buffered tail cannot be written.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool committed = dump.commit();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(committed);
    EXPECT_FALSE(QFile::exists(tmp.filePath("11.dump.part")));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to write Code Trace data to the file '%1': ").arg(tmp.filePath("11.dump.part"))));
}

} // namespace
