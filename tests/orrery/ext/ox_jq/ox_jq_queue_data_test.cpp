// The queue record: directive defaults, detaching, and attributes with their checks and messages.

#include "jq_test_support.h"

using namespace jqtest;
using JQ::Attributes;
using JQ::QueueAttr;
namespace Queue = JQ::Queue;

namespace {

// A record takes its defaults from the Args it is created with; given a null pointer before any
// Args exists in this test, it shows the built-in values instead. The Args fields are set before
// create(), which reads them at that moment.
TEST(JqQueue, DefaultsFromTheDirectives)
{
    // Must stay ahead of the Args below, whose construction alone makes it the current instance.
    // The ID of -1 and the cleared valid flag mark a record that no attributes have filled yet.
    const QueueAttr plain = QueueAttr::create(nullptr);
    EXPECT_FALSE(plain->valid);
    EXPECT_EQ(plain->id, -1);
    EXPECT_EQ(plain->job_retry_delay_cap_sec, 300);
    EXPECT_EQ(plain->job_max_output_size, 64512u);
    EXPECT_TRUE(plain->job_validate_ssl);
    EXPECT_EQ(plain->job_timezone, "UTC");

    JQ::Args args;
    EXPECT_TRUE(args.validate_ssl);
    // Constructing an Args registers it, with no further call. ValuesAndChangedFlag depends on
    // this: it passes null to create() and still gets its directive's time zone.
    EXPECT_EQ(JQ::Args::instance(), &args);
    args.job_type = JQ::JobType::Cli;
    args.http_method = JQ::HttpMethod::Get;
    args.job_timeout = 9;
    args.job_retry_delay_cap = 0;
    args.timezone = "Europe/Berlin";
    args.validate_ssl = false;
    args.max_job_output_size = 2048;
    const QueueAttr q = QueueAttr::create(&args, "q");
    EXPECT_EQ(q->name, "q");
    EXPECT_EQ(q->job_type, JQ::JobType::Cli);
    EXPECT_EQ(q->job_http_method, JQ::HttpMethod::Get);
    EXPECT_EQ(q->job_timeout_sec, 9);
    // The directive and the attribute treat zero differently: here the optional holds 0, while a
    // zero sent through from_attributes() leaves it empty.
    EXPECT_EQ(q->job_retry_delay_cap_sec, 0); // present even when 0
    EXPECT_EQ(q->job_timezone, "Europe/Berlin");
    EXPECT_FALSE(q->job_validate_ssl); // an explicit false still works
    EXPECT_EQ(q->job_max_output_size, 2048u);
    EXPECT_EQ(q->priority, JQ::JobPriority::Normal);
}

// Copies of a QueueAttr share one record until detach() gives the caller its own. The new record
// carries the plain fields over but starts with an empty job list.
TEST(JqQueue, DetachedCloneHasNoJobs)
{
    QueueAttr q = QueueAttr::create(nullptr, "q");
    // One job in the list against a count of 3: the mismatch shows below that the count is copied
    // while the list is not.
    q->jobs.append(JQ::JobDef::create());
    q->jobs_count = 3;
    QueueAttr shared = q;
    EXPECT_EQ(q.ref_count(), 2);
    shared.detach();
    EXPECT_EQ(q.ref_count(), 1);
    EXPECT_TRUE(shared->jobs.isEmpty());
    EXPECT_EQ(shared->jobs_count, 3u);
    EXPECT_EQ(shared->name, "q");
    shared->name = "r";
    // Copies back from the detached record into the one that still owns a job, so an overwritten
    // list would show as size 0 instead of 1.
    q->copy_values(*shared);
    EXPECT_EQ(q->name, "r");
    EXPECT_EQ(q->jobs.size(), 1); // copy_values leaves the jobs alone
    // fromName() finds a type only once it has been registered, so equality proves the
    // registration under exactly this name.
    EXPECT_EQ(QMetaType::fromName("JQ::QueueAttr"), QMetaType::fromType<QueueAttr>());
}

// Each bad value must raise InvalidArgument with its exact text and log it once. When several are
// bad, the order of the attribute table decides which one is reported, not the order in which they
// were given.
TEST(JqQueueAttributes, InvalidValuesFailWithTheirMessage)
{
    const QString long_name(JQ::MaxNameLength + 1, QChar(u'q'));
    // Job types 2 and 3 are known but refused as "Unsupported", while 4 is outside the range and
    // "Invalid". The timeout bounds are exact: 2147483 is accepted in ValuesAndChangedFlag,
    // 2147484 fails here.
    const std::vector<std::pair<Attributes, std::string>> cases = {
        {attrs({{Queue::priority, 257}}), "Invalid 'priority' attribute value '257'"},
        {attrs({{Queue::job_type, 2}}), "Unsupported job 'type' attribute value 'php-cli'"},
        {attrs({{Queue::job_type, 4}}), "Invalid job 'type' attribute value '4'"},
        {attrs({{Queue::job_priority, -1}}), "Invalid job 'priority' attribute value '-1'"},
        {attrs({{Queue::job_http_content_type, 3}}), "Invalid job 'http_content_type' attribute value '3'"},
        {attrs({{Queue::job_http_method, "x"}}), "Invalid job 'http_method' attribute value 'x'"},
        {attrs({{Queue::job_timeout, 0}}), "Invalid job 'timeout' attribute value '0'"},
        {attrs({{Queue::job_timeout, 2147484}}), "Invalid job 'timeout' attribute value '2147484'"},
        {attrs({{Queue::job_retry_count, -1}}), "Invalid job 'max_retry_count' attribute value '-1'"},
        {attrs({{Queue::job_retry_delay_algo, 5}}), "Invalid job 'retry_delay_algo' attribute value '5'"},
        {attrs({{Queue::retry_mode, 2}}), "Invalid queue 'retry_mode' attribute value '2'"},
        {attrs({{Queue::job_retry_delay, 2147484}}), "Invalid job 'retry_delay' attribute value '2147484'"},
        {attrs({{Queue::job_retry_delay_cap, -1}}), "Invalid job 'retry_delay_cap' attribute value '-1'"},
        {attrs({{Queue::job_timezone, "Nowhere/Land"}}), "Invalid job 'timezone' attribute value 'Nowhere/Land'"},
        {attrs({{Queue::job_persist_output, 3}}), "Invalid job 'persist_output' attribute value '3'"},
        {attrs({{Queue::name, long_name}}), "Invalid 'name' attribute value '" + long_name.toStdString() + "'"},
        // Table order: the job type (3rd) before the timeout (7th) before the retry mode (10th).
        {attrs({{Queue::retry_mode, 9}, {Queue::job_timeout, 0}, {Queue::job_type, 3}}),
         "Unsupported job 'type' attribute value 'ext'"},
    };
    for (const auto& [a, message] : cases) {
        // A new capture for every case, so that the count of 1 below cannot include lines from the
        // cases before.
        vdbtest::LogCapture log;
        QueueAttr q = QueueAttr::create(nullptr);
        int kind = 0;
        EXPECT_EQ(failure([&] { q->apply_attributes(a); }, &kind), message);
        EXPECT_EQ(kind, JQ::Exception::InvalidArgument);
        // At most the first 40 characters are looked up, so the case with the overlong name is
        // matched by its beginning.
        EXPECT_EQ(log.count(message.substr(0, 40)), 1) << message;
    }
}

// The returned flag tells whether an attribute was applied, not whether a value differs. Some
// unusable values are skipped quietly, while those in InvalidValuesFailWithTheirMessage throw.
TEST(JqQueueAttributes, ValuesAndChangedFlag)
{
    // Not handed to any create() below; the records reach it through Args::instance(), so it has
    // to outlive them all.
    JQ::Args args;
    args.timezone = "America/New_York";
    {
        QueueAttr q = QueueAttr::create(nullptr);
        EXPECT_FALSE(q->from_attributes({}));
        EXPECT_TRUE(q->valid); // valid even when nothing applied
    }
    {
        QueueAttr q = QueueAttr::create(nullptr, "q");
        // A number as the name, the key 13 and a null string as the priority are all passed over
        // without an exception, hence false.
        EXPECT_FALSE(q->apply_attributes(attrs({{Queue::name, 5}, {13, 1}, {Queue::priority, null_string()}})));
        EXPECT_EQ(q->name, "q");
        // Setting the name it already has still returns true.
        EXPECT_TRUE(q->apply_attributes(attrs({{Queue::name, "q"}})));
        EXPECT_FALSE(q->from_attributes(attrs({{Queue::name, "other"}}))); // the name is apply_attributes' part
    }
    {
        QueueAttr q = QueueAttr::create(nullptr);
        // A null time zone is not skipped like the null priority above: it selects the directive's
        // zone and counts as a change.
        EXPECT_TRUE(q->from_attributes(attrs({{Queue::job_timezone, QVariant()}})));
        EXPECT_EQ(q->job_timezone, "America/New_York"); // the directive's zone
        // Zone names are accepted in another case and stored in their canonical spelling.
        EXPECT_TRUE(q->from_attributes(attrs({{Queue::job_timezone, "utc"}})));
        EXPECT_EQ(q->job_timezone, "UTC");
    }
    QueueAttr q = QueueAttr::create(nullptr);
    // Takes several values at the edge of their range, such as timeout 2147483 and retry delay 0,
    // plus a string where a map belongs.
    EXPECT_TRUE(q->from_attributes(attrs({
        {Queue::suspended, true},
        {Queue::priority, 3},
        {Queue::job_type, 1},
        {Queue::job_priority, 0},
        {Queue::job_http_content_type, 2},
        {Queue::job_http_method, 0},
        {Queue::job_timeout, 2147483},
        {Queue::job_retry_count, 7},
        {Queue::job_retry_delay_algo, 4},
        {Queue::retry_mode, 1},
        {Queue::job_retry_delay, 0},
        {Queue::job_retry_delay_cap, 0},
        {Queue::job_persist, true},
        {Queue::job_persist_output, 1},
        {Queue::job_validate_ssl, false},
        {Queue::job_body_vars, QVariantMap{{"b", 1}}},
        {Queue::job_env_vars, "not a map"},
    })));
    // The one boolean attribute sets both the current and the requested status.
    EXPECT_EQ(q->status, Queue::Suspended);
    EXPECT_EQ(q->requested_status, Queue::Suspended);
    EXPECT_EQ(q->priority, JQ::JobPriority::Urgent);
    EXPECT_EQ(q->job_type, JQ::JobType::Cli);
    EXPECT_EQ(q->job_priority, JQ::JobPriority::Low);
    EXPECT_EQ(q->job_http_content_type, JQ::HttpContentType::VornServer);
    EXPECT_EQ(q->job_http_method, JQ::HttpMethod::Get);
    EXPECT_EQ(q->job_timeout_sec, 2147483);
    EXPECT_EQ(q->job_retry_count, 7);
    EXPECT_EQ(q->job_retry_delay_algo, JQ::RetryDelayAlgo::DecorrelatedJitter);
    EXPECT_EQ(q->retry_mode, JQ::RetryMode::Reschedule);
    EXPECT_EQ(q->job_retry_delay_sec, 0);
    // Zero as an attribute means no cap, so the optional is empty rather than 0.
    EXPECT_FALSE(q->job_retry_delay_cap_sec);
    EXPECT_TRUE(q->job_persist);
    EXPECT_EQ(q->job_persist_output, JQ::PersistOutput::Yes);
    EXPECT_FALSE(q->job_validate_ssl);
    EXPECT_EQ(q->job_body_vars, (QVariantMap{{"b", 1}}));
    // The string given for the map raised nothing and left the map empty.
    EXPECT_TRUE(q->job_env_vars.isEmpty());
    // A second call on the same record changes what it names: the cap is present again, and false
    // brings the status back to Running.
    EXPECT_TRUE(q->from_attributes(attrs({{Queue::job_retry_delay_cap, 300}, {Queue::suspended, false}})));
    EXPECT_EQ(q->job_retry_delay_cap_sec, 300);
    EXPECT_EQ(q->status, Queue::Running);
}

// The new name is "#", the old name and a suffix with the queue ID. When that is too long, the old
// name is cut, never the suffix, so the ID stays readable.
TEST(JqQueue, DeletedNameFitsTheColumn)
{
    EXPECT_EQ(JQ::deleted_queue_name("reports", 7), "#reports (deleted #7)");
    const QString long_name(JQ::MaxNameLength, QChar(u'x'));
    // The suffix " (deleted #123456)" takes 18 characters and the leading "#" one, which leaves
    // MaxNameLength - 19 of the x's.
    const QString renamed = JQ::deleted_queue_name(long_name, 123456);
    EXPECT_EQ(renamed.size(), JQ::MaxNameLength);
    EXPECT_TRUE(renamed.endsWith(" (deleted #123456)"));
    EXPECT_TRUE(renamed.startsWith("#xxx"));
    // Characters beyond the basic plane count once and are never split.
    const QString wide = QString::fromUcs4(U"\U0001F600", 1).repeated(JQ::MaxNameLength);
    // Each of these characters takes two UTF-16 units, so size() would count them double; the
    // limit is checked on code points. The "#" and the 13 characters of " (deleted #1)" leave room
    // for MaxNameLength - 14 of them.
    const QString cut = JQ::deleted_queue_name(wide, 1);
    EXPECT_EQ(cut.toUcs4().size(), JQ::MaxNameLength);
    EXPECT_TRUE(cut.endsWith(" (deleted #1)"));
}

} // namespace
