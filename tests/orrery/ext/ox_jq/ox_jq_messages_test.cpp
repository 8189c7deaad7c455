// Job and queue records in the legacy and version-3 messages of the node protocol.

#include "jq_test_support.h"

#include "orrery/jobqueue.pb.h"
#include "vorn/jq.pb.h"

#include <QTimeZone>

#include <set>

using namespace jqtest;
using JQ::JobDef;
namespace Job = JQ::Job;
namespace Queue = JQ::Queue;

namespace {

// Collects only the entry ids of a protobuf map. Map iteration order is unspecified, so copying
// the keys into an ordered set lets a test compare them whatever the order.
template <typename Map>
std::set<int> keys(const Map& map)
{
    std::set<int> out;
    for (const auto& [k, v] : map)
        out.insert(k);
    return out;
}

// Leaves type, name, body, time zone and completion time as create() set them, so the tests can
// check which entries appear or stay absent when a caller sets nothing more.
JobDef http_job(JQ::HttpMethod method)
{
    JobDef job = JobDef::create();
    job->id = 11;
    job->queue_id = 3;
    job->queue_name = "q";
    job->target = "https://example.test/run";
    job->http_method = method;
    job->status = Job::Scheduled;
    return job;
}

// Entries expected for HTTP and CLI jobs alike. They are written even where the test leaves the
// field at its default: the CLI job sets no target, yet its message must carry that entry.
const std::set<int> k_common = {Job::type, Job::queue, Job::priority, Job::timeout, Job::max_retry_count,
                                Job::retry_delay_algo, Job::retry_delay, Job::target, Job::env_vars,
                                Job::persist, Job::persist_output};

// Takes the base by value, so k_common stays unchanged and calls can build on each other's result.
std::set<int> with(std::set<int> base, std::initializer_list<int> more)
{
    base.insert(more);
    return base;
}

TEST(JqMessages, EntriesByTypeAndMethod)
{
    struct Case {
        const char* what;
        JobDef job;
        // Also the base for the version-3 expectation, which adds just retry_mode to it.
        std::set<int> legacy;
    };
    // A raw body yields http_raw_body and no body_vars. The PUT case below sets no raw body and
    // gets body_vars instead, while GET has neither of them and no content type.
    JobDef raw = http_job(JQ::HttpMethod::Post);
    raw->http_raw_body = "{\"a\":1}";
    JobDef cli = JobDef::create();
    cli->type = JQ::JobType::Cli;
    cli->env_vars = {{"PATH", "/bin"}};
    const std::vector<Case> cases = {
        {"get", http_job(JQ::HttpMethod::Get), with(k_common, {Job::http_method, Job::arg_vars, Job::validate_ssl})},
        {"post with raw body", raw,
         with(k_common, {Job::http_method, Job::http_content_type, Job::http_raw_body, Job::arg_vars, Job::validate_ssl})},
        {"put with variables", http_job(JQ::HttpMethod::Put),
         with(k_common, {Job::http_method, Job::http_content_type, Job::body_vars, Job::arg_vars, Job::validate_ssl})},
        {"cli", cli, k_common},
    };
    for (const auto& c : cases) {
        vorn::protobuf::JQ::Job legacy;
        c.job->to_protobuf(legacy);
        // Comparing whole sets makes an unexpected extra entry fail as well as a missing one.
        EXPECT_EQ(keys(legacy.attributes().attributes()), c.legacy) << c.what;
        orrery::rpc::jobqueue::v1::Job v1;
        c.job->to_protobuf(v1, 20260811);
        // None of these jobs sets a time zone, so no timezone entry is expected even at the
        // version that supports it.
        EXPECT_EQ(keys(v1.definition().attributes().attributes()), with(c.legacy, {Job::retry_mode})) << c.what;
    }

    vorn::protobuf::JQ::Job put;
    http_job(JQ::HttpMethod::Put)->to_protobuf(put);
    // Body variables that were never set still go out, as an empty JSON object.
    EXPECT_EQ(put.attributes().attributes().at(Job::body_vars).json_value(), "{}");
    EXPECT_EQ(put.attributes().attributes().at(Job::validate_ssl).bool_value(), true);
    EXPECT_EQ(put.attributes().attributes().at(Job::target).string_value(), "https://example.test/run");
    vorn::protobuf::JQ::Job cli_msg;
    cli->to_protobuf(cli_msg);
    EXPECT_EQ(cli_msg.attributes().attributes().at(Job::env_vars).json_value(), "{\"PATH\":\"/bin\"}");
}

// Checks both sides of the version boundary: 20260810 must omit the time zone entries and 20260811
// must include them.
TEST(JqMessages, TimeZoneFollowsTheApiVersion)
{
    JobDef job = http_job(JQ::HttpMethod::Get);
    job->cron_schedule = CronSchedule("0 0 * * * *", true);
    job->timezone = "Asia/Tokyo";
    job->retry_mode = JQ::RetryMode::Reschedule;

    orrery::rpc::jobqueue::v1::Job old_peer;
    job->to_protobuf(old_peer, 20260810);
    EXPECT_FALSE(old_peer.definition().attributes().attributes().contains(Job::timezone));
    orrery::rpc::jobqueue::v1::Job new_peer;
    job->to_protobuf(new_peer, 20260811);
    EXPECT_EQ(new_peer.definition().attributes().attributes().at(Job::timezone).string_value(), "Asia/Tokyo");
    EXPECT_EQ(new_peer.definition().attributes().attributes().at(Job::retry_mode).int_value(), 1);
    EXPECT_EQ(new_peer.definition().attributes().attributes().at(Job::cron_schedule).string_value(), "0 0 * * * *");
    EXPECT_TRUE(new_peer.definition().recurring());

    // The legacy overload takes no API version, so time zone and retry mode are left out even
    // though both are set on this job.
    vorn::protobuf::JQ::Job legacy;
    job->to_protobuf(legacy);
    EXPECT_FALSE(legacy.attributes().attributes().contains(Job::timezone));
    EXPECT_FALSE(legacy.attributes().attributes().contains(Job::retry_mode));

    // The queue sets no time zone, yet the newer message carries "UTC". A job without one has no
    // such entry at all.
    JQ::QueueAttr q = JQ::QueueAttr::create(nullptr, "q");
    orrery::rpc::jobqueue::v1::Queue q_old;
    q->to_protobuf(q_old, 20260810);
    EXPECT_FALSE(q_old.attributes().attributes().contains(Queue::job_timezone));
    orrery::rpc::jobqueue::v1::Queue q_new;
    q->to_protobuf(q_new, 20260811);
    EXPECT_EQ(q_new.attributes().attributes().at(Queue::job_timezone).string_value(), "UTC");
}

TEST(JqMessages, RunValuesAndZeroBytes)
{
    JobDef job = http_job(JQ::HttpMethod::Post);
    // The last three digits are milliseconds: 1'700'000'000'250 splits into 1'700'000'000 seconds
    // and 250 ms, which the message holds as 250'000'000 nanos.
    job->exec_time = QDateTime::fromMSecsSinceEpoch(1'700'000'000'250, Qt::UTC);
    job->scheduled_time = *job->exec_time;
    job->creation_time = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
    // The explicit length keeps the bytes after the zero: 6 + 1 + 5 = 12. Without it the literal
    // would end at "before".
    job->output = QByteArray("before\0after", 12);
    job->env = QByteArray("A=1\0B=2", 7);
    job->args = "x=1";
    job->retry_count = 3;

    vorn::protobuf::JQ::Job legacy;
    job->to_protobuf(legacy);
    // Legacy text fields stop at the first zero byte, while the version-3 message below keeps all
    // 12 and 7 bytes.
    EXPECT_EQ(legacy.output(), "before");
    EXPECT_EQ(legacy.env(), "A=1");
    EXPECT_EQ(legacy.args(), "x=1");
    EXPECT_FALSE(legacy.has_body());
    EXPECT_EQ(legacy.retry_count(), 3);
    EXPECT_EQ(legacy.status(), int(Job::Scheduled));
    EXPECT_EQ(legacy.job_id(), 11);
    EXPECT_EQ(legacy.queue_name(), "q");
    EXPECT_EQ(legacy.scheduled_time().seconds(), 1'700'000'000);
    EXPECT_EQ(legacy.scheduled_time().nanos(), 250'000'000);
    EXPECT_FALSE(legacy.has_completion_time());
    // In the legacy message exec_time travels as an attribute entry, unlike scheduled_time, which
    // has its own field.
    const auto& exec = legacy.attributes().attributes().at(Job::exec_time).timestamp_value();
    EXPECT_EQ(exec.seconds(), 1'700'000'000);
    EXPECT_EQ(exec.nanos(), 250'000'000);

    orrery::rpc::jobqueue::v1::Job v1;
    job->to_protobuf(v1, 20260811);
    EXPECT_EQ(v1.run_info().output(), std::string("before\0after", 12));
    EXPECT_EQ(v1.definition().env(), std::string("A=1\0B=2", 7));
    EXPECT_EQ(v1.run_info().retry_count(), 3);
    EXPECT_EQ(v1.creation_time().seconds(), 1'600'000'000);
    EXPECT_FALSE(v1.job().has_name());
    EXPECT_EQ(v1.job().queue().name(), "q");

    // No status yet, no retries, a name.
    job->status = Job::Undefined;
    // A zero retry count is expected to be absent from both messages, not sent as 0.
    job->retry_count = 0;
    job->name = "n";
    // A fresh message is needed here, because the presence checks must not see fields filled by
    // the earlier call.
    vorn::protobuf::JQ::Job legacy2;
    job->to_protobuf(legacy2);
    EXPECT_FALSE(legacy2.has_status());
    EXPECT_FALSE(legacy2.has_retry_count());
    EXPECT_EQ(legacy2.attributes().attributes().at(Job::name).string_value(), "n");
    orrery::rpc::jobqueue::v1::Job v1b;
    job->to_protobuf(v1b, 20260811);
    EXPECT_FALSE(v1b.has_status());
    EXPECT_FALSE(v1b.run_info().has_retry_count());
    EXPECT_EQ(v1b.job().name(), "n");
}

TEST(JqMessages, QueueEntries)
{
    JQ::QueueAttr q = JQ::QueueAttr::create(nullptr, QString::fromUtf8("a\0b", 3));
    q->id = 4;
    q->status = Queue::Suspended;
    q->is_default = true;
    // Unlike a job's zero retry count, a zero jobs count must still be present in the version-3
    // message.
    q->jobs_count = 0;
    // With a zero delay and an empty cap, the exact set below expects no entry for either.
    q->job_retry_delay_sec = 0;
    q->job_retry_delay_cap_sec.reset();
    q->job_env_vars = {{"k", "v"}};

    vorn::protobuf::JQ::Queue legacy;
    q->to_protobuf(legacy);
    // The three-byte name is cut at its zero byte here, but arrives whole in the version-3
    // message.
    EXPECT_EQ(legacy.name(), "a");
    EXPECT_EQ(legacy.status(), 1);
    EXPECT_EQ(keys(legacy.attributes().attributes()),
              (std::set<int>{Queue::priority, Queue::job_type, Queue::job_priority, Queue::job_http_method,
                             Queue::job_http_content_type, Queue::job_timeout, Queue::job_retry_count,
                             Queue::job_retry_delay_algo, Queue::job_persist, Queue::job_persist_output,
                             Queue::job_validate_ssl, Queue::job_env_vars}));

    orrery::rpc::jobqueue::v1::Queue v1;
    q->to_protobuf(v1, 20260811);
    EXPECT_EQ(v1.queue().name(), std::string("a\0b", 3));
    EXPECT_TRUE(v1.is_default());
    EXPECT_TRUE(v1.has_jobs_count());
    EXPECT_EQ(keys(v1.attributes().attributes()).count(Queue::retry_mode), 1u);
    EXPECT_EQ(v1.attributes().attributes().at(Queue::job_env_vars).json_value(), "{\"k\":\"v\"}");
}

} // namespace
