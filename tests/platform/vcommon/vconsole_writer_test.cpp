// The console sink with a console that does not drain: the thread that logs goes on, the lines past
// the queue's bound are dropped and counted, the count is told once the console reads again, and
// the log file keeps every line.

#include <VConsoleWriter.h>
#include <VLogger.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

TEST(ConsoleSink, NeverBlocksOnAConsoleThatDoesNotDrain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    FILE* console = fdopen(fds[1], "w");
    ASSERT_NE(console, nullptr);
    const std::string file = dir.filePath(QStringLiteral("orreryd.log")).toStdString();
    VLogger::addSink(std::make_unique<VLogger::StdOutSink>(console, console, console), VLogger::Warning);
    VLogger::addSink(std::make_unique<VLogger::FileSink>(file), VLogger::Warning);

    // Nobody reads the pipe: a blocking sink would stop at its 64 KiB.
    constexpr int lines = 100000;
    for (int i = 0; i < lines; ++i)
        VLOG(VLogger::Warning, "Invalid method 'm{}'", i);
    const std::uint64_t dropped = VConsoleWriter::instance().dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, std::uint64_t(lines));

    // Read now: what was queued arrives, then the count of the dropped lines.
    std::string seen;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const std::string note = " log lines were dropped from the console";
    for (int round = 0; round < 2000 && seen.find(note) == std::string::npos; ++round) {
        char buffer[65536];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            seen.append(buffer, std::size_t(n));
        else
            ::usleep(5000);
    }
    ASSERT_NE(seen.find(note), std::string::npos);
    // And the rest of what waits.
    while (!VConsoleWriter::instance().drain(10)) {
        char buffer[65536];
        while (::read(fds[0], buffer, sizeof buffer) > 0) {
        }
    }
    EXPECT_NE(seen.find("WARN "), std::string::npos);
    EXPECT_NE(seen.find("Invalid method 'm0'"), std::string::npos);

    VLogger::destroyInstance();
    QFile log(QString::fromStdString(file));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll().count('\n'), lines);
    fclose(console);
    ::close(fds[0]);
}

// The last lines still appear at the end, when the console takes them.
TEST(ConsoleSink, FlushesItsLastLines)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    FILE* console = fdopen(fds[1], "w");
    VLogger::addSink(std::make_unique<VLogger::StdOutSink>(console, console, console), VLogger::Warning);
    VLOG(VLogger::Warning, "the last line");
    VLogger::destroyInstance();
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer, std::size_t(n)).find("the last line"), std::string::npos);
    fclose(console);
    ::close(fds[0]);
}

} // namespace
