// The bound on what waits for a reader: which messages go, and how the drops are told.

#include <ox_output_bound.h>

#include <log_capture.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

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

// A notification larger than the bound is held apart: what follows it is judged by what waits
// besides it, one such notification at a time, until it has gone out.
TEST(OutputBoundReader, HoldsALargeNotificationApartFromWhatFollowsIt)
{
    ensure_app();
    OrreryTest::LogCapture log(VLogger::Warning);
    OutputBound bound(bound_of(4 * MiB));
    OutputBound::Reader reader(nullptr, QStringLiteral("client A"));
    reader.set_logged_in(true);
    const auto give = [&](qint64 size, Delivery delivery) {
        const Verdict verdict = reader.judge(bound, size, delivery);
        if (verdict == Verdict::Send) {
            reader.queued(size);
            reader.set_waiting(reader.waiting() + size);
        }
        return verdict;
    };
    ASSERT_EQ(give(12 * MiB, Delivery::Notification), Verdict::Send);
    EXPECT_EQ(give(3 * MiB, Delivery::Notification), Verdict::Send) << "what follows it fits besides it";
    EXPECT_EQ(give(100, Delivery::Reply), Verdict::Send) << "a reply does not close a reader that reads";
    EXPECT_EQ(give(12 * MiB, Delivery::Notification), Verdict::Drop) << "one held apart at a time";
    EXPECT_EQ(give(2 * MiB, Delivery::Notification), Verdict::Drop) << "3 MiB besides it: the bound holds";

    // Half of it taken: the rest is still apart.
    reader.set_waiting(6 * MiB + 3 * MiB + 100);
    EXPECT_EQ(give(MiB - 200, Delivery::Notification), Verdict::Send);
    // It has gone out, and 1 MiB of what followed it: the bound counts all that waits again.
    reader.set_waiting(3 * MiB);
    EXPECT_EQ(give(MiB + 1, Delivery::Notification), Verdict::Drop);
    EXPECT_EQ(give(MiB, Delivery::Notification), Verdict::Send);
    EXPECT_EQ(give(10, Delivery::Reply), Verdict::Close);
    EXPECT_TRUE(log.lines().join('\n').contains(QStringLiteral("client A does not read its replies")));
}

// All readers together hold at most four times the largest transport's bound: past it the reader
// holding the most is let go (its close called, its bytes out of the total), this one included
// unless it holds next to nothing; a reader that holds nothing always gets its message in. The
// first let-go of the minute is a warning, the others are counted, and their count is told at the
// stop (when the transports' bounds go).
TEST(OutputBoundReader, AllReadersTogetherLetTheLargestGoFirst)
{
    ensure_app();
    // The second let-go of the minute is told at info level.
    OrreryTest::LogCapture log(VLogger::Info);
    auto small = std::make_unique<OutputBound>(bound_of(MiB));
    auto bound_owned = std::make_unique<OutputBound>(bound_of(4 * MiB));
    OutputBound& bound = *bound_owned;
    ASSERT_EQ(OutputBound::Reader::total_max(), 16 * MiB);
    QStringList closed;
    std::vector<std::unique_ptr<OutputBound::Reader>> readers;
    for (const char* name : {"A", "B", "C", "D"}) {
        const QString client = QLatin1String(name);
        readers.push_back(std::make_unique<OutputBound::Reader>([&closed, client] { closed << client; }, client));
        readers.back()->set_logged_in(true);
    }
    OutputBound::Reader& a = *readers[0];
    OutputBound::Reader& b = *readers[1];
    OutputBound::Reader& c = *readers[2];
    OutputBound::Reader& d = *readers[3];
    a.set_waiting(4 * MiB - 10);
    b.set_waiting(4 * MiB - 30);
    c.set_waiting(4 * MiB - 5);
    d.set_waiting(2 * MiB);
    EXPECT_EQ(OutputBound::Reader::total(), 14 * MiB - 45);

    // 14 MiB and a reply of 4 MiB pass 16 MiB: C, the largest, is the one asking.
    EXPECT_EQ(c.judge(bound, 4 * MiB, Delivery::Reply), Verdict::Close);
    EXPECT_TRUE(c.released());
    EXPECT_EQ(closed, QStringList()) << "a reader let go for its own message is closed by its caller";
    EXPECT_EQ(OutputBound::Reader::total(), 10 * MiB - 40);

    // E holds nothing: A, the largest, makes room for its reply.
    d.set_waiting(4 * MiB - 20);
    OutputBound::Reader e(nullptr, QStringLiteral("E"));
    e.set_logged_in(true);
    EXPECT_EQ(e.judge(bound, 5 * MiB, Delivery::Reply), Verdict::Send);
    EXPECT_EQ(closed, QStringList{QStringLiteral("A")});
    EXPECT_TRUE(a.released());
    EXPECT_EQ(OutputBound::Reader::total(), 8 * MiB - 50);
    a.set_waiting(MiB);
    EXPECT_EQ(OutputBound::Reader::total(), 8 * MiB - 50) << "a reader let go holds nothing";
    EXPECT_EQ(a.judge(bound, 10, Delivery::Notification), Verdict::Close);
    EXPECT_TRUE(log.lines().join('\n').contains(QStringLiteral("A let go: 4194294 bytes wait for it, the most")))
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Readers let go: ")), 0);
    small.reset();
    bound_owned.reset();
    EXPECT_EQ(log.count(QStringLiteral("Readers let go: 1 more since the last warning")), 1)
        << log.lines().join('\n').toStdString();
}

// Readers that have not logged in share a quarter of the bound on all readers, with their input and
// their batches: past it the largest of them goes first, a logged-in one never for them; one that
// logs in leaves their share with what it holds, and one holding next to nothing is never refused.
TEST(OutputBoundReader, ReadersThatHaveNotLoggedInShareAQuarter)
{
    ensure_app();
    OrreryTest::LogCapture log(VLogger::Info);
    OutputBound bound(bound_of(4 * MiB));
    ASSERT_EQ(OutputBound::Reader::anonymous_max(), 4 * MiB);
    QStringList closed;
    const auto reader = [&closed](const char* name) {
        const QString client = QLatin1String(name);
        return std::make_unique<OutputBound::Reader>([&closed, client] { closed << client; }, client);
    };
    auto a = reader("A"), b = reader("B"), c = reader("C"), logged_in = reader("L");
    logged_in->set_logged_in(true);
    ASSERT_TRUE(logged_in->set_input(8 * MiB));
    ASSERT_TRUE(a->set_input(3 * MiB));
    EXPECT_EQ(OutputBound::Reader::anonymous_total(), 3 * MiB);

    // B's input passes the quarter: A, the largest of them, goes; L, larger still, stays.
    EXPECT_TRUE(b->set_input(2 * MiB));
    EXPECT_EQ(closed, QStringList{QStringLiteral("A")});
    EXPECT_EQ(OutputBound::Reader::anonymous_total(), 2 * MiB);
    EXPECT_EQ(OutputBound::Reader::total(), 10 * MiB);
    EXPECT_TRUE(log.lines().join('\n').contains(QStringLiteral("the most of any reader that has not logged in")))
        << log.lines().join('\n').toStdString();

    // B logs in: its bytes leave the quarter; C, holding nothing, gets its 5 MiB in.
    b->set_logged_in(true);
    EXPECT_EQ(OutputBound::Reader::anonymous_total(), 0);
    EXPECT_TRUE(c->set_input(5 * MiB));
    // Past the quarter by itself and holding the most of them: its next input lets it go.
    EXPECT_FALSE(c->set_input(6 * MiB));
    EXPECT_EQ(closed, (QStringList{QStringLiteral("A"), QStringLiteral("C")}));
    EXPECT_EQ(OutputBound::Reader::total(), 10 * MiB);
}

// What waits and does not move counts ticks; bytes that leave while more waits reset the count, and
// so does nothing waiting.
TEST(OutputBoundReader, CountsTicksWhileWhatWaitsDoesNotMove)
{
    OutputBound::Reader reader(nullptr, QStringLiteral("client A"));
    EXPECT_EQ(reader.tick(), 0);
    reader.queued(5000);
    reader.set_waiting(3000); // 2000 went out at once
    EXPECT_EQ(reader.tick(), 0);
    EXPECT_EQ(reader.tick(), 1);
    EXPECT_EQ(reader.tick(), 2);
    reader.set_waiting(2999);
    EXPECT_EQ(reader.tick(), 0) << "one byte taken";
    reader.queued(100);
    reader.set_waiting(3099);
    EXPECT_EQ(reader.tick(), 1) << "more queued is no progress";
    reader.set_waiting(0);
    EXPECT_EQ(reader.tick(), 0);
    reader.queued(10);
    reader.set_waiting(10);
    EXPECT_EQ(reader.tick(), 1);
}
