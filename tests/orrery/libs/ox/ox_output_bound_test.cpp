// The bound on what waits for a reader: which messages go, and how the drops are told.

#include <ox_output_bound.h>

#include <log_capture.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

using VornPHPX::OutputBound;
using Delivery = VornPHPX::ISession::Delivery;
using Verdict = OutputBound::Verdict;

namespace {

constexpr qint64 MiB = qint64(1) << 20;

void ensure_app()
{
    static int argc = 1;
    static char name[] = "ox_output_bound_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

OutputBound::Settings bound_of(qint64 bytes)
{
    OutputBound::Settings settings;
    settings.max_bytes = bytes;
    return settings;
}

// Runs the event loop until the condition holds or 10 s pass.
template <typename Condition> bool wait_for(Condition condition)
{
    const QDeadlineTimer deadline(10000);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

} // namespace

// The bound is on what waits: a notification larger than the bound by itself still reaches a reader
// that has taken (nearly) everything; replies go while less than the bound waits.
TEST(OutputBound, JudgesWhatWaits)
{
    struct Case {
        const char* what;
        qint64 unsent;
        qint64 size;
        Delivery delivery;
        Verdict verdict;
    };
    const Case cases[] = {
        {"fits", 10 * MiB, 54 * MiB, Delivery::Notification, Verdict::Send},
        {"would pass the bound", 10 * MiB, 54 * MiB + 1, Delivery::Notification, Verdict::Drop},
        {"larger than the bound, nothing waits", 0, 72 * MiB, Delivery::Notification, Verdict::Send},
        {"larger than the bound, a little waits", 4096, 72 * MiB, Delivery::Notification, Verdict::Send},
        {"larger than the bound, much waits", 2 * MiB, 72 * MiB, Delivery::Notification, Verdict::Drop},
        {"reply below the bound", 64 * MiB - 1, 72 * MiB, Delivery::Reply, Verdict::Send},
        {"reply at the bound", 64 * MiB, 10, Delivery::Reply, Verdict::Close},
    };
    for (const Case& c : cases) {
        OutputBound bound(bound_of(64 * MiB));
        EXPECT_EQ(bound.judge(c.unsent, c.size, c.delivery), c.verdict) << c.what;
    }
}

// One warning per interval with the transport's count, naming the last reader only as the last; the
// drops after a warning are told at the interval's end without a later drop, and at the stop.
TEST(OutputBound, TellsTheTransportsCountAtTheIntervalAndTheStop)
{
    ensure_app();
    OrreryTest::LogCapture log(VLogger::Warning);
    const QRegularExpression line(QStringLiteral(
        "Websocket clients that do not read: (\\d+) notifications dropped since the last warning \\(the bound is 4 "
        "MiB(, (\\d+) of them larger than the bound by themselves)?\\); the last for (.*), (\\d+) bytes wait for it"));
    const auto told = [&] {
        QList<QRegularExpressionMatch> matches;
        for (const QString& text : log.lines())
            if (const auto m = line.match(text); m.hasMatch())
                matches << m;
        return matches;
    };
    {
        OutputBound bound(bound_of(4 * MiB), QStringLiteral("Websocket clients"), 300);
        const auto drop = [&](const QString& client, qint64 size) {
            ASSERT_EQ(bound.judge(3 * MiB, size, Delivery::Notification), Verdict::Drop);
            bound.tell(Verdict::Drop, 3 * MiB, size, client);
        };
        drop(QStringLiteral("client A"), MiB + 1);
        ASSERT_EQ(told().size(), 1) << "the first drop is told at once";
        EXPECT_EQ(told()[0].captured(1), QStringLiteral("1"));

        // Dropped within the interval: told at its end, with no later drop to carry them.
        for (int i = 0; i < 5; ++i)
            drop(QStringLiteral("client A"), MiB + 1);
        drop(QStringLiteral("client B"), 5 * MiB);
        EXPECT_EQ(told().size(), 1);
        ASSERT_TRUE(wait_for([&] { return told().size() == 2; })) << log.lines().join('\n').toStdString();
        EXPECT_EQ(told()[1].captured(1), QStringLiteral("6"));
        EXPECT_EQ(told()[1].captured(3), QStringLiteral("1"));
        EXPECT_EQ(told()[1].captured(4), QStringLiteral("client B"));

        // Nothing more to tell: no more lines.
        QElapsedTimer quiet;
        quiet.start();
        while (quiet.elapsed() < 400)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(told().size(), 2);

        // A drop past the interval is told at once; what follows it at the stop.
        drop(QStringLiteral("client A"), MiB + 1);
        ASSERT_EQ(told().size(), 3);
        drop(QStringLiteral("client A"), MiB + 1);
        drop(QStringLiteral("client A"), MiB + 1);
    }
    ASSERT_EQ(told().size(), 4) << log.lines().join('\n').toStdString();
    EXPECT_EQ(told()[3].captured(1), QStringLiteral("2"));
}
