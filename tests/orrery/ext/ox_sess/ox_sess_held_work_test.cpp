// The order and the memory of what a connection sent that waits its turn, apart from the manager
// that runs it.

#include <ox_sess_held_work.h>

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using Session::HeldWork;

namespace {

QJsonDocument call(int id)
{
    return QJsonDocument(QJsonObject{{"id", id}, {"method", "session.version"}});
}

QJsonDocument batch(std::initializer_list<int> ids)
{
    QJsonArray array;
    for (const int id : ids)
        array.append(call(id).object());
    return QJsonDocument(array);
}

// The id of what the pass takes next: a message's, or a batch request's; -1 at a batch's end, 0 when
// the pass stops (idle or waiting for a parse).
int take(HeldWork& held)
{
    switch (held.next()) {
    case HeldWork::Step::Idle:
    case HeldWork::Step::Parsing:
        return 0;
    case HeldWork::Step::Request:
        return held.take_request().toObject().value("id").toInt();
    case HeldWork::Step::BatchDone:
        held.finish_batch();
        return -1;
    case HeldWork::Step::Message: {
        const HeldWork::Message message = held.take_message();
        if (message.document.isArray()) {
            held.start_batch(message.document.array(), message.memory);
            return take(held);
        }
        return message.document.object().value("id").toInt();
    }
    }
    return 0;
}

} // namespace

// Messages come out in the order they came; one still on the pool stops the pass, and those behind
// it wait until its parse comes back, whichever order the parses come back in; a batch's requests
// come out in order before the next message, its end marked once.
TEST(HeldWork, MessagesKeepTheirPlaceBehindParsesAndBatches)
{
    HeldWork held;
    EXPECT_TRUE(held.idle());
    EXPECT_EQ(held.next(), HeldWork::Step::Idle);
    held.add({call(1), 0, 100}, 10);
    held.add({QJsonDocument(), 7, 1000}, 50); // being parsed: a batch of 2 and 3
    held.add({call(4), 0, 100}, 10);
    held.add({QJsonDocument(), 8, 1000}, 50); // being parsed: 5
    held.add({call(6), 0, 100}, 10);
    EXPECT_FALSE(held.idle());
    EXPECT_EQ(held.parses(), (std::vector<quint64>{7, 8}));

    EXPECT_EQ(take(held), 1);
    EXPECT_EQ(held.next(), HeldWork::Step::Parsing);
    held.post_pass(true);
    EXPECT_TRUE(held.pass_posted());
    // The later parse comes back first: the pass it resumes stops again at the earlier one.
    EXPECT_TRUE(held.parsed(8, call(5), 200));
    EXPECT_TRUE(held.take_parse_wait());
    EXPECT_EQ(held.next(), HeldWork::Step::Parsing);
    held.post_pass(true);
    EXPECT_TRUE(held.parsed(7, batch({2, 3}), 300));
    EXPECT_TRUE(held.take_parse_wait());
    EXPECT_TRUE(held.run_posted_pass());
    EXPECT_FALSE(held.pass_posted());

    std::vector<int> order;
    for (int id = take(held); id != 0; id = take(held))
        order.push_back(id);
    EXPECT_EQ(order, (std::vector<int>{2, 3, -1, 4, 5, 6}));
    EXPECT_EQ(held.next(), HeldWork::Step::Idle);
    // A parse of a message dropped meanwhile finds nothing.
    EXPECT_FALSE(held.parsed(7, call(9), 1));
}

// What waits is counted as it changes: a message's charge until parsed gives way to its document's;
// an object's leaves when it is taken, a batch's when it is answered, with its replies as one array.
TEST(HeldWork, MemoryFollowsWhatIsHeld)
{
    HeldWork held;
    held.add({QJsonDocument(), 3, 5000}, 100);
    held.add({call(1), 0, 40}, 20);
    EXPECT_EQ(held.memory(), 5040);
    EXPECT_EQ(held.bytes(), 120);
    ASSERT_TRUE(held.parsed(3, batch({7, 8}), 700));
    EXPECT_EQ(held.memory(), 740);
    EXPECT_EQ(take(held), 7);
    EXPECT_EQ(held.memory(), 740); // the batch's, until it is answered
    held.replies().append("[1");
    EXPECT_EQ(take(held), 8);
    ASSERT_EQ(held.next(), HeldWork::Step::BatchDone);
    const HeldWork::Answered answered = held.finish_batch();
    EXPECT_EQ(answered.memory, 700);
    EXPECT_EQ(answered.replies, "[1]");
    EXPECT_EQ(answered.batch.size(), 2);
    EXPECT_EQ(held.memory(), 40);
    EXPECT_EQ(take(held), 1);
    EXPECT_EQ(held.memory(), 0);
    held.settle();
    EXPECT_EQ(held.bytes(), 0);

    // A batch without replies answers an empty array.
    held.add({batch({}), 0, 0}, 2);
    EXPECT_EQ(take(held), -1);
    held.add({batch({}), 0, 0}, 2);
    ASSERT_EQ(held.next(), HeldWork::Step::Message);
    const HeldWork::Message empty = held.take_message();
    held.start_batch(empty.document.array(), empty.memory);
    EXPECT_EQ(held.finish_batch().replies, "[]");
}

// While a login is pending, 64 messages or 10 MiB wait; behind a batch answered in slices and no
// login, only the bytes are bounded; with nothing waiting and no login, nothing is past the bounds.
// The overflow is told once until what waits is settled.
TEST(HeldWork, BoundsDependOnTheLoginAndTheSlices)
{
    HeldWork held;
    EXPECT_FALSE(held.past_bounds(HeldWork::MAX_BYTES + 1, false));
    EXPECT_TRUE(held.past_bounds(HeldWork::MAX_BYTES + 1, true));
    for (int i = 0; i < HeldWork::MAX_MESSAGES; ++i)
        held.add({call(i), 0, 10}, 10);
    EXPECT_TRUE(held.past_bounds(1, true));
    EXPECT_TRUE(held.past_bounds(1, false));
    held.post_pass(false);
    EXPECT_TRUE(held.behind_slices(false));
    EXPECT_FALSE(held.behind_slices(true));
    EXPECT_FALSE(held.past_bounds(1, false));
    EXPECT_TRUE(held.past_bounds(HeldWork::MAX_BYTES, false));
    EXPECT_TRUE(held.past_bounds(1, true));

    EXPECT_TRUE(held.tell_overflow());
    EXPECT_FALSE(held.tell_overflow());
    held.settle();
    EXPECT_TRUE(held.tell_overflow());
}
