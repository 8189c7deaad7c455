// The node link's own request ids when no plug-in hands them out: the end of the reserved ids kept
// in a file beside the databases, written before the ids go out; a start resumes at it, goes past
// what the daemon's stores hold, and says which file and why when it cannot.

#include "log_capture.h"

#include <ox_request_id_holder.h>
#include <ox_zmq_request_ids.h>
#include <vexception.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

using OxZmqTest::LogCapture;
using VornPHPX::RequestIdBlocks;
using ZMQ::RequestIdCounter;

namespace {

constexpr unsigned int k_block = RequestIdBlocks::BlockSize;

QByteArray contents(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

void put(const QString& name, const QByteArray& text)
{
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// A store holding the ids up to `highest`.
VornPHPX::RequestIdHolder::Highest holdingUpTo(unsigned int highest)
{
    return [highest](unsigned int from, unsigned int to) { return from <= highest ? std::min(highest, to) : 0u; };
}

} // namespace

TEST(RequestIdCounter, AStartResumesAtTheFileOrPastWhatTheStoresHold)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("db/ox_zmq_ids"));
    const struct {
        const char* what;
        std::optional<QByteArray> text; // none: no file
        unsigned int held;              // the stores hold the ids up to it
        unsigned int first;             // the first id handed out
        const char* told;               // in the warning, when the file is unusable
    } cases[] = {
        {"first start", std::nullopt, 0, 1, nullptr},
        {"first start beside stores", std::nullopt, 40, 41, nullptr},
        {"a clean stop's next id", "12345\n", 40, 12345, nullptr},
        {"behind what the stores hold", "12345\n", 20000, 20001, nullptr},
        {"empty", "", 40, 41, "it is empty"},
        {"not an id", "garbage\n", 40, 41, "it holds no request ID"},
        {"zero", "0\n", 40, 41, "outside 1 to 2147483647"},
        {"past the largest id", "2147483648\n", 40, 41, "outside 1 to 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(file);
        if (c.text) {
            ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("db"))));
            put(file, *c.text);
        }
        LogCapture log;
        VornPHPX::RequestIdHolder stores(holdingUpTo(c.held), QStringLiteral("monitor.db"));
        RequestIdCounter counter;
        ASSERT_TRUE(counter.open(file, c.held ? &stores : nullptr));
        // The block's end is on disk before its first id goes out.
        EXPECT_EQ(contents(file), QByteArray::number(c.first + k_block) + '\n');
        EXPECT_EQ(counter.nextRequestId(), c.first);
        EXPECT_EQ(counter.nextRequestId(), c.first + 1);
        if (c.told) {
            EXPECT_EQ(log.count(QStringLiteral("The request ID file %1 is unusable (").arg(file)), 1);
            EXPECT_TRUE(log.contains(QLatin1String(c.told)));
        }
        // A clean stop keeps the next id for the next start.
        counter.close();
        EXPECT_EQ(contents(file), QByteArray::number(c.first + 2) + '\n');
        EXPECT_EQ(counter.nextRequestId(), 0u);
    }
}

// Past half of a block the next one is written by the counter's thread; a start after a crash
// (no clean stop) goes on after everything written, and hands out nothing twice.
TEST(RequestIdCounter, LaterBlocksAreWrittenAheadAndACrashSkipsNoMoreThanTheyHold)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("ox_zmq_ids"));
    unsigned int last = 0;
    {
        RequestIdCounter counter;
        ASSERT_TRUE(counter.open(file, nullptr));
        for (unsigned int i = 0; i < k_block + 10; ++i) {
            const unsigned int id = counter.nextRequestId();
            ASSERT_EQ(id, i + 1);
            last = id;
        }
        // No close: as after a kill.
    }
    const unsigned int written = contents(file).trimmed().toUInt();
    EXPECT_GT(written, last);
    // At most one and a half blocks of the size the run reached: a reservation that a loaded
    // machine made slow, with the loop taking ids meanwhile, makes the later blocks four times as
    // large.
    EXPECT_LE(written - last, 4 * k_block + 4 * k_block / 2);
    RequestIdCounter again;
    ASSERT_TRUE(again.open(file, nullptr));
    EXPECT_EQ(again.nextRequestId(), written);
    again.close();
}

TEST(RequestIdCounter, AStartThatCannotReadOrWriteItsFileSaysWhichAndWhy)
{
    QTemporaryDir dir;
    LogCapture log;
    // A folder where the file should be.
    const QString folder = dir.filePath(QStringLiteral("ox_zmq_ids"));
    ASSERT_TRUE(QDir().mkpath(folder));
    RequestIdCounter unreadable;
    EXPECT_FALSE(unreadable.open(folder, nullptr));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to get the next request ID: %1: ").arg(folder))) << log.lines().join('\n').toStdString();

    // A file where its folder should be.
    const QString blocker = dir.filePath(QStringLiteral("db"));
    put(blocker, "not a folder");
    RequestIdCounter unwritable;
    EXPECT_FALSE(unwritable.open(blocker + QStringLiteral("/ox_zmq_ids"), nullptr));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to store next request ID value: %1: cannot make the folder: ").arg(blocker)))
        << log.lines().join('\n').toStdString();

    // A store that cannot say what it holds.
    VornPHPX::RequestIdHolder broken([](unsigned int, unsigned int) -> unsigned int { throw VException("disk I/O error"); },
                                     QStringLiteral("/var/db/monitor.db"));
    RequestIdCounter blind;
    EXPECT_FALSE(blind.open(dir.filePath(QStringLiteral("ids")), &broken));
    EXPECT_TRUE(log.contains(QStringLiteral("Failed to get the next request ID: /var/db/monitor.db: disk I/O error")));
    // Nothing was handed out, nothing written.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("ids"))));
}
