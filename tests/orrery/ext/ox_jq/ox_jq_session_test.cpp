// The `jq` namespace outside the daemon: its name parsers, parameter helpers and views as tables,
// the attribute and import parsers' refusals in member order, and the dispatcher and the
// subscriptions against stand-in neighbours and a real manager on SQLite.

#include "jq_service_fixture.h"

#include <ox_jq_manager.h>
#include <ox_jq_refusal_warnings.h>
#include <jq_names.h>
#include <ox_jq_session.h>
#include <ox_jq_task_data.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

using namespace jqtest;
using JQ::Session;

namespace {

// Text that does not parse gives an empty object, not a failure: QJsonDocument::fromJson returns a
// null document and object() of that is empty. A typo in a literal therefore shows up only as a
// missing member later in the test.
QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// QJsonObject keeps its keys sorted, so this text is the same whatever order the members were
// inserted in. Expected strings must list members alphabetically at each level, as in id,
// jobs_count, name, or the comparison fails.
std::string compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The brackets let a bare scalar through the parser, which is portable only for an array or object
// at the top level: 42 is parsed as [42] and element 0 is returned. Text that does not parse
// leaves an empty array, and the result is then an undefined value.
QJsonValue value(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

TEST(JqNames, ParsersFoldAsciiCaseAndMatchWhole)
{
    // A plain function pointer is enough to run all the name parsers through one table, because
    // they share the signature from text to int.
    struct Case {
        int (*parse)(std::string_view);
        std::string_view text;
        int expected;
    };
    // An unknown name yields the number just past the last valid one, so the refusal value differs
    // by parser: 4 for job types and priorities, 3 for HTTP methods, 5 for delay algorithms.
    // Digits are no names, hence "2" gives 4 as a priority. The entry with an embedded NUL needs
    // its explicit length of 6, since a string_view made from a plain literal would end at the
    // NUL; the parser itself stops there and still finds http.
    const Case cases[] = {
        {JQ::job_type_from_name, "http", 0},
        {JQ::job_type_from_name, "HTTP", 0},
        {JQ::job_type_from_name, "Http", 0},
        {JQ::job_type_from_name, "htt", 4},
        {JQ::job_type_from_name, "http ", 4},
        {JQ::job_type_from_name, std::string_view("http\0x", 6), 0},
        {JQ::job_type_from_name, "php-cli", 2},
        {JQ::job_type_from_name, "ext", 3},
        {JQ::job_type_from_name, "", 4},
        {JQ::priority_from_name, "URGENT", 3},
        {JQ::priority_from_name, "2", 4},
        {JQ::priority_from_name, "", 4},
        {JQ::http_method_from_name, "Put", 2},
        {JQ::http_method_from_name, "", 3},
        {JQ::content_type_from_name, "vorn-server", 2},
        {JQ::content_type_from_name, "url_encoded", 3},
        {JQ::persist_output_from_name, "ERROR", 2},
        {JQ::persist_output_from_name, "", 3},
        {JQ::retry_delay_algo_from_name, "Exponential-Jitter", 3},
        {JQ::retry_delay_algo_from_name, "exponential", 5},
        {JQ::retry_delay_algo_from_name, "exponential-jitter2", 5},
        {JQ::retry_delay_algo_from_name, "", 5},
        {JQ::retry_mode_from_name, "Reschedule", 1},
        {JQ::retry_mode_from_name, "", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.parse(c.text), c.expected) << c.text;
    // The refusal value 4 has a printable name too, so the result of a failed parse can be passed
    // on to the name function. A negative number is covered in the same way below.
    EXPECT_STREQ(JQ::priority_name(4), "undef");
    EXPECT_STREQ(JQ::queue_status_name(1), "suspended");
    EXPECT_STREQ(JQ::queue_status_name(-1), "undef");
    EXPECT_STREQ(JQ::retry_delay_algo_name(4), "decorrelated-jitter");
}

TEST(JqParams, DateTimesOffsetsAndIsoTexts)
{
    // A fixed reference in UTC keeps the offsets independent of the clock and of the machine's
    // time zone.
    const QDateTime ref = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    struct Case {
        QVariant input;
        std::optional<qint64> seconds_after_ref; // nothing: refused
    };
    // Fields count from the right: one is seconds, two are minutes and seconds, three are hours,
    // minutes and seconds. "+2:30" is 2*60+30 = 150 and "+1::30" is 3600+0+30 = 3630, so an empty
    // field after the first counts as zero, while an empty first field is refused. One field may
    // reach 4294967295. The sum may go beyond that: 1193047*3600+1 = 4294969201, which 32 bits
    // would have turned into 1905.
    const Case offsets[] = {
        {QStringLiteral("+0"), 0},
        {QStringLiteral("+90"), 90},
        {QStringLiteral("+2:30"), 150},
        {QStringLiteral("+1:00:00"), 3600},
        {QStringLiteral("+1::30"), 3630},
        {QStringLiteral("+1:"), 60},
        {QStringLiteral("+1:2:3:4"), std::nullopt},
        {QStringLiteral("+:30"), std::nullopt},
        {QStringLiteral("+"), std::nullopt},
        {QStringLiteral("+1x"), std::nullopt},
        {QStringLiteral("+-1"), std::nullopt},
        {QStringLiteral("+4294967296"), std::nullopt},
        // Summed in 64 bits: far beyond a 32-bit wrap, still a real time.
        {QStringLiteral("+4294967295"), 4294967295LL},
        {QStringLiteral("+1193047:0:1"), 4294969201LL},
        // Beyond what the tables hold: refused, never wrapped.
        {QStringLiteral("+4294967295:4294967295:4294967295"), std::nullopt},
    };
    for (const Case& c : offsets) {
        const QDateTime t = Session::parse_date_time(c.input, ref);
        if (c.seconds_after_ref) {
            EXPECT_EQ(ref.secsTo(t), *c.seconds_after_ref) << c.input.toString().toStdString();
        } else {
            EXPECT_FALSE(t.isValid()) << c.input.toString().toStdString();
        }
    }
    // A text with its own offset is an absolute time, so the reference plays no part: 08:00 at
    // +01:00 becomes 07:00 UTC.
    const QDateTime iso = Session::parse_date_time(QStringLiteral("2026-03-01T08:00:00+01:00"), ref);
    EXPECT_EQ(iso, QDateTime(QDate(2026, 3, 1), QTime(7, 0), Qt::UTC));
    // QDateTime compares instants, so the equality above would also hold for a value still
    // carrying the +01:00 offset. The time spec has to be tested on its own.
    EXPECT_EQ(iso.timeSpec(), Qt::UTC);
    EXPECT_FALSE(Session::parse_date_time(QStringLiteral("tomorrow"), ref).isValid());
    // A whole number is taken as seconds since the epoch, not as an offset from the reference.
    // Only text with a leading plus is relative.
    EXPECT_EQ(Session::parse_date_time(value("1700000000").toVariant(), ref).toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(Session::parse_date_time(QVariant(qint64(5)), ref).toSecsSinceEpoch(), 5);
    // A number with a fraction is refused instead of being rounded, and a boolean is not read as 0
    // or 1.
    for (const char* refused : {"1700000000.5", "true", "null", "[]", "{}"})
        EXPECT_FALSE(Session::parse_date_time(value(refused).toVariant(), ref).isValid()) << refused;
}

TEST(JqParams, ValueTextsAndStoredValues)
{
    // This text ends up inside refusal messages, which is why numbers must come out as the client
    // wrote them: 42 without a decimal part, 0.1 without binary rounding digits.
    EXPECT_EQ(Session::json_value_text(value("42")), "42");
    EXPECT_EQ(Session::json_value_text(value("-1")), "-1");
    EXPECT_EQ(Session::json_value_text(value("1.5")), "1.5");
    EXPECT_EQ(Session::json_value_text(value("0.1")), "0.1");
    EXPECT_EQ(Session::json_value_text(value("true")), "true");
    EXPECT_EQ(Session::json_value_text(value("\"q1\"")), "q1");
    // Null, arrays and objects have no text form. A refusal that quotes such a value therefore
    // shows an empty pair of quotes.
    for (const char* empty : {"null", "[1]", "{\"a\":1}"})
        EXPECT_EQ(Session::json_value_text(value(empty)), "") << empty;

    EXPECT_EQ(Session::variant_to_json(true), QJsonValue(true));
    EXPECT_EQ(Session::variant_to_json(QVariant(quint32(7))), QJsonValue(7));
    // 2^40 does not fit 32 bits, so this catches a conversion that narrows the integer on its way
    // to JSON.
    EXPECT_EQ(Session::variant_to_json(QVariant(qint64(1) << 40)), QJsonValue(qint64(1) << 40));
    EXPECT_EQ(Session::variant_to_json(2.5), QJsonValue(2.5));
    EXPECT_EQ(Session::variant_to_json(QStringLiteral("x")), QJsonValue("x"));
    // Lists and maps are converted element by element, with the number, the text and the boolean
    // inside keeping their own JSON types.
    EXPECT_EQ(Session::variant_to_json(QVariantList{1, "a"}), QJsonValue(QJsonArray{1, "a"}));
    EXPECT_EQ(Session::variant_to_json(QVariantMap{{"k", false}}), QJsonValue(QJsonObject{{"k", false}}));
    // Raw bytes become null, just as an invalid variant does, and are not passed off as text.
    EXPECT_EQ(Session::variant_to_json(QByteArray("raw")), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(Session::variant_to_json(QVariant()), QJsonValue(QJsonValue::Null));
}

TEST(JqParams, QueueSelectors)
{
    ensure_app();
    vdbtest::LogCapture log;
    const QString long_name(300, QLatin1Char('n'));
    struct Case {
        // A case with an invalid expected variant must be refused. The message is optional, and
        // where it is left out the log is not looked at.
        QJsonValue input;
        QVariant expected; // invalid: refused
        const char* logged = nullptr;
    };
    // The JSON type decides the meaning of a bare value: "7" is a queue named 7, while 7 is the ID
    // 7 and true is the ID 1. Inside an object the member decides instead, so an id of "3" is the
    // number 3 and a name of 12 is the text 12. Zero passes as an ID, negatives do not. An empty
    // name beside an id is ignored, but a filled one makes the selector ambiguous and is refused.
    // Spaces in a name are kept.
    const Case cases[] = {
        {QJsonValue("q1"), QStringLiteral("q1")},
        {QJsonValue("7"), QStringLiteral("7")},
        {QJsonValue(" q "), QStringLiteral(" q ")},
        {QJsonValue(long_name), long_name},
        {QJsonValue(7), qint64(7)},
        {QJsonValue(0), qint64(0)},
        {QJsonValue(true), qint64(1)},
        {value("{\"id\": 3}"), qint64(3)},
        {value("{\"id\": \"3\"}"), qint64(3)},
        {value("{\"id\": 0}"), qint64(0)},
        {value("{\"id\": 3, \"name\": \"\"}"), qint64(3)},
        {value("{\"name\": \"q1\"}"), QStringLiteral("q1")},
        {value("{\"name\": 12}"), QStringLiteral("12")},
        {QJsonValue(""), {}, "Invalid queue value; expected a queue name or numeric ID value"},
        {QJsonValue(QJsonValue::Null), {}, "Invalid queue ID value ''; expected a positive integer value"},
        {QJsonValue(-1), {}, "Invalid queue ID value '-1'; expected a positive integer value"},
        {value("[1]"), {}, "expected a positive integer value"},
        {value("{\"id\": -2}"), {}, "Invalid queue ID value '-2'"},
        {value("{\"id\": \"x\"}"), {}, "Invalid queue ID value 'x'"},
        {value("{\"id\": 3, \"name\": \"q\"}"), {}, "both queue name and numeric ID value given"},
        {value("{}"), {}, "expected a queue name or numeric ID value"},
        {value("{\"name\": null}"), {}, "expected a queue name or numeric ID value"},
        // A name cut to 256 characters would be another queue's.
        {QJsonObject{{"name", long_name}}, {}, "Invalid queue name value; expected up to 256 characters"},
    };
    for (const Case& c : cases) {
        // Without this a message from an earlier case could satisfy the check of a later one.
        log.clear();
        const QVariant got = Session::queue_selector_from_json(c.input);
        // The input is wrapped in an array because QJsonDocument can only print an array or an
        // object.
        const std::string shown = QJsonDocument(QJsonArray{c.input}).toJson(QJsonDocument::Compact).toStdString();
        EXPECT_EQ(got, c.expected) << shown;
        // QVariant calls equal numbers of different integer types equal, so the value check alone
        // would let an int pass for a qint64. The type check makes sure a caller can tell an ID
        // from a name by the variant's type.
        if (c.expected.isValid()) {
            EXPECT_EQ(got.typeId(), c.expected.typeId()) << shown;
        }
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << shown << log.all();
        }
    }
    // The limit is inclusive: 256 characters pass in the object form, where the 300 of the table
    // are refused.
    EXPECT_TRUE(Session::queue_selector_from_json(QJsonObject{{"name", QString(256, QLatin1Char('n'))}}).isValid());
}

// Only members that the view tests want to see changed are set here. The others, such as the
// timeout of 120 and the retry count of 2 in the expected job defaults, come from the defaults of
// QueueAttrData. The queue's own priority is high while the default priority of its jobs stays
// normal, so a view that mixes up the two is noticed.
JQ::QueueAttr queue_record()
{
    JQ::QueueAttr queue(new JQ::QueueAttrData);
    queue->id = 4;
    queue->name = QStringLiteral("mail");
    queue->jobs_count = 2;
    queue->priority = JQ::JobPriority::High;
    queue->retry_mode = JQ::RetryMode::Reschedule;
    queue->status = JQ::Queue::Suspended;
    queue->job_type = JQ::JobType::Http;
    queue->job_http_method = JQ::HttpMethod::Get;
    queue->job_retry_delay_cap_sec = 60;
    return queue;
}

// The job has both a fixed execution time and a cron schedule, so the tests can take one away at a
// time and see which one a view prefers. Queue ID and name match queue_record(), and the scheduled
// time lies 100 seconds after the creation time.
JQ::JobDef http_job()
{
    JQ::JobDef job = JQ::JobDef::create();
    job->id = 12;
    job->queue_id = 4;
    job->queue_name = QStringLiteral("mail");
    job->target = QStringLiteral("http://127.0.0.1/hook");
    job->http_method = JQ::HttpMethod::Post;
    job->http_content_type = JQ::HttpContentType::UrlEncoded;
    job->env_vars = {{"Authorization", "Bearer s3cr3t"}, {"X-Plain", "shown"}};
    job->arg_vars = {{"page", 2}};
    job->body_vars = {{"token", "t1"}};
    job->status = JQ::Job::Scheduled;
    job->creation_time = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    job->scheduled_time = QDateTime::fromSecsSinceEpoch(1'700'000'100, Qt::UTC);
    job->exec_time = job->scheduled_time;
    job->cron_schedule = CronSchedule("*/5 * * * *", true);
    // An unset cap and a cap of zero are different things: only an unset one is left out of the
    // views, which the details check relies on.
    job->retry_delay_cap.reset();
    return job;
}

TEST(JqViews, QueueViewsByMode)
{
    // The const covers the handle, not the record behind it. The test goes on changing the same
    // queue through it, so each later expectation builds on the earlier changes.
    const JQ::QueueAttr queue = queue_record();
    queue->jobs = {http_job()};
    const QJsonObject summary = Session::queue_to_json(queue, Session::Summary);
    EXPECT_EQ(compact(summary), R"({"id":4,"jobs_count":2,"name":"mail","priority":"high","retry_mode":"reschedule","status":"suspended"})");
    const QJsonObject details = Session::queue_to_json(queue, Session::Details);
    // No http_content_type appears although the type is http: the default method is get, which
    // sends no body. The cap is present because queue_record() sets it.
    EXPECT_EQ(compact(details.value("job_defaults").toObject()),
              R"({"http_method":"get","max_retry_count":2,"persist":false,"persist_output":"no","priority":"normal",)"
              R"("retry_delay":1,"retry_delay_algo":"fixed-delay","retry_delay_cap":60,"timeout":120,"timezone":"UTC",)"
              R"("type":"http","validate_ssl":true})");
    // The queue does hold a job at this point, so this shows that the details view leaves jobs out
    // and not merely that there were none.
    EXPECT_FALSE(details.contains("jobs"));
    const QJsonObject exported = Session::queue_to_json(queue, Session::Export);
    // An export describes a queue to be created again, so the status becomes a plain suspended
    // flag and the running job count is dropped. The jobs themselves are carried along.
    EXPECT_EQ(exported.value("suspended"), QJsonValue(true));
    for (const char* absent : {"status", "jobs_count"})
        EXPECT_FALSE(exported.contains(QLatin1String(absent))) << absent;
    EXPECT_EQ(exported.value("jobs").toArray().size(), 1);
    EXPECT_EQ(Session::queue_export_json(queue), exported);

    queue->is_default = true;
    queue->job_type = JQ::JobType::Cli;
    queue->job_retry_delay_cap_sec.reset();
    for (const auto mode : {Session::Summary, Session::Details, Session::Export})
        EXPECT_EQ(Session::queue_to_json(queue, mode).value("default"), QJsonValue(true));
    // For a command line job the HTTP members are left out altogether instead of being shown with
    // unused values, and the cap disappears because it was reset above.
    const QJsonObject cli = Session::job_defaults_to_json(queue);
    for (const char* absent : {"http_method", "http_content_type", "validate_ssl", "retry_delay_cap"})
        EXPECT_FALSE(cli.contains(QLatin1String(absent))) << absent;
    // Put carries a body, so the content type appears again, with json as the value the record
    // starts with. Under get it was missing from the same record.
    queue->job_type = JQ::JobType::Http;
    queue->job_http_method = JQ::HttpMethod::Put;
    EXPECT_EQ(Session::job_defaults_to_json(queue).value("http_content_type"), QJsonValue("json"));
}

TEST(JqViews, JobViewsByModeMaskSecretsOnlyInDetails)
{
    JQ::JobDef job = http_job();
    // The job counts as recurring because it has a cron schedule, even though a fixed execution
    // time is set as well.
    EXPECT_EQ(compact(Session::job_to_json(job, Session::Summary)),
              R"({"id":12,"priority":"normal","queue":{"id":4,"name":"mail"},"recurring":true,)"
              R"("scheduled_time_sec":1700000100,"status":"scheduled","type":"http"})");
    const QJsonObject details = Session::job_to_json(job, Session::Details);
    // Masking goes by the header's name: Authorization is hidden, and the other header keeps its
    // value.
    EXPECT_EQ(compact(details.value("http_headers").toObject()), R"({"Authorization":"***","X-Plain":"shown"})");
    // The fixed execution time wins over the cron text while both are set. Details give it in
    // epoch seconds, the export further down as an ISO text in UTC.
    EXPECT_EQ(compact(details.value("schedule").toObject()), R"({"unix_time":1700000100})");
    EXPECT_EQ(details.value("http_content_type"), QJsonValue("url-encoded"));
    EXPECT_EQ(compact(details.value("http_body_vars").toObject()), R"({"token":"t1"})");
    EXPECT_EQ(compact(details.value("http_query_args").toObject()), R"({"page":2})");
    EXPECT_EQ(details.value("creation_time_sec"), QJsonValue(1700000000));
    EXPECT_FALSE(details.contains("retry_delay_cap"));
    EXPECT_FALSE(details.contains("name"));

    const QJsonObject exported = Session::job_to_json(job, Session::Export);
    // The export must keep the real value: a job imported from a masked one would send three
    // asterisks as its credentials.
    EXPECT_EQ(compact(exported.value("http_headers").toObject()), R"({"Authorization":"Bearer s3cr3t","X-Plain":"shown"})");
    // 1700000000 is 22:13:20 UTC on 14 November 2023, and the 100 seconds added by http_job() make
    // it 22:15:00.
    EXPECT_EQ(compact(exported.value("schedule").toObject()), R"({"date_time":"2023-11-14T22:15:00Z"})");
    EXPECT_EQ(exported.value("creation_time"), QJsonValue("2023-11-14T22:13:20Z"));
    for (const char* absent : {"queue", "status", "scheduled_time_sec", "creation_time_sec"})
        EXPECT_FALSE(exported.contains(QLatin1String(absent))) << absent;

    // A raw body wins over the body variables; a get sends no body at all.
    job->http_raw_body = QStringLiteral("{}");
    job->name = QStringLiteral("hook");
    // Setting the cap brings the member into the view, the counterpart of the check above where it
    // was unset.
    job->retry_delay_cap = 9;
    const QJsonObject raw = Session::job_to_json(job, Session::Details);
    EXPECT_EQ(raw.value("http_raw_body"), QJsonValue("{}"));
    EXPECT_FALSE(raw.contains("http_content_type") || raw.contains("http_body_vars"));
    EXPECT_EQ(raw.value("name"), QJsonValue("hook"));
    EXPECT_EQ(raw.value("retry_delay_cap"), QJsonValue(9));
    // The raw body and the body variables stay in the job; only the method changes. The missing
    // members are therefore the work of the view, not of cleared data.
    job->http_method = JQ::HttpMethod::Get;
    const QJsonObject get = Session::job_to_json(job, Session::Details);
    for (const char* absent : {"http_raw_body", "http_content_type", "http_body_vars"})
        EXPECT_FALSE(get.contains(QLatin1String(absent))) << absent;

    // Recurring without a fixed time: the cron text, with the zone only when the job has one.
    job->exec_time.reset();
    EXPECT_EQ(compact(Session::job_to_json(job, Session::Export).value("schedule").toObject()), R"({"cron":"*/5 * * * *"})");
    job->timezone = QStringLiteral("Europe/Berlin");
    EXPECT_EQ(compact(Session::job_to_json(job, Session::Details).value("schedule").toObject()),
              R"({"cron":"*/5 * * * *","timezone":"Europe/Berlin"})");
    // The scheduled time is still set here, but it does not count as a schedule: that takes either
    // a fixed execution time or a cron text. Dropping the cron text also ends the recurring mark.
    job->cron_schedule.reset();
    EXPECT_FALSE(Session::job_to_json(job, Session::Details).contains("schedule"));
    EXPECT_FALSE(Session::job_to_json(job, Session::Summary).contains("recurring"));

    JQ::JobDef cli = JQ::JobDef::create();
    cli->type = JQ::JobType::Cli;
    cli->target = QStringLiteral("/bin/true");
    // Three spellings of a password variable are recognised by name, and HOME is the control that
    // must stay readable. The expected text is sorted by name, so SMTP_PSW comes last.
    cli->env_vars = {{"DB_PASSWORD", "pw"}, {"DB_PWD", "pw"}, {"SMTP_PSW", "pw"}, {"HOME", "/tmp"}};
    EXPECT_EQ(compact(Session::job_to_json(cli, Session::Details).value("env").toObject()),
              R"({"DB_PASSWORD":"***","DB_PWD":"***","HOME":"/tmp","SMTP_PSW":"***"})");
    EXPECT_EQ(compact(Session::job_to_json(cli, Session::Export).value("env").toObject()),
              R"({"DB_PASSWORD":"pw","DB_PWD":"pw","HOME":"/tmp","SMTP_PSW":"pw"})");
    EXPECT_FALSE(Session::job_to_json(cli, Session::Details).contains("url"));
}

TEST(JqViews, TaskViews)
{
    JQ::Task task = JQ::Task::create(http_job());
    task->id = 31;
    task->status = JQ::Job::Completed;
    task->flags = 2;
    // This is a reference into the task, so everything written through it below changes what
    // task_to_json() sees.
    const JQ::JobDef& copy = task->job_copy;
    // A task shows its headers and body as the text stored for the run, not as objects built from
    // the job's variables. The asterisks in this text are already part of the stored value.
    copy->env = QByteArray("Authorization: ***\nX-Plain: shown");
    copy->body = QByteArray("token=t1");
    // The length of 11 keeps the NUL and what follows it in the byte array; without it the literal
    // would end after "done". The view stops at the NUL, so the hidden part must not appear in the
    // output.
    copy->output = QByteArray("done\0hidden", 11);
    copy->start_time = QDateTime::fromSecsSinceEpoch(1'700'000'101, Qt::UTC);
    copy->completion_time = QDateTime::fromSecsSinceEpoch(1'700'000'102, Qt::UTC);
    const QJsonObject summary = Session::task_to_json(task, Session::Summary);
    // Flags of 2 print an empty object: the member is there because the number is not zero, but
    // that bit has no name in the view.
    EXPECT_EQ(compact(summary), R"({"completion_time_sec":1700000102,"flags":{},"id":31,"job_id":12,)"
                                R"("queue":{"id":4,"name":"mail"},"recurring":true,"start_time_sec":1700000101,)"
                                R"("status":"completed","type":"http"})");
    copy->retry_count = 2;
    // 3 adds the bit 1 to the earlier 2, and run_now appears, so that name belongs to bit 1. With
    // 0, tested at the end, the whole member is left out.
    task->flags = 3;
    const QJsonObject details = Session::task_to_json(task, Session::Details);
    EXPECT_EQ(details.value("retry_count"), QJsonValue(2));
    EXPECT_EQ(compact(details.value("flags").toObject()), R"({"run_now":true})");
    EXPECT_EQ(details.value("output"), QJsonValue("done"));
    EXPECT_EQ(details.value("http_headers"), QJsonValue("Authorization: ***\nX-Plain: shown"));
    EXPECT_EQ(details.value("http_body"), QJsonValue("token=t1"));
    EXPECT_FALSE(details.contains("http_query_args"));
    EXPECT_EQ(details.value("scheduled_time_sec"), QJsonValue(1700000100));
    task->flags = 0;
    copy->start_time.reset();
    // A retry count of zero is left out like an unset start time. The output is still in the copy
    // but belongs to the details, so the summary must not show it.
    copy->retry_count = 0;
    const QJsonObject fresh = Session::task_to_json(task, Session::Summary);
    for (const char* absent : {"flags", "start_time_sec", "retry_count", "output"})
        EXPECT_FALSE(fresh.contains(QLatin1String(absent))) << absent;
}

// --- The service against its neighbours -------------------------------------------------------

class JqSession : public ServiceFixture
{
};

TEST_P(JqSession, RegistrationVersionUnknownMethodsAndPermissions)
{
    EXPECT_EQ(neighbours.sessions.name, "jq");
    EXPECT_EQ(neighbours.sessions.flags, 1 | 4 | 8);
    // With no permission bit at all, version still answers, and it ignores its odd parameters.
    neighbours.users.bits = 0;
    EXPECT_EQ(compact(call("version", "[1]")), R"({"id":1,"result":{"major":1,"minor":6}})");
    // Method names are matched exactly, with case and trailing spaces, unlike the enum names. The
    // user still has no bits here, so the lookup of the method must come before the permission
    // test, or the answer would be "Not authorized".
    for (const char* method : {"Version", "get_Queues", "get_queues ", "Add_job", "nothing"})
        EXPECT_EQ(error(call(method)), "-32601 Method not found") << method;
    // The permission test comes before the parameters: bad ones are not looked at.
    EXPECT_EQ(error(call("get_queue", "[1]")), "-32000 Not authorized");
    EXPECT_TRUE(log.contains("Authorization failed; user ") && log.contains(", method: jq.get_queue")) << log.all();

    struct Case {
        const char* method;
        unsigned bit;
    };
    // Each method is listed with the one bit it needs.
    const Case cases[] = {{"info", 4},          {"subscribe", 4},          {"get_queues", 4},
                          {"has_queue", 4},     {"are_queues_suspended", 4}, {"suspend_queue", 2},
                          {"activate_queues", 2}, {"add_queue", 1},         {"delete_queue", 1},
                          {"export_queue", 1},  {"export_queues", 1},      {"import_queues", 1}};
    for (const Case& c : cases) {
        // First every bit except the needed one: for bit 4 that is 7 & ~4 = 3, which must be
        // refused. Then the needed bit alone, where the call may still fail for its parameters or
        // the unknown queue but no longer for permission. Together they show that the bit is both
        // necessary and sufficient.
        neighbours.users.bits = 7 & ~c.bit;
        EXPECT_EQ(error(call(c.method, "{\"queue\": 1}")), "-32000 Not authorized") << c.method;
        neighbours.users.bits = c.bit;
        EXPECT_NE(error(call(c.method, "{\"queue\": \"nowhere\"}")), "-32000 Not authorized") << c.method;
    }

    // A session without a user, and a request id of another type.
    VornPHPX::Session temporary;
    // The session has an ID but no user. Even version, which needs no permission, is refused for
    // it.
    temporary->sid = "temp";
    EXPECT_EQ(error(call("version", nullptr, &temporary)), "-32000 Invalid session");
    // The handler is called directly to send an ID that is not a number. The reply must return it
    // with its own JSON type, so that the client can match it.
    const auto reply = neighbours.sessions.handler(session, "version", QJsonObject{{"id", "abc"}});
    EXPECT_EQ(reply->value("id"), QJsonValue("abc"));
}

TEST_P(JqSession, ANamespaceHeldByAnotherPluginKeepsItsHandler)
{
    // The order matters: the fixture's manager is already registered, so it has to give up the
    // namespace before another holder can be simulated and post_init() run again.
    manager->pre_finalize();
    EXPECT_EQ(neighbours.sessions.unregistered, 1);
    neighbours.sessions.taken = true;
    // Losing the namespace is logged but does not stop the manager from starting.
    ASSERT_TRUE(manager->post_init(&app)) << log.all();
    EXPECT_TRUE(log.contains("Failed to register the session handler for the namespace 'jq'"));
    manager->pre_finalize();
    // The count stays at 1 because the second start never got the namespace. Unregistering anyway
    // would remove the handler of the plugin that holds it.
    EXPECT_EQ(neighbours.sessions.unregistered, 1);
    // Without the user manager the service answers nothing but an internal error.
    EXPECT_EQ(error(*service().dispatch(session, "version", QJsonObject{{"id", 1}})), "-32603 Internal error");
}

TEST_P(JqSession, InfoSectionsAndErrorMapping)
{
    // Without a list of sections the reply has defaults and version only. The enums are not among
    // them and must be asked for by name.
    const QJsonObject all = call("info").value("result").toObject();
    EXPECT_EQ(all.keys(), (QStringList{"defaults", "version"}));
    // The first 40 characters reach just into the value of http_content_type. The rest of the
    // defaults is not pinned by this check.
    EXPECT_EQ(compact(all.value("defaults").toObject().value("queue").toObject()).substr(0, 40),
              R"({"job_defaults":{"http_content_type":"js)");
    EXPECT_EQ(all.value("defaults").toObject().value("queue").toObject().value("priority"), QJsonValue("normal"));
    // An empty list is not the same as a missing one: it asks for nothing and gets an empty
    // result. Unknown sections are skipped without an error, while null parameters count as
    // missing.
    EXPECT_EQ(compact(call("info", "{\"sections\": []}")), R"({"id":1,"result":{}})");
    EXPECT_EQ(compact(call("info", "{\"sections\": [\"nothing\"]}")), R"({"id":1,"result":{}})");
    EXPECT_EQ(call("info", "null").value("result").toObject().keys(), (QStringList{"defaults", "version"}));
    // Asking for a section twice gives it once.
    const QJsonObject enums = call("info", "{\"sections\": [\"enums\", \"enums\"]}").value("result").toObject();
    ASSERT_EQ(enums.keys(), QStringList{"enums"});
    const QJsonObject e = enums.value("enums").toObject();
    const QJsonArray zones = e.value("timezones").toArray();
    EXPECT_EQ(zones.first(), QJsonValue("UTC"));
    // UTC is put first, and must then not turn up a second time among the other zones.
    EXPECT_EQ(zones.toVariantList().count(QStringLiteral("UTC")), 1);
    EXPECT_GT(zones.size(), 100);
    // Only the types that a client may choose are offered. The name parser also knows php-cli and
    // ext, which are not in this list. The wrapping object is there because compact() takes only
    // objects.
    EXPECT_EQ(compact(QJsonObject{{"x", e.value("job_types")}}), R"({"x":["http","cli"]})");
    // The sizes agree with the refusal values of the name parsers, 5 for delay algorithms here and
    // 3 for output modes below, so the lists are complete.
    EXPECT_EQ(e.value("retry_delay_algos").toArray().size(), 5);
    EXPECT_EQ(e.value("http_content_types").toArray().last(), QJsonValue("vorn-server"));
    EXPECT_EQ(e.value("persist_output_modes").toArray().size(), 3);
    for (const char* bad : {"{\"sections\": \"enums\"}", "{\"sections\": [1]}", "[]"})
        EXPECT_EQ(error(call("info", bad)), "-32602 Invalid 'sections' element; expected an array of strings") << bad;

    const QJsonObject request{{"id", 5}};
    // Exception code 1 becomes the JSON-RPC error for bad parameters and code 4 the one for
    // internal errors. The exception's message and the request's ID are carried over unchanged.
    EXPECT_EQ(compact(*Session::make_exception_error(request, JQ::Exception("bad", 1))),
              R"({"error":{"code":-32602,"message":"bad"},"id":5})");
    EXPECT_EQ(compact(*Session::make_exception_error(request, JQ::Exception("Database error", 4))),
              R"({"error":{"code":-32603,"message":"Database error"},"id":5})");
}

TEST_P(JqSession, AttributeParserRefusesTheFirstBadMemberInOrder)
{
    struct Case {
        const char* params;
        const char* message;
    };
    const QString long_name = QString(257, QLatin1Char('x'));
    // Rows with two bad members show which one is checked first. The order is the parser's own and
    // not that of the JSON object: sorted keys would put priority before suspended, yet suspended
    // is reported. A timeout must be above zero, while retry counts, delays and caps may be zero.
    // 2147483648 is one more than a signed 32-bit integer holds and is refused, not wrapped. A
    // number in quotes is no number, and a null cap is refused, unlike a null time zone.
    const Case cases[] = {
        {R"({"name": 5, "priority": "nope"})", "Invalid 'name' element value; expected a string"},
        {R"({"name": "a", "queue": -1, "suspended": 1})", "Invalid 'queue' element value '-1'"},
        {R"({"name": "a", "suspended": "yes", "priority": "x"})", "Invalid 'suspended' element; expected a boolean value"},
        {R"({"name": "a", "priority": 2})", "Invalid 'priority' element value '2'"},
        {R"({"name": "a", "priority": ""})", "Invalid 'priority' element value ''"},
        {R"({"name": "a", "retry_mode": "later", "job_defaults": 1})", "Invalid 'retry_mode' element value 'later'"},
        {R"({"name": "a", "job_defaults": []})", "Invalid 'job_defaults' element; expected an object"},
        {R"({"name": "a", "job_defaults": {"type": "php", "priority": "x"}})", "Invalid job 'type' element value 'php'"},
        {R"({"name": "a", "job_defaults": {"priority": true}})", "Invalid job 'priority' element value 'true'"},
        {R"({"name": "a", "job_defaults": {"timeout": 0}})", "Invalid job 'timeout' element value '0'; expected a numeric value >0"},
        {R"({"name": "a", "job_defaults": {"timeout": 1.5}})", "Invalid job 'timeout' element value '1.5'; expected a numeric value >0"},
        {R"({"name": "a", "job_defaults": {"timeout": "30"}})", "Invalid job 'timeout' element value '30'; expected a numeric value"},
        {R"({"name": "a", "job_defaults": {"timeout": 2147483648}})", "Invalid job 'timeout' element value '2147483648'; expected a numeric value >0"},
        {R"({"name": "a", "job_defaults": {"max_retry_count": -1}})", "Invalid job 'max_retry_count' element value '-1'; expected a numeric value >=0"},
        {R"({"name": "a", "job_defaults": {"retry_delay_algo": "random", "retry_delay": -1}})", "Invalid job 'retry_delay_algo' element value 'random'"},
        {R"({"name": "a", "job_defaults": {"retry_delay": -1}})", "Invalid job 'retry_delay' element value '-1'; expected a numeric value >=0"},
        {R"({"name": "a", "job_defaults": {"retry_delay_cap": null}})", "Invalid job 'retry_delay_cap' element value ''; expected a numeric value"},
        {R"({"name": "a", "job_defaults": {"retry_delay_cap": -5}})", "Invalid job 'retry_delay_cap' element value '-5'; expected a numeric value >=0"},
        {R"({"name": "a", "job_defaults": {"timezone": 1}})", "Invalid job 'timezone' element value '1'; expected a string or null"},
        {R"({"name": "a", "job_defaults": {"http_method": "delete"}})", "Invalid job 'http_method' element value 'delete'"},
        {R"({"name": "a", "job_defaults": {"http_content_type": "xml"}})", "Invalid job 'http_content_type' element value 'xml'"},
        {R"({"name": "a", "job_defaults": {"persist": "no"}})", "Invalid job 'persist' element value 'no'; expected a boolean value"},
        {R"({"name": "a", "job_defaults": {"persist_output": "maybe"}})", "Invalid job 'persist_output' element value 'maybe'"},
        {R"({"name": "a", "job_defaults": {"validate_ssl": 0}})", "Invalid job 'validate_ssl' element value '0'; expected a boolean value"},
    };
    for (const Case& c : cases) {
        log.clear();
        // The counter has to be read before the call, since the call itself may raise it. A
        // repeated refusal of one kind can be counted without its text being logged.
        const std::int64_t counted = JQ::RefusalWarnings::counted();
        EXPECT_EQ(error(call("add_queue", c.params)), QStringLiteral("-32602 ") + c.message) << c.params;
        // Told in full, or counted with the earlier refusal of its kind.
        EXPECT_TRUE(log.contains(c.message) || JQ::RefusalWarnings::counted() == counted + 1) << c.params;
    }
    const QByteArray too_long = "{\"name\": \"" + long_name.toUtf8() + "\"}";
    EXPECT_EQ(error(call("add_queue", too_long.constData())),
              "-32602 Too long 'name' element value; expected up to 256 characters");
    // Only the default queue is there, so none of the refused requests left a queue behind.
    EXPECT_EQ(manager->get_queues().size(), 1);

    // Accepted: names without regard to case, zeros where allowed, a null zone.
    JQ::Attributes attrs;
    service().parse_queue_attributes(
        session,
        object(R"({"name": "a", "id": 99, "priority": "URGENT", "retry_mode": "Reschedule",)"
               R"( "job_defaults": {"retry_delay": 0, "max_retry_count": 0, "timezone": null, "type": "CLI"}})"),
        attrs);
    // The given id of 99 is not taken over: the ID keeps its unset value of -1.
    EXPECT_EQ(attrs.id, -1);
    EXPECT_EQ(attrs.value(JQ::Queue::priority), QVariant(3));
    EXPECT_EQ(attrs.value(JQ::Queue::retry_mode), QVariant(1));
    EXPECT_EQ(attrs.value(JQ::Queue::job_type), QVariant(1));
    EXPECT_EQ(attrs.value(JQ::Queue::job_retry_delay), QVariant(0));
    // The key is present with an invalid value, which tells a zone that is to be cleared from a
    // zone that was not mentioned. Code that only looks at the value cannot tell the two apart.
    EXPECT_TRUE(attrs.contains(JQ::Queue::job_timezone));
    EXPECT_FALSE(attrs.value(JQ::Queue::job_timezone).isValid());
    JQ::Attributes by_digits;
    service().parse_queue_attributes(session, object(R"({"queue": "17"})"), by_digits);
    // Text made of digits is kept both ways here: as the number 17 in the ID and as the original
    // text among the attributes. Session::queue_selector_from_json() differs, as it takes such a
    // text for a name only.
    EXPECT_EQ(by_digits.id, 17);
    EXPECT_EQ(by_digits.value(JQ::Queue::id), QVariant(QStringLiteral("17")));
    // This is the accepted side of the limit, next to the 257 characters refused above.
    JQ::Attributes longest;
    service().parse_queue_attributes(session, QJsonObject{{"name", QString(256, QLatin1Char('y'))}}, longest);
    EXPECT_EQ(longest.value(JQ::Queue::name).toString().size(), 256);
}

TEST_P(JqSession, ImportParserAndImportRefusals)
{
    struct Case {
        const char* method;
        const char* params;
        const char* message;
    };
    // Rows with two mistakes again fix the order: default before name, and name before jobs. A
    // null pointer sends no params element at all, which is reported differently from one of the
    // wrong type. For several queues, exactly one must be marked as default: none and two are both
    // refused.
    const Case cases[] = {
        {"import_queue", nullptr, "Missing 'params' element"},
        {"import_queue", "[]", "Invalid 'params' element; expected an object"},
        {"import_queue", "{}", "Missing 'queue' element"},
        {"import_queue", R"({"queue": "x"})", "Invalid 'queue' element; expected an object"},
        {"import_queue", R"({"queue": {"default": 1, "name": 5}})", "Invalid 'default' element; expected a boolean value"},
        {"import_queue", R"({"queue": {"name": 5, "jobs": {}}})", "Invalid 'name' element value; expected a string"},
        {"import_queue", R"({"queue": {"name": "a", "jobs": {}}})", "Invalid 'jobs' element; expected an array"},
        {"import_queue", R"({"queue": {"name": "a", "jobs": [1]}})", "Invalid job definition; expected an object"},
        {"import_queues", "{}", "Missing 'queues' element"},
        {"import_queues", R"({"queues": {}})", "Invalid 'queues' element; expected an array"},
        {"import_queues", R"({"queues": [{"name": "a"}, {"name": "b"}, "third"]})",
         "Invalid 'queues' element value 'third'; expected an object"},
        {"import_queues", R"({"queues": [{"name": "a"}]})", "At least one queue must be marked as default"},
        {"import_queues", R"({"queues": [{"default": true}, {"default": true, "name": "b"}]})",
         "Only one queue can be marked as default"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error(call(c.method, c.params)), QStringLiteral("-32602 ") + c.message) << c.method << " " << c.params;
    // One list held two valid queues before its bad third entry. Still only the default queue
    // exists, so an import is checked as a whole before anything is created.
    EXPECT_EQ(manager->get_queues().size(), 1);

    JQ::QueueImport entry;
    // An import entry does not take over the given id either. An empty list of jobs is accepted
    // and is not treated as an error.
    service().parse_queue_import(session, object(R"({"id": 3, "default": true, "name": "__default__", "jobs": []})"), entry);
    EXPECT_TRUE(entry.is_default);
    EXPECT_EQ(entry.attrs.id, -1);
    EXPECT_TRUE(entry.jobs.isEmpty());
}

TEST_P(JqSession, SubscriptionFiltersPickTheirNotifications)
{
    const VornPHPX::Session all = user_session("all"), q1 = user_session("q1"), q1_jobs = user_session("q1-jobs"),
                            q1_tasks = user_session("q1-tasks"), empty = user_session("empty"),
                            by_id = user_session("by-id");
    // A reply without an error reads as code 0 and an empty message. The test stops here on
    // failure, because the next line uses the queue's record.
    ASSERT_EQ(error(call("add_queue", R"({"name": "q1"})")), "0 ");
    const qint64 q1_id = manager->get_queue(QStringLiteral("q1"))->id;
    // The queue's ID is assigned by the manager, so the filter text is built at run time. It mixes
    // a selector by ID with one by name, and the second queue need not exist.
    const QByteArray id_filter = QStringLiteral(R"({"queue": [{"id": %1}, "other"], "job_id": 7})").arg(q1_id).toUtf8();
    EXPECT_EQ(call("subscribe", nullptr, &all).value("result"), QJsonValue("OK"));
    EXPECT_EQ(call("subscribe", R"({"queue": "q1"})", &q1).value("result"), QJsonValue("OK"));
    EXPECT_EQ(call("subscribe", R"({"queue": "q1", "job_id": 7})", &q1_jobs).value("result"), QJsonValue("OK"));
    EXPECT_EQ(call("subscribe", R"({"queue": {"name": "q1"}, "task_id": true})", &q1_tasks).value("result"), QJsonValue("OK"));
    EXPECT_EQ(call("subscribe", R"({"queue": []})", &empty).value("result"), QJsonValue("OK"));
    EXPECT_EQ(call("subscribe", id_filter.constData(), &by_id).value("result"), QJsonValue("OK"));
    EXPECT_EQ(service().subscription_count(), 6);
    // The 7 sent as job_id is not kept: the log shows an empty list. Giving the member switches on
    // job messages for the chosen queues, which is why job 70 reaches these sessions below.
    EXPECT_TRUE(log.contains("subscribed to JOB QUEUE events with queue: [" + std::to_string(q1_id) + ",\\\"other\\\"],job_id:[]"))
        << log.all();

    // Refusals leave the earlier filter.
    for (const char* bad : {R"({"job_id": 1})", R"({"queue": [], "job_id": 1})"})
        EXPECT_EQ(error(call("subscribe", bad, &q1)), "-32602 The 'job_id' element requires at least one queue");
    EXPECT_EQ(error(call("subscribe", R"({"task_id": 1})", &q1)), "-32602 The 'task_id' element requires at least one queue");
    // One bad entry refuses the whole list, even though the first entry is valid.
    EXPECT_EQ(error(call("subscribe", R"({"queue": [1, -1]})", &q1)), "-32602 Invalid 'queue' element value '-1'");
    EXPECT_EQ(error(call("subscribe", "[]", &q1)), "-32602 Invalid 'params' element; expected an object");

    auto& sent = neighbours.sessions;
    settle(); // the new queue's own report
    sent.sent.clear();
    const JQ::QueueAttr q1_queue = manager->get_queue(QStringLiteral("q1"));
    // The ID 0 selects the default queue.
    const JQ::QueueAttr default_queue = manager->get_queue(0);
    // The signals are emitted by hand, so no job has to run and the order of the notifications is
    // known. One queue and one job lie outside the q1 filters to show what is held back.
    emit manager->queue_status_changed(q1_queue);
    emit manager->queue_status_changed(default_queue);
    JQ::JobDef job = JQ::JobDef::create(q1_queue);
    job->id = 70;
    job->queue_id = q1_id;
    job->queue_name = QStringLiteral("q1");
    emit manager->job_status_changed(job);
    emit manager->job_finished(job);
    const JQ::Task task = JQ::Task::create(job);
    task->id = 71;
    emit manager->task_finished(task);
    JQ::JobDef elsewhere = JQ::JobDef::create(default_queue);
    elsewhere->id = 80;
    elsewhere->queue_id = default_queue->id;
    elsewhere->queue_name = default_queue->name;
    emit manager->job_status_changed(elsewhere);
    // Notifications are delivered through the event loop, so the recorded messages are complete
    // only after this.
    settle();

    const QStringList q1_status{"jq.queue_status"};
    // A filter without queues passes everything. A queue alone gives just its own status, and
    // job_id or task_id adds the messages of that kind for the queue. An empty queue list passes
    // the status of both queues but no job or task messages.
    EXPECT_EQ(sent.events("all"), (QStringList{"jq.queue_status", "jq.queue_status", "jq.job_status", "jq.job_finished",
                                               "jq.task_finished", "jq.job_status"}));
    EXPECT_EQ(sent.events("q1"), q1_status);
    EXPECT_EQ(sent.events("q1-jobs"), (QStringList{"jq.queue_status", "jq.job_status", "jq.job_finished"}));
    EXPECT_EQ(sent.events("q1-tasks"), (QStringList{"jq.queue_status", "jq.task_finished"}));
    EXPECT_EQ(sent.events("empty"), (QStringList{"jq.queue_status", "jq.queue_status"}));
    // Selecting the queue by ID gives the same messages as selecting it by name.
    EXPECT_EQ(sent.events("by-id"), (QStringList{"jq.queue_status", "jq.job_status", "jq.job_finished"}));
    EXPECT_EQ(compact(sent.params("q1-jobs", "jq.job_finished").value(0)), R"({"id":70})");
    EXPECT_EQ(sent.params("q1", "jq.queue_status").value(0).value("name"), QJsonValue("q1"));
    EXPECT_EQ(sent.params("q1-tasks", "jq.task_finished").value(0).value("id"), QJsonValue(71));
    // Index 1 is the second status this session received, the one for the default queue. It has
    // the short form of the view, without job defaults.
    const QJsonObject default_status = sent.params("empty", "jq.queue_status").value(1);
    EXPECT_EQ(default_status.value("default"), QJsonValue(true));
    EXPECT_FALSE(default_status.contains("job_defaults"));

    // Unsubscribing twice is refused the second time; a destroyed session leaves the table.
    sent.sent.clear();
    EXPECT_EQ(call("unsubscribe", nullptr, &q1).value("result"), QJsonValue("OK"));
    EXPECT_EQ(error(call("unsubscribe", nullptr, &q1)), "-32000 Invalid session");
    emit sent.sessionDestroyed(all);
    // Six sessions subscribed; one has unsubscribed and one was destroyed, which leaves four.
    EXPECT_EQ(service().subscription_count(), 4);
    EXPECT_TRUE(log.contains("removed from JOB QUEUE events"));
    emit manager->queue_status_changed(q1_queue);
    settle();
    EXPECT_TRUE(sent.events("all").isEmpty());
    EXPECT_TRUE(sent.events("q1").isEmpty());
    EXPECT_EQ(sent.events("empty"), q1_status);

    // A withdrawn read bit stops the messages and drops each subscriber with one warning.
    sent.sent.clear();
    neighbours.users.bits = VornPHPX::IUserManager::Write;
    // Two changes are emitted before any delivery. The four remaining subscribers must give four
    // warnings and not eight, so each is dropped at the first message it may no longer read.
    emit manager->queue_status_changed(q1_queue);
    emit manager->queue_status_changed(q1_queue);
    settle();
    EXPECT_TRUE(sent.sent.isEmpty());
    EXPECT_EQ(service().subscription_count(), 0);
    EXPECT_EQ(log.count("may no longer read 'jq'; its subscription is removed"), 4);
}

TEST(JqFilter, DescriptionsAndRules)
{
    JQ::SubscriptionFilter f;
    // With nothing set the filter matches every queue, job and task.
    EXPECT_EQ(Session::describe_filter(f), "[]");
    EXPECT_TRUE(f.matches_queue(1, "a") && f.matches_job(1, "a") && f.matches_task(1, "a"));
    // The list type is written out on purpose: assigning plain braces to an optional would unset
    // it. A list that is present but empty still passes all queues and shuts out jobs and tasks.
    f.queue_ids = QList<qint64>{};
    EXPECT_EQ(Session::describe_filter(f), "queue: []");
    EXPECT_TRUE(f.matches_queue(1, "a"));
    EXPECT_FALSE(f.matches_job(1, "a") || f.matches_task(1, "a"));
    f.queue_ids = QList<qint64>{3};
    f.queue_names = QList<QString>{"q1", "q2"};
    // An empty list of task IDs switches on the tasks of the chosen queues. The job IDs stay
    // unset, so jobs do not match even in a chosen queue. In the description the task part is
    // called log_id.
    f.task_ids = QList<qint64>{};
    EXPECT_EQ(Session::describe_filter(f), "queue: [3,\"q1\",\"q2\"],log_id:[]");
    // The ID or the name is enough: queue 3 matches with an unlisted name, and queue 9 matches
    // through q2. Names are compared with case, so Q1 is not q1.
    EXPECT_TRUE(f.matches_queue(3, "x") && f.matches_queue(9, "q2"));
    EXPECT_FALSE(f.matches_queue(9, "Q1"));
    EXPECT_FALSE(f.matches_job(3, "x"));
    EXPECT_TRUE(f.matches_task(9, "q1"));
}

// Parameterised tests run only through this line, and here they run on SQLite alone. Another
// engine would be added to the values, with engine_name giving each run its suffix.
INSTANTIATE_TEST_SUITE_P(Engines, JqSession, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
