// The job history: filters, id paging and cursor paging on SQLite, PostgreSQL and MariaDB.

#include "jq_test_support.h"

using namespace jqtest;
using JQ::HistoryFilter;
using JQ::JobDef;
using JQ::Task;
namespace Job = JQ::Job;

namespace {

class JqHistory : public StorageFixture
{
protected:
    static constexpr qint64 T = 1'700'000'000; // seconds

    QList<qint64> ids(const HistoryFilter& f)
    {
        QList<qint64> out;
        for (const Task& t : db->get_job_history(f))
            out.append(t->id);
        return out;
    }
};

TEST_P(JqHistory, Filters)
{
    const JQ::QueueAttr q1 = queue("one");
    const JQ::QueueAttr q2 = queue("two");
    const JobDef once = http_job(q1);
    const JobDef cron = job(q2, attrs({{Job::target, "https://example.test"}, {Job::cron_schedule, "0 0 * * * *"}}));
    const Task a = task(once, T * 1000, Job::Completed);
    const Task b = task(once, T * 1000 + 999, Job::Timeout);
    const Task c = task(cron, (T + 1) * 1000, Job::Completed);
    task(cron); // not finished: never in the history

    HistoryFilter all;
    EXPECT_EQ(ids(all), (QList<qint64>{c->id, b->id, a->id}));
    HistoryFilter f;
    f.queue = q1->id;
    EXPECT_EQ(ids(f), (QList<qint64>{b->id, a->id}));
    f = {};
    f.queue = QString::number(q2->id); // a number as text is a number
    EXPECT_EQ(ids(f), (QList<qint64>{c->id}));
    f = {};
    f.job_id = cron->id;
    EXPECT_EQ(ids(f), (QList<qint64>{c->id}));
    f = {};
    f.recurring = false;
    EXPECT_EQ(ids(f), (QList<qint64>{b->id, a->id}));
    f.recurring = true;
    EXPECT_EQ(ids(f), (QList<qint64>{c->id}));
    f = {};
    f.statuses = JQ::history_statuses(JQ::HistoryOutcome::Failed);
    EXPECT_EQ(ids(f), (QList<qint64>{b->id}));
    f.statuses = JQ::history_statuses(JQ::HistoryOutcome::Succeeded);
    EXPECT_EQ(ids(f), (QList<qint64>{c->id, a->id}));
    // Time bounds at the edges of a second.
    f = {};
    f.time_to = T;
    EXPECT_EQ(ids(f), (QList<qint64>{b->id, a->id}));
    f.time_to = T - 1;
    EXPECT_TRUE(ids(f).isEmpty());
    f = {};
    f.time_from = T + 1;
    EXPECT_EQ(ids(f), (QList<qint64>{c->id}));
    f.time_from = T;
    EXPECT_EQ(ids(f).size(), 3);
    f = {};
    f.last_id = a->id;
    EXPECT_TRUE(ids(f).isEmpty());

    const QList<Task> page = db->get_job_history(all);
    EXPECT_EQ(page[0]->job->queue_name, "two");
    EXPECT_TRUE(page[0]->job->cron_schedule);
    EXPECT_EQ(page[0]->job->timezone, "UTC");

    f = {};
    f.queue = "two";
    int kind = 0;
    log.clear();
    EXPECT_EQ(failure([&] { db->get_job_history(f); }, &kind), "Invalid filter 'queue' value");
    EXPECT_EQ(kind, JQ::Exception::InvalidArgument);
    EXPECT_TRUE(log.contains("Invalid filter 'queue' value"));
    f.queue = QVariant();
    EXPECT_EQ(ids(f).size(), 3);
}

TEST_P(JqHistory, Paging)
{
    const JobDef j = http_job(queue("p"));
    // Seven tasks; ids rise while the completion times share values and run backwards.
    QList<Task> tasks;
    const qint64 times[] = {5000, 5000, 4000, 5000, 3000, 4000, 4000};
    for (const qint64 ms : times)
        tasks.append(task(j, T * 1000 + ms));

    HistoryFilter by_id;
    by_id.count = 3;
    QList<qint64> seen;
    for (;;) {
        const QList<qint64> page = ids(by_id);
        seen += page;
        if (page.size() < by_id.count)
            break;
        by_id.last_id = page.last();
    }
    QList<qint64> expected;
    for (auto it = tasks.crbegin(); it != tasks.crend(); ++it)
        expected.append((*it)->id);
    EXPECT_EQ(seen, expected);

    HistoryFilter by_cursor;
    by_cursor.count = 2;
    by_cursor.use_cursor = true;
    seen.clear();
    for (;;) {
        const QList<Task> page = db->get_job_history(by_cursor);
        for (const Task& t : page)
            seen.append(t->id);
        if (page.size() < by_cursor.count)
            break;
        const Task& last = page.last();
        by_cursor.cursor = std::pair{last->job_copy->completion_time->toMSecsSinceEpoch() * 1000, last->id};
    }
    // Newest completion first, ties by the higher id; nothing repeated, nothing skipped.
    const QList<qint64> by_time = {tasks[3]->id, tasks[1]->id, tasks[0]->id, tasks[6]->id,
                                   tasks[5]->id, tasks[2]->id, tasks[4]->id};
    EXPECT_EQ(seen, by_time);
    // last_id is ignored with the cursor.
    by_cursor.cursor.reset();
    by_cursor.last_id = 1;
    by_cursor.count = 50;
    EXPECT_EQ(ids(by_cursor), by_time);
}

INSTANTIATE_TEST_SUITE_P(Engines, JqHistory, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
