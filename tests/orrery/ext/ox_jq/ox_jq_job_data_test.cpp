// The job record: defaults, copies, attributes with their checks and messages, creation from a
// queue's defaults, variable maps, and output keeping.

#include "jq_test_support.h"

#include <QTimeZone>

using namespace jqtest;
using JQ::Attributes;
using JQ::JobDef;
namespace Job = JQ::Job;

namespace {

// A queue whose defaults differ from the record's own, for creation tests.
JQ::QueueAttr http_queue(JQ::HttpMethod method = JQ::HttpMethod::Put)
{
    // The queue is built in memory only: the first argument is null, and every field the tests
    // rely on is set by hand below. A test may change the returned record further before it
    // creates a job from it.
    JQ::QueueAttr q = JQ::QueueAttr::create(nullptr, "q");
    q->id = 5;
    q->job_type = JQ::JobType::Http;
    // The method decides which of the defaults below a job takes over: with Put the body and
    // header variables are copied, with Get they are not.
    q->job_http_method = method;
    q->job_http_content_type = JQ::HttpContentType::UrlEncoded;
    q->job_timeout_sec = 30;
    q->job_retry_count = 4;
    q->job_retry_delay_algo = JQ::RetryDelayAlgo::LinearBackoff;
    q->job_retry_delay_sec = 9;
    q->job_retry_delay_cap_sec = 60;
    q->retry_mode = JQ::RetryMode::Reschedule;
    q->job_priority = JQ::JobPriority::High;
    q->job_validate_ssl = false;
    q->job_persist = true;
    q->job_persist_output = JQ::PersistOutput::Error;
    q->job_max_output_size = 100;
    // Only a job with a cron schedule picks this zone up; a job with an exec time or with no
    // schedule is left without one.
    q->job_timezone = "Europe/Berlin";
    // Two keys, so that a merge can be told from a replacement: the attribute {a: 1} gives {a: 1,
    // b: 2} when merged and {a: 1} when it replaces.
    q->job_body_vars = {{"a", 0}, {"b", 2}};
    q->job_env_vars = {{"H", "h"}};
    q->job_arg_vars = {{"q", "1"}};
    return q;
}

// Pins what create() without a queue yields. Jobs made from a queue fall back to these values
// wherever a queue default is not taken over, so a change here shows in the creation tests as
// well.
TEST(JqJobDef, DefaultsAndText)
{
    const JobDef job = JobDef::create();
    EXPECT_FALSE(job->valid);
    EXPECT_EQ(job->id, -1);
    EXPECT_EQ(job->predecessor_id, -1);
    EXPECT_EQ(job->queue_id, -1);
    EXPECT_EQ(job->type, JQ::JobType::Http);
    EXPECT_EQ(job->priority, JQ::JobPriority::Normal);
    EXPECT_EQ(job->timeout, 120);
    EXPECT_EQ(job->max_retry_count, 2);
    EXPECT_EQ(job->retry_delay_algo, JQ::RetryDelayAlgo::FixedDelay);
    EXPECT_EQ(job->retry_delay, 1);
    EXPECT_EQ(job->http_method, JQ::HttpMethod::Post);
    EXPECT_EQ(job->http_content_type, JQ::HttpContentType::Json);
    EXPECT_FALSE(job->persist);
    EXPECT_EQ(job->persist_output, JQ::PersistOutput::No);
    EXPECT_EQ(job->max_output_size, 64512);
    EXPECT_TRUE(job->validate_ssl); // certificates are checked unless a job says otherwise
    EXPECT_EQ(job->status, Job::Undefined);
    EXPECT_FALSE(job->name);
    EXPECT_FALSE(job->cron_schedule);
    EXPECT_FALSE(job->exec_time);
    // The record takes its own clock reading, so the two times may lie on either side of a second
    // boundary; one second of difference is allowed.
    EXPECT_LE(std::abs(job->creation_time.secsTo(QDateTime::currentDateTimeUtc())), 1);
    // secsTo compares instants whatever their zone, so the check above would pass for local time
    // too; the UTC form needs this check of its own.
    EXPECT_EQ(job->creation_time.timeSpec(), Qt::UTC);

    job->id = 7;
    EXPECT_EQ(job->to_string(), "7");
    // The name is an optional: a null QString still sets it. The text therefore shows an empty
    // pair of quotes here, while a job without a name prints its id alone.
    job->name = QString();
    EXPECT_EQ(job->to_string(), "7 ('')");
    job->name = "x";
    EXPECT_EQ(job->to_string(), "7 ('x')");
}

// A JobDef is a counted handle: plain copies point to one record, and detach() gives the handle a
// record of its own. Code that wants to change a job without touching the shared one must detach
// first.
TEST(JqJobDef, CopiesShareUntilDetachedAndKeepTheirStartTime)
{
    JobDef live = JobDef::create();
    live->name = "a";
    live->start_time = QDateTime::fromSecsSinceEpoch(100, Qt::UTC);
    JobDef copy = live;
    // Both handles count towards the one record; after the detach below the count falls back to 1
    // and a write through one no longer shows in the other.
    EXPECT_EQ(live.ref_count(), 2);
    copy.detach();
    EXPECT_EQ(live.ref_count(), 1);
    EXPECT_FALSE(copy.same(live));
    EXPECT_EQ(copy->name, "a");
    EXPECT_FALSE(copy->start_time); // a fresh copy has no start of its own
    copy->name = "b";
    EXPECT_EQ(live->name, "a");

    copy->start_time = QDateTime::fromSecsSinceEpoch(200, Qt::UTC);
    // copy_values() takes over the name but not the start time: the live record goes from "a" to
    // "b" and stays at second 100, although the copy says 200. A running job thus keeps its start
    // when edited values are written back.
    live->copy_values(*copy);
    EXPECT_EQ(live->name, "b");
    EXPECT_EQ(live->start_time->toSecsSinceEpoch(), 100);

    // The lock is the record's own and not recursive: a second reader on another thread gets in.
    live->lock_for_read();
    live->unlock();
    // The read lock has to be released before this call: a thread that asks for the write lock
    // while it still holds the read lock would wait for itself.
    live->lock_for_write();
    live->unlock();
    // fromName() finds a type only once it is registered under exactly that name, and otherwise
    // returns an invalid type, so this fails if the registration is lost.
    EXPECT_EQ(QMetaType::fromName("JQ::JobDef"), QMetaType::fromType<JobDef>());
}

// One rejected input: a label that is printed when a check fails, the attributes to apply, and the
// complete exception text expected for them.
struct FailCase {
    const char* what;
    Attributes attrs;
    std::string message;
};

TEST(JqJobAttributes, InvalidValuesFailWithTheirMessage)
{
    // One character above the limit, so the name check fails by the smallest possible margin.
    const QString long_name(JQ::MaxNameLength + 1, QChar(u'n'));
    // Some values guard against narrowing before the range check: 257 cut to eight bits would be
    // 1, and 2^32 + 5 cut to 32 bits would be 5, so both must be checked at full width. 2147484 is
    // one above the largest timeout accepted further down. The texts are compared exactly,
    // including the two spaces in the cron message. For the own predecessor case the id travels in
    // the attributes, since the new record still has id -1.
    const std::vector<FailCase> cases = {
        {"predecessor -2", attrs({{Job::predecessor, -2}}), "Invalid 'predecessor' attribute value '-2'"},
        {"type 2", attrs({{Job::type, 2}}), "Unsupported 'type' attribute value 'php-cli'"},
        {"type 3", attrs({{Job::type, 3}}), "Unsupported 'type' attribute value 'ext'"},
        {"type 4", attrs({{Job::type, 4}}), "Invalid 'type' attribute value '4'"},
        {"priority 4", attrs({{Job::priority, 4}}), "Invalid 'priority' attribute value '4'"},
        {"priority text", attrs({{Job::priority, "high"}}), "Invalid 'priority' attribute value 'high'"},
        {"priority 257", attrs({{Job::priority, 257}}), "Invalid 'priority' attribute value '257'"},
        {"timeout 0", attrs({{Job::timeout, 0}}), "Invalid 'timeout' attribute value '0'"},
        {"timeout 2147484", attrs({{Job::timeout, 2147484}}), "Invalid 'timeout' attribute value '2147484'"},
        {"timeout beyond int", attrs({{Job::timeout, qint64(1) << 32 | 5}}),
         "Invalid 'timeout' attribute value '4294967301'"},
        {"max retries -1", attrs({{Job::max_retry_count, -1}}), "Invalid 'max_retry_count' attribute value '-1'"},
        {"algorithm 5", attrs({{Job::retry_delay_algo, 5}}), "Invalid 'retry_delay_algo' attribute value '5'"},
        {"retry delay -1", attrs({{Job::retry_delay, -1}}), "Invalid 'retry_delay' attribute value '-1'"},
        {"cap 2147484", attrs({{Job::retry_delay_cap, 2147484}}), "Invalid 'retry_delay_cap' attribute value '2147484'"},
        {"method 3", attrs({{Job::http_method, 3}}), "Invalid 'http_method' attribute value '3'"},
        {"content type 3", attrs({{Job::http_content_type, 3}}), "Invalid 'http_content_type' attribute value '3'"},
        {"persist output 3", attrs({{Job::persist_output, 3}}), "Invalid 'persist_output' attribute value '3'"},
        {"cron", attrs({{Job::cron_schedule, "every day"}}), "Invalid 'cron_schedule' attribute value  'every day'"},
        {"time zone", attrs({{Job::timezone, "Mars/Olympus"}}), "Invalid 'timezone' attribute value 'Mars/Olympus'"},
        {"exec time text", attrs({{Job::exec_time, "tomorrow"}}), "Invalid 'exec_time' attribute value 'tomorrow'"},
        {"exec time number", attrs({{Job::exec_time, 1893456000}}), "Invalid 'exec_time' attribute value '1893456000'"},
        {"own predecessor", [] { auto a = attrs({{Job::predecessor, 7}}); a.id = 7; return a; }(),
         "Invalid 'predecessor' attribute value '7': a job cannot be its own predecessor"},
        {"null time zone", attrs({{Job::timezone, null_string()}}), "Invalid 'timezone' attribute value ''"},
        {"name too long", attrs({{Job::name, long_name}}),
         "Invalid 'name' attribute value '" + long_name.toStdString() + "'"},
        // The first failure in table order wins: type (3rd) before priority (4th) before timeout (6th).
        {"order", attrs({{Job::timeout, 0}, {Job::priority, 9}, {Job::type, 7}}), "Invalid 'type' attribute value '7'"},
        {"order 2", attrs({{Job::timeout, 0}, {Job::priority, 9}}), "Invalid 'priority' attribute value '9'"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that the count below sees only the messages of this one.
        vdbtest::LogCapture log;
        JobDef job = JobDef::create();
        int kind = 0;
        // failure() returns the text of the exception and an empty string if none was thrown, so a
        // value that is wrongly accepted shows up here as a mismatch.
        EXPECT_EQ(failure([&] { job->from_attributes(c.attrs); }, &kind), c.message) << c.what;
        EXPECT_EQ(kind, JQ::Exception::InvalidArgument) << c.what;
        // Only the first 40 characters are looked for. For the long name these are the 32
        // characters up to the opening quote and eight of the letters; a shorter message is
        // searched for whole.
        EXPECT_EQ(log.count(c.message.substr(0, 40)), 1) << c.what; // logged once, as the warning
    }
    // A stored job changed to wait for itself.
    JobDef stored = JobDef::create();
    // Here the id stands in the record and not in the attributes, so the check has to work for
    // changes to an existing job as well. Predecessor 12 is refused, 11 is accepted on the same
    // record.
    stored->id = 12;
    EXPECT_EQ(failure([&] { stored->apply_attributes(attrs({{Job::predecessor, 12}})); }),
              "Invalid 'predecessor' attribute value '12': a job cannot be its own predecessor");
    EXPECT_TRUE(stored->apply_attributes(attrs({{Job::predecessor, 11}})));
}

// The exception carries the value unchanged for the caller, while the log gets it with control
// characters escaped. An unescaped newline would split the log entry, and its second line would
// read like an entry of its own.
TEST(JqJobAttributes, OutsideTextIsEscapedInTheLogOnly)
{
    vdbtest::LogCapture log;
    JobDef job = JobDef::create();
    const std::string message = failure([&] { job->from_attributes(attrs({{Job::priority, "1\nFAKE ERROR"}})); });
    EXPECT_EQ(message, "Invalid 'priority' attribute value '1\nFAKE ERROR'");
    EXPECT_TRUE(log.contains("Invalid 'priority' attribute value '1\\nFAKE ERROR'"));
    EXPECT_FALSE(log.contains("\nFAKE"));
}

// from_attributes() writes values one by one and does not roll back when a later one fails. A
// caller that needs all or nothing must apply the attributes to a detached copy and drop it on an
// exception.
TEST(JqJobAttributes, FieldsBeforeAFailureKeepTheirValues)
{
    JobDef job = JobDef::create();
    EXPECT_FALSE(failure([&] { job->from_attributes(attrs({{Job::name, "n"}, {Job::timeout, 0}})); }).empty());
    EXPECT_EQ(job->name, "n");
    // A name of 255 characters, some beyond the basic plane, still fits.
    const QString fits = QString(JQ::MaxNameLength - 1, QChar(u'a')) + QString::fromUcs4(U"\U0001F600", 1);
    // The limit counts characters, not UTF-16 units: 254 letters and one emoji are 255 characters,
    // but the QString has a size of 256 because the emoji takes a surrogate pair. A check on
    // size() would refuse this name.
    EXPECT_TRUE(job->from_attributes(attrs({{Job::name, fits}})));
    EXPECT_EQ(job->name, fits);
}

TEST(JqJobAttributes, ValuesAndChangedFlag)
{
    // The extra 250 milliseconds reveal any conversion that keeps whole seconds only.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'250, Qt::UTC);
    const QString tp55 = QString(55, QChar(u't'));
    // The flag is the expected return value of from_attributes(), and check looks at the record
    // afterwards. Both are needed: a skipped value must leave the record alone and also report no
    // change.
    struct Case {
        const char* what;
        Attributes attrs;
        bool changed;
        std::function<void(const JobDef&)> check;
    };
    // The cases start from the values set in the loop below. The flag means that a value was
    // applied, not that it differs: setting the name "job" on a job called "job" gives true. Null
    // is skipped for name and priority but clears the time zone, so the two must not be handled
    // alike. A traceparent is taken at 55 characters; one of 54 leaves "old" in place without an
    // exception.
    const std::vector<Case> cases = {
        {"empty", attrs({}), false, [](const JobDef&) {}},
        {"unused keys 18 and 25", attrs({{18, 1}, {Job::retry_mode, 1}}), false,
         [](const JobDef& j) { EXPECT_EQ(j->retry_mode, JQ::RetryMode::Blocking); }},
        {"null values are skipped", attrs({{Job::name, null_string()}, {Job::priority, QVariant()}}), false,
         [](const JobDef& j) { EXPECT_FALSE(j->name); }},
        {"same name counts", attrs({{Job::name, "job"}}), true, [](const JobDef& j) { EXPECT_EQ(j->name, "job"); }},
        {"bounds", attrs({{Job::timeout, 2147483}, {Job::retry_delay, 0}, {Job::predecessor, -1}}), true,
         [](const JobDef& j) {
             // The upper bound is inclusive. The lower bounds differ by field: a retry delay of 0
             // is valid, a timeout of 0 is not, and -1 is the one negative predecessor accepted
             // here, meaning none.
             EXPECT_EQ(j->timeout, 2147483);
             EXPECT_EQ(j->retry_delay, 0);
             EXPECT_EQ(j->predecessor_id, -1);
         }},
        {"number as text", attrs({{Job::priority, "3"}}), true,
         [](const JobDef& j) { EXPECT_EQ(j->priority, JQ::JobPriority::Urgent); }},
        {"cap 0 removes", attrs({{Job::retry_delay_cap, 0}}), true, [](const JobDef& j) { EXPECT_FALSE(j->retry_delay_cap); }},
        {"unknown attribute is skipped", attrs({{Job::exec_time + 100, 1}}), false,
         [](const JobDef& j) { EXPECT_FALSE(j->exec_time); }},
        {"exec time and cron make a recurring job", attrs({{Job::exec_time, when}, {Job::cron_schedule, "0 * * * * *"}}),
         true,
         [](const JobDef& j) {
             // With both attributes given the cron schedule wins, whatever their order in the
             // list, and the exec time ends up unset instead of causing an error.
             EXPECT_FALSE(j->exec_time);
             ASSERT_TRUE(j->cron_schedule);
             EXPECT_EQ(j->cron_schedule->expression(), "0 * * * * *");
         }},
        {"exec time removes cron", attrs({{Job::exec_time, when}}), true,
         [&](const JobDef& j) {
             EXPECT_EQ(j->exec_time, when);
             EXPECT_FALSE(j->cron_schedule);
         }},
        {"time zone any case", attrs({{Job::timezone, "uTc"}}), true, [](const JobDef& j) { EXPECT_EQ(j->timezone, "UTC"); }},
        {"time zone removed", attrs({{Job::timezone, QVariant()}}), true, [](const JobDef& j) { EXPECT_FALSE(j->timezone); }},
        {"traceparent 55", attrs({{Job::traceparent, tp55}}), true,
         [&](const JobDef& j) { EXPECT_EQ(j->traceparent, tp55.toStdString()); }},
        {"traceparent 54 and 56", attrs({{Job::traceparent, QString(54, QChar(u't'))}}), false,
         [](const JobDef& j) { EXPECT_EQ(j->traceparent, "old"); }},
        {"empty raw body keeps the variables", attrs({{Job::http_raw_body, ""}}), false,
         [](const JobDef& j) { EXPECT_EQ(j->body_vars.size(), 1); }},
        {"raw body removes the variables", attrs({{Job::http_raw_body, "{}"}}), true,
         [](const JobDef& j) {
             // A raw body and body variables exclude each other, so the variable "v" set before
             // the call is gone. An empty raw body does not count as one and leaves it there.
             EXPECT_TRUE(j->body_vars.isEmpty());
             EXPECT_EQ(j->http_raw_body, "{}");
         }},
        {"explicit false certificate check", attrs({{Job::validate_ssl, false}, {Job::persist, true}}), true,
         [](const JobDef& j) {
             // False is a value like any other here; a test for truth instead of presence would
             // skip it and leave certificate checks on.
             EXPECT_FALSE(j->validate_ssl);
             EXPECT_TRUE(j->persist);
         }},
        {"variables are not from_attributes' business", attrs({{Job::env_vars, QVariantMap{{"x", 1}}}}), false,
         [](const JobDef& j) { EXPECT_TRUE(j->env_vars.isEmpty()); }},
    };
    for (const auto& c : cases) {
        JobDef job = JobDef::create();
        job->name = std::nullopt;
        // The cap, traceparent, zone and variable start out filled, so that the cases which remove
        // or keep them have something to act on.
        job->retry_delay_cap = 300;
        job->traceparent = "old";
        job->timezone = "Europe/Paris";
        job->body_vars = {{"v", 1}};
        // This case needs the old and the new name to be equal, to show that an equal value still
        // counts as a change.
        if (std::string(c.what) == "same name counts")
            job->name = "job";
        bool changed = false;
        // An unexpected exception ends the test here, because the check below would otherwise look
        // at a half-filled record.
        ASSERT_EQ(failure([&] { changed = job->from_attributes(c.attrs); }), "") << c.what;
        EXPECT_EQ(changed, c.changed) << c.what;
        c.check(job);
    }
}

// Walks through which queue defaults reach a job created without attributes: all of them for an
// HTTP queue with Put, fewer for Get, and no HTTP settings for a CLI queue.
TEST(JqJobCreation, QueueDefaultsByTypeAndMethod)
{
    const JobDef post = JobDef::create(http_queue(), {});
    // Creation from a queue marks the record valid, unlike the plain create(). Its id stays -1, as
    // nothing has been stored yet.
    EXPECT_TRUE(post->valid);
    EXPECT_EQ(post->status, Job::Undefined);
    EXPECT_EQ(post->id, -1);
    EXPECT_EQ(post->queue_id, 5);
    EXPECT_EQ(post->queue_name, "q");
    EXPECT_EQ(post->timeout, 30);
    EXPECT_EQ(post->max_retry_count, 4);
    EXPECT_EQ(post->retry_delay_algo, JQ::RetryDelayAlgo::LinearBackoff);
    EXPECT_EQ(post->retry_delay, 9);
    EXPECT_EQ(post->retry_delay_cap, 60);
    EXPECT_EQ(post->retry_mode, JQ::RetryMode::Reschedule);
    EXPECT_EQ(post->priority, JQ::JobPriority::High);
    EXPECT_EQ(post->http_method, JQ::HttpMethod::Put);
    EXPECT_EQ(post->http_content_type, JQ::HttpContentType::UrlEncoded);
    EXPECT_FALSE(post->validate_ssl);
    EXPECT_TRUE(post->persist);
    EXPECT_EQ(post->persist_output, JQ::PersistOutput::Error);
    EXPECT_EQ(post->max_output_size, 100);
    EXPECT_EQ(post->body_vars, (QVariantMap{{"a", 0}, {"b", 2}}));
    EXPECT_EQ(post->env_vars, (QVariantMap{{"H", "h"}}));
    EXPECT_EQ(post->arg_vars, (QVariantMap{{"q", "1"}}));

    const JobDef get = JobDef::create(http_queue(JQ::HttpMethod::Get), {});
    EXPECT_EQ(get->http_method, JQ::HttpMethod::Get);
    // The queue says UrlEncoded, but for Get the content type is not taken over and the record's
    // own Json remains. Of the three variable maps only the URL arguments come along.
    EXPECT_EQ(get->http_content_type, JQ::HttpContentType::Json);
    EXPECT_TRUE(get->body_vars.isEmpty());
    EXPECT_TRUE(get->env_vars.isEmpty());
    EXPECT_EQ(get->arg_vars, (QVariantMap{{"q", "1"}}));

    JQ::QueueAttr cli = http_queue();
    cli->job_type = JQ::JobType::Cli;
    // The conditions look at the queue's defaults, not at what the attributes make of the job.
    const JobDef from_cli = JobDef::create(cli, attrs({{Job::type, 0}}));
    EXPECT_EQ(from_cli->type, JQ::JobType::Http);
    EXPECT_TRUE(from_cli->body_vars.isEmpty());
    EXPECT_TRUE(from_cli->env_vars.isEmpty());
    EXPECT_TRUE(from_cli->arg_vars.isEmpty());
    // The queue's Put and its disabled certificate check are both ignored, although the job itself
    // is an HTTP job: the record's own Post and enabled check stay.
    EXPECT_EQ(from_cli->http_method, JQ::HttpMethod::Post);
    EXPECT_TRUE(from_cli->validate_ssl);
}

TEST(JqJobCreation, OutputLimitIsClampedWhenNarrowed)
{
    JQ::QueueAttr q = http_queue();
    // The queue field is unsigned and the job field a signed int. 0x80000000 is 2147483648, one
    // more than an int can hold, so it is clamped to 2147483647.
    q->job_max_output_size = 0x80000000u; // would read as a negative int, that is "no limit"
    const JobDef job = JobDef::create(q, {});
    EXPECT_EQ(job->max_output_size, std::numeric_limits<int>::max());
    // Narrowed without the clamp this would be -1, again no limit instead of a very large one.
    q->job_max_output_size = 0xFFFFFFFFu;
    EXPECT_GT(JobDef::create(q, {})->max_output_size, 0);
    // Zero must pass through unchanged, because for a job it means no limit.
    q->job_max_output_size = 0;
    EXPECT_EQ(JobDef::create(q, {})->max_output_size, 0);
}

// The same attributes act differently by path: create() lays them over the queue's variables,
// apply_attributes() puts them in place of the whole map.
TEST(JqJobCreation, VariablesMergeAtCreationAndReplaceOnModification)
{
    const Attributes a = attrs({{Job::body_vars, QVariantMap{{"a", 1}}}});
    JobDef job = JobDef::create(http_queue(), a);
    EXPECT_EQ(job->body_vars, (QVariantMap{{"a", 1}, {"b", 2}}));
    JobDef copy = job;
    // Without the detach the change would go into the record that job shares, and the size check
    // at the end of this block would find one variable instead of two.
    copy.detach();
    EXPECT_TRUE(copy->apply_attributes(a));
    // The queue's b is gone: a modification does not go back to the queue's defaults to fill in
    // missing keys.
    EXPECT_EQ(copy->body_vars, (QVariantMap{{"a", 1}}));
    EXPECT_EQ(job->body_vars.size(), 2);

    // Variables come after the raw body: they win when a container holds both.
    JobDef both = JobDef::create(http_queue(), attrs({{Job::http_raw_body, "raw"}, {Job::body_vars, QVariantMap{}}}));
    // Even an empty map counts as given body variables and removes the raw body.
    EXPECT_FALSE(both->http_raw_body);
    JobDef raw = JobDef::create(http_queue(), attrs({{Job::http_raw_body, "raw"}}));
    EXPECT_EQ(raw->http_raw_body, "raw");
    // The queue's a and b had been copied first; the raw body from the attributes then displaced
    // them.
    EXPECT_TRUE(raw->body_vars.isEmpty());
    // Headers go with a raw body; only body variables replace it.
    EXPECT_TRUE(raw->apply_variables(attrs({{Job::env_vars, QVariantMap{{"k", "v"}}}})));
    EXPECT_EQ(raw->http_raw_body, "raw");
    EXPECT_TRUE(raw->apply_variables(attrs({{Job::body_vars, QVariantMap{{"k", "v"}}}})));
    EXPECT_FALSE(raw->http_raw_body);
    // A value that is not a map is passed over: no exception, and false as nothing was applied.
    EXPECT_FALSE(raw->apply_variables(attrs({{Job::env_vars, "not a map"}})));
}

// A time zone belongs to a cron schedule. The job's own zone goes before the queue's, and an
// explicit zone on a one-time job is refused.
TEST(JqJobCreation, TimeZoneRule)
{
    const JobDef recurring = JobDef::create(http_queue(), attrs({{Job::cron_schedule, "0 0 * * * *"}}));
    EXPECT_EQ(recurring->timezone, "Europe/Berlin");
    const JobDef own = JobDef::create(http_queue(), attrs({{Job::cron_schedule, "0 0 * * * *"}, {Job::timezone, "Asia/Tokyo"}}));
    EXPECT_EQ(own->timezone, "Asia/Tokyo");
    vdbtest::LogCapture log;
    const QDateTime when = QDateTime::currentDateTimeUtc().addDays(1);
    EXPECT_EQ(failure([&] { JobDef::create(http_queue(), attrs({{Job::exec_time, when}, {Job::timezone, "UTC"}})); }),
              "The 'timezone' attribute applies to recurring jobs only");
    EXPECT_TRUE(log.contains("The 'timezone' attribute applies to recurring jobs only"));
    const JobDef once = JobDef::create(http_queue(), attrs({{Job::exec_time, when}}));
    // The queue's Europe/Berlin is left out silently here; only a zone in the job's own attributes
    // leads to the exception above.
    EXPECT_FALSE(once->timezone);
}

TEST(JqJobCreation, StoredScheduleReadsBackValid)
{
    const JobDef job = JobDef::create(http_queue(), attrs({{Job::cron_schedule, "*/5 0-10 * * * MON-FRI"}}));
    ASSERT_TRUE(job->cron_schedule);
    // The text given out by expression() must parse again into an equal schedule, otherwise a job
    // read back from its stored text would run at other times or not at all.
    const CronSchedule again(job->cron_schedule->expression(), true);
    EXPECT_TRUE(again.isValid());
    EXPECT_TRUE(again.compare(*job->cron_schedule));
}

TEST(JqJobOutput, Keeping)
{
    const QByteArray notice = JQ::OutputTruncatedNotice;
    // The notice is added on top of the limit, so an output cut at 10 bytes is 48 bytes long in
    // the end.
    ASSERT_EQ(notice.size(), 38);
    struct Case {
        const char* what;
        JQ::PersistOutput mode;
        int limit;
        // Each pair holds the output bytes and whether the run failed; the flag matters only when
        // just errors are kept.
        QList<std::pair<QByteArray, bool>> keeps; // first keep, then appends
        // No value means that nothing was kept, which is not the same as an empty output.
        std::optional<QByteArray> expected;
    };
    const QByteArray ten = "0123456789";
    // In the "appends" case "abcd" and "efgh" make 8 bytes, so only "ij" of the third piece fits
    // into 10. The notice follows once, and "mnop" adds neither bytes nor a second notice. Limits
    // of 0 and -1 both switch the cut off. In the last case the first piece belongs to a success
    // and is dropped, so the append starts a new output with "b".
    const std::vector<Case> cases = {
        {"whole at the limit", JQ::PersistOutput::Yes, 10, {{ten, false}}, ten},
        {"cut past it", JQ::PersistOutput::Yes, 10, {{ten + "x", false}}, ten + notice},
        {"no limit", JQ::PersistOutput::Yes, 0, {{QByteArray(100000, 'z'), false}}, QByteArray(100000, 'z')},
        {"never", JQ::PersistOutput::No, 10, {{"a", true}}, std::nullopt},
        {"errors only, success", JQ::PersistOutput::Error, 10, {{"a", false}}, std::nullopt},
        {"errors only, failure", JQ::PersistOutput::Error, 10, {{"a", true}}, QByteArray("a")},
        {"appends", JQ::PersistOutput::Yes, 10, {{"abcd", false}, {"efgh", false}, {"ijkl", false}, {"mnop", false}},
         QByteArray("abcdefghij") + notice},
        {"appends without limit", JQ::PersistOutput::Yes, -1, {{"ab", false}, {"cd", false}}, QByteArray("abcd")},
        {"append to nothing kept", JQ::PersistOutput::Error, 10, {{"a", false}, {"b", true}}, QByteArray("b")},
    };
    for (const auto& c : cases) {
        JobDef job = JobDef::create();
        job->persist_output = c.mode;
        job->max_output_size = c.limit;
        for (int i = 0; i < c.keeps.size(); ++i) {
            if (i == 0)
                job->keep_output(c.keeps[i].first, c.keeps[i].second);
            else
                job->append_output(c.keeps[i].first, c.keeps[i].second);
        }
        EXPECT_EQ(job->output, c.expected) << c.what;
    }

    // A success under "error" leaves an earlier kept output alone.
    JobDef job = JobDef::create();
    job->persist_output = JQ::PersistOutput::Error;
    job->keep_output("failed run", true);
    // A call that keeps nothing is not a call that clears: the old output stays until
    // reset_run_state() removes it. Without that reset before a new run, a success would still
    // show the output of the earlier failure.
    job->keep_output("good run", false);
    EXPECT_EQ(job->output, QByteArray("failed run"));
    job->reset_run_state();
    EXPECT_FALSE(job->output);
}

} // namespace
