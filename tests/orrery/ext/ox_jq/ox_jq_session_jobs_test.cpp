// The job methods of the `jq` namespace against stand-in neighbours and a real manager: the job
// definition parser's refusals in member order, the "id" rules per method, the rights beyond the
// write bit (new queues, CLI jobs), secrets written back masked, the history's two paging modes
// and filters on each engine, a per-second recurring job, and the cron test.

#include "jq_service_fixture.h"

#include <ox_jq_task_data.h>
#include <rpcwire_cursor.h>

#include <QTimeZone>

#include <set>

using namespace jqtest;
using JQ::Session;
namespace Job = JQ::Job;

namespace {

// Text that is not valid JSON gives an empty object and no error, so a typing mistake in a test
// literal behaves like "{}".
QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// QJsonDocument takes an object or an array at its top level, so the value is wrapped in an array.
// The expected texts below therefore carry an extra pair of brackets: "OK" becomes ["OK"].
std::string compact(const QJsonValue& v)
{
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

// Calls go through the service to a real manager, while the jobs are run by ScriptedRunner. A job
// with the URL "complete" finishes by itself, and one with "gate" runs until gate_open is set.
class JqJobs : public ServiceFixture
{
protected:
    ScriptedRunner::Install runner;

    void SetUp() override
    {
        // CI runs as root: the CLI jobs here are only added, never run.
        args.enable_cli_jobs_as_root = true;
        // The base set-up comes after the change to args, so whatever it starts already sees CLI
        // jobs as allowed.
        ServiceFixture::SetUp();
    }

    using ServiceFixture::call;
    // Declaring this overload would hide the inherited ones without the using line above. The byte
    // array lives until the call returns, so passing its pointer is sound.
    QJsonObject call(const QString& method, const QByteArray& params) { return call(method, params.constData()); }

    JQ::Attributes parse(const QByteArray& json) { return parse(json.constData()); }
    // Calls the parser directly, without a request around it and without adding a job. The result
    // comes back through attrs, and a refusal is thrown.
    JQ::Attributes parse(const char* json)
    {
        JQ::Attributes attrs;
        service().parse_job_definition(session, object(json), attrs);
        return attrs;
    }

    // Returns the refusal text, or a marker when the definition was accepted, so that a row
    // accepted by mistake shows up as a text that differs.
    QString refusal(const char* json)
    {
        try {
            parse(json);
        } catch (const JQ::Exception& e) {
            EXPECT_EQ(e.kind(), JQ::Exception::InvalidArgument);
            return QString::fromUtf8(e.what());
        }
        return QStringLiteral("(accepted)");
    }

    // Adds a job and returns its new ID. A refused call has no numeric result and gives 0, which
    // callers can compare against. EXPECT is used because gtest's ASSERT macros cannot stand in a
    // function that returns a value.
    qint64 add(const char* params)
    {
        const QJsonObject reply = call("add_job", params);
        EXPECT_TRUE(reply.value("result").isDouble()) << compact(reply) << log.all();
        return reply.value("result").toInteger();
    }

    JQ::QueueAttr default_queue() { return manager->get_queue(QStringLiteral("__default__")); }
};

TEST_P(JqJobs, DefinitionParserRefusesTheFirstBadMemberInOrder)
{
    struct Case {
        const char* json;
        // A null pointer marks the cron rows, whose message ends in text made by the schedule
        // class. For these the loop checks the frame of the message only.
        const char* message;
    };
    // Most rows have one bad member. Rows with two show the order: "type" is reported before
    // "url", and "queue" before "persist". A value without a text form, such as null or an object,
    // appears as ''. The time 1000 is 16 minutes 40 seconds after the epoch, hence 00:16:40, and
    // 2147483648 is one more than a 32-bit integer holds. A raw body and body variables exclude
    // each other by being present, even if the body is empty or the variables have the wrong type.
    const Case cases[] = {
        {R"({"id": "7"})", "Invalid 'id' element value '7'; expected a numeric value"},
        {R"({"id": -1})", "Invalid 'id' element value '-1'; expected a numeric value >=0"},
        {R"({"name": 5})", "Invalid 'name' element; expected a string"},
        {R"({"type": "shell", "url": 5})", "Invalid 'type' element value 'shell'"},
        {R"({"type": 1})", "Invalid 'type' element value '1'"},
        {R"({"queue": -3})", "Invalid 'queue' element value '-3'"},
        {R"({"queue": ""})", "Invalid 'queue' element value ''"},
        {R"({"predecessor": "1"})", "Invalid 'predecessor' element value '1'; expected a numeric value"},
        {R"({"priority": "highest"})", "Invalid 'priority' element value 'highest'"},
        {R"({"timeout": "60"})", "Invalid 'timeout' element value '60'; expected a numeric value"},
        {R"({"timeout": 0})", "Invalid 'timeout' element value '0'; expected a numeric value >0"},
        {R"({"timeout": 2.5})", "Invalid 'timeout' element value '2.5'; expected a numeric value >0"},
        {R"({"timeout": 2147483648})", "Invalid 'timeout' element value '2147483648'; expected a numeric value >0"},
        {R"({"max_retry_count": true})", "Invalid 'max_retry_count' element value 'true'; expected a numeric value"},
        {R"({"max_retry_count": -1})", "Invalid 'max_retry_count' element value '-1'; expected a numeric value >=0"},
        {R"({"retry_delay_algo": "exponential"})", "Invalid 'retry_delay_algo' element value 'exponential'"},
        {R"({"retry_delay": 0.5})", "Invalid 'retry_delay' element value '0.5'; expected a numeric value >=0"},
        {R"({"retry_delay_cap": null})", "Invalid 'retry_delay_cap' element value ''; expected a numeric value"},
        {R"({"schedule": "now"})", "Invalid 'schedule' element; expected an object"},
        {R"({"schedule": {"unix_time": "1"}})", "Invalid schedule 'unix_time' element value '1'; expected a numeric value"},
        {R"({"schedule": {"unix_time": 1000}})",
         "Invalid schedule 'unix_time' element value '1970-01-01T00:16:40.000Z'; it is in the past"},
        {R"({"schedule": {"unix_time": 99999999999.5}})", "Invalid schedule 'unix_time' element value ''; it is in the past"},
        {R"({"schedule": {"date_time": "tomorrow"}})",
         "Invalid schedule 'date_time' element value 'tomorrow'; expected an ISO 8601 string"},
        {R"({"schedule": {"date_time": "+1:2:3:4"}})",
         "Invalid schedule 'date_time' element value '+1:2:3:4'; expected an ISO 8601 string"},
        {R"({"schedule": {"date_time": "2001-01-01T00:00:00Z"}})",
         "Invalid schedule 'date_time' element value '2001-01-01T00:00:00.000Z'; it is in the past"},
        {R"({"schedule": {"cron": "* * *"}})", nullptr}, // the schedule's own text follows
        {R"({"schedule": {"cron": "0 0 0 30 2 *"}})", nullptr},
        {R"({"schedule": {"date_time": "+60", "timezone": "UTC"}})",
         "The schedule 'timezone' element applies to recurring ('cron') schedules only"},
        {R"({"schedule": {"cron": "* * * * * *", "timezone": 5}})",
         "Invalid schedule 'timezone' element value '5'; expected a string or null"},
        {R"({"script": 1})", "Invalid 'script' element value; expected a string"},
        {R"({"url": {}})", "Invalid 'url' element value; expected a string"},
        {R"({"http_method": "delete"})", "Invalid 'http_method' element value 'delete'"},
        {R"({"http_content_type": "xml"})", "Invalid 'http_content_type' element value 'xml'"},
        {R"({"http_raw_body": 1})", "Invalid 'http_raw_body' element value; expected a string"},
        {R"({"http_raw_body": "", "http_body_vars": {}})", "Cannot have both 'http_raw_body' and 'http_body_vars'"},
        {R"({"http_raw_body": "", "http_body_vars": 1})", "Cannot have both 'http_raw_body' and 'http_body_vars'"},
        {R"({"http_body_vars": []})", "Invalid 'http_body_vars' element value; expected an object"},
        {R"({"env": "A=1"})", "Invalid 'env' element value; expected an object"},
        {R"({"http_headers": []})", "Invalid 'http_headers' element value; expected an object"},
        {R"({"http_query_args": 1})", "Invalid 'http_query_args' element value; expected an object"},
        {R"({"validate_ssl": 1})", "Invalid 'validate_ssl' element value; expected a boolean value"},
        {R"({"persist": "true"})", "Invalid 'persist' element value 'true'; expected a boolean value"},
        {R"({"persist_output": "always"})", "Invalid 'persist_output' element value 'always'"},
        {R"({"name": "", "queue": {}, "persist": 1})", "Invalid 'queue' element value ''"},
    };
    for (const Case& c : cases) {
        const QString message = refusal(c.json);
        // For a cron row the text must start with the usual words and must not stop right after
        // the quoted value, so some reason has to follow. This keeps the test free of the
        // schedule's exact wording.
        if (c.message)
            EXPECT_EQ(message, QString::fromUtf8(c.message)) << c.json;
        else
            EXPECT_TRUE(message.startsWith("Invalid schedule 'cron' element value '") && !message.endsWith("'; "))
                << c.json << " " << message.toStdString();
    }
    // Every refusal is logged with the same text.
    EXPECT_TRUE(log.contains("Invalid 'persist_output' element value 'always'")) << log.all();
    // One character over the limit of 256. The message leaves the long value out, unlike the
    // others.
    const QString long_name = QStringLiteral(R"({"name": "%1"})").arg(QString(257, QLatin1Char('n')));
    EXPECT_EQ(refusal(long_name.toUtf8().constData()), "Too long 'name' element value; expected up to 256 characters");
}

TEST_P(JqJobs, DefinitionParserStoresWhatItAccepts)
{
    // An absent "id" reads as -1, which cannot be confused with a given one, since negative IDs
    // are refused. Absent members leave no entry, so no defaults are filled in here.
    const JQ::Attributes empty = parse("{}");
    EXPECT_EQ(empty.id, -1);
    EXPECT_TRUE(empty.values.isEmpty());

    // Sets several members that share a destination, and one the parser does not know, which is
    // passed over without an error.
    const JQ::Attributes a = parse(R"({"id": 3.9, "name": "", "type": "CLI", "queue": {"id": 0}, "predecessor": -5,
        "priority": "High", "timeout": 60, "max_retry_count": 0, "retry_delay_algo": "linear-backoff",
        "retry_delay": 0, "retry_delay_cap": 9, "script": "/bin/true", "url": "http://u", "env": {"E": 1},
        "http_headers": {"H": "v"}, "http_query_args": {"q": [1]}, "http_body_vars": {"b": true},
        "validate_ssl": false, "persist": true, "persist_output": "error", "unknown": 1})");
    // The fraction is cut off, not rounded: 3.9 becomes 3, in the id field and in the stored value
    // alike.
    EXPECT_EQ(a.id, 3);
    EXPECT_EQ(a.value(Job::id), QVariant(qint64(3)));
    // An empty name counts as no name and leaves no entry, while an empty object for the body
    // variables is kept, as checked below.
    EXPECT_FALSE(a.contains(Job::name));
    // The type and the priority are matched without regard to case: "CLI" gives 1 and "High" gives
    // 2.
    EXPECT_EQ(a.value(Job::type).toInt(), 1);
    EXPECT_EQ(a.value(Job::queue), QVariant(qint64(0)));
    // A negative predecessor passes the parser, which asks for a number and nothing more at this
    // point.
    EXPECT_EQ(a.value(Job::predecessor), QVariant(qint64(-5)));
    EXPECT_EQ(a.value(Job::priority).toInt(), 2);
    EXPECT_EQ(a.value(Job::timeout).toInt(), 60);
    EXPECT_EQ(a.value(Job::retry_delay_algo).toInt(), 1);
    EXPECT_EQ(a.value(Job::retry_delay_cap).toInt(), 9);
    // "script" and "url" are stored under the same key, and with both given the URL is what
    // remains.
    EXPECT_EQ(a.value(Job::target), QVariant("http://u"));
    // "env" and "http_headers" share a key too. The headers replace the environment as a whole, so
    // the entry E is gone and the two are not merged.
    EXPECT_EQ(a.value(Job::env_vars).toMap(), (QVariantMap{{"H", "v"}}));
    EXPECT_EQ(a.value(Job::arg_vars).toMap().value("q").toList().size(), 1);
    EXPECT_EQ(a.value(Job::body_vars).toMap(), (QVariantMap{{"b", true}}));
    // A given false is stored as a value and is not the same as leaving the member out.
    EXPECT_EQ(a.value(Job::validate_ssl), QVariant(false));
    EXPECT_EQ(a.value(Job::persist), QVariant(true));
    EXPECT_EQ(a.value(Job::persist_output).toInt(), 2);

    // Cutting -0.5 towards zero gives 0, so it passes the check for negative values that -1 fails.
    EXPECT_EQ(parse(R"({"id": -0.5})").id, 0);
    // Exactly at the limit; 257 characters are refused in the test above.
    EXPECT_EQ(parse(QStringLiteral(R"({"name": "%1"})").arg(QString(256, 'n')).toUtf8()).value(Job::name).toString().size(),
              256);
    EXPECT_TRUE(parse(R"({"http_body_vars": {}})").contains(Job::body_vars));

    // Schedules: the first of unix_time, date_time and cron wins; the zone only beside cron.
    const qint64 future = QDateTime::currentSecsSinceEpoch() + 3600;
    // The cron text "bad" would be refused if it were read. Since the definition is accepted,
    // unix_time has ended the search.
    const JQ::Attributes by_time =
        parse(QStringLiteral(R"({"schedule": {"unix_time": %1, "cron": "bad"}})").arg(future).toUtf8());
    EXPECT_EQ(by_time.value(Job::exec_time).toDateTime().toSecsSinceEpoch(), future);
    EXPECT_FALSE(by_time.contains(Job::cron_schedule));
    const JQ::Attributes by_cron = parse(R"({"schedule": {"cron": "*/5 * * * * *", "timezone": "Europe/Berlin"}})");
    EXPECT_EQ(by_cron.value(Job::cron_schedule), QVariant("*/5 * * * * *"));
    EXPECT_EQ(by_cron.value(Job::timezone), QVariant("Europe/Berlin"));
    const JQ::Attributes null_zone = parse(R"({"schedule": {"cron": "* * * * * *", "timezone": null}})");
    // A null zone leaves an entry with an invalid value. It can be told apart from a definition
    // without a "timezone" member, which leaves no entry.
    EXPECT_TRUE(null_zone.contains(Job::timezone));
    EXPECT_FALSE(null_zone.value(Job::timezone).isValid());
    // A zone with no time beside it is accepted and kept, while one beside "date_time" is refused
    // in the table above.
    EXPECT_TRUE(parse(R"({"schedule": {"timezone": "UTC"}})").contains(Job::timezone));
    struct Offset {
        const char* text;
        qint64 seconds;
    };
    // The parts are read from the right as seconds, minutes and hours: "+1:30" is 60 + 30 = 90
    // seconds and "+2:00:00" is 7200. A single number may exceed 59. Four parts are refused above.
    for (const Offset& o : {Offset{"+90", 90}, Offset{"+1:30", 90}, Offset{"+2:00:00", 7200}}) {
        // The parser reads the clock somewhere between this line and the last check, so the result
        // is held between two readings and not compared with one exact second.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const JQ::Attributes t = parse(QStringLiteral(R"({"schedule": {"date_time": "%1"}})").arg(o.text).toUtf8());
        const qint64 at = t.value(Job::exec_time).toDateTime().toSecsSinceEpoch();
        EXPECT_GE(at, before + o.seconds) << o.text;
        EXPECT_LE(at, QDateTime::currentSecsSinceEpoch() + o.seconds) << o.text;
    }
}

TEST_P(JqJobs, IdRulesPerMethod)
{
    struct Case {
        const char* method;
        // A null pointer sends the request without a "params" member, which is a different refusal
        // from sending one of the wrong type.
        const char* params;
        const char* error; // nullptr: answered with a result
    };
    // The methods differ in how they treat fractions. get_job, delete_job and get_task cut them
    // off, so -0.5 looks for job 0, while suspend_job and activate_job refuse them. suspend_job
    // also refuses 0, which activate_job takes and then fails to find. The code -32602 is
    // JSON-RPC's "Invalid params". For update_job the definition is parsed before the ID is
    // required, so a bad type is reported first.
    const Case cases[] = {
        {"delete_job", nullptr, "-32602 Missing 'params' element"},
        {"delete_job", "[]", "-32602 Invalid 'params' element; expected an object"},
        {"delete_job", "{}", "-32602 Missing 'id' element"},
        {"delete_job", R"({"id": "4"})", "-32602 Invalid 'id' element value '4'; expected a numeric value"},
        {"delete_job", R"({"id": -1})", "-32602 Invalid 'id' element value '-1'; expected a numeric value >=0"},
        {"delete_job", R"({"id": 0})", "-32602 No job with ID 0"},
        {"get_job", R"({"id": null})", "-32602 Invalid 'id' element value ''; expected a numeric value"},
        {"get_job", R"({"id": -0.5})", "-32602 No job with the ID value 0"},
        {"suspend_job", R"({"id": 0})", "-32602 Invalid 'id' element value '0'; expected a numeric value >0"},
        {"suspend_job", R"({"id": 1.5})", "-32602 Invalid 'id' element value '1.5'; expected a numeric value >0"},
        {"suspend_job", R"({"id": "9"})", "-32602 Invalid 'id' element value '9'; expected a numeric value >0"},
        {"activate_job", R"({"id": 2.5})", "-32602 Invalid 'id' element value '2.5'; expected a numeric value >=0"},
        {"activate_job", R"({"id": true})", "-32602 Invalid 'id' element value 'true'; expected a numeric value >=0"},
        {"activate_job", R"({"id": 0})", "-32602 No job with ID 0"},
        {"run_now", R"({"id": -1})", "-32602 Invalid 'id' element value '-1'; expected a numeric value >=0"},
        {"run_now", R"({"id": 99})", "-32602 No job with ID 99"},
        {"is_job_suspended", R"({"id": -7})", "-32602 Invalid 'id' element value '-7'; expected a numeric value >=0"},
        {"is_job_suspended", R"({"id": 99})", "-32602 No job with ID 99"},
        {"get_task", "{}", "-32602 Invalid 'id' element value ''; expected a numeric value"},
        {"get_task", R"({"id": "3"})", "-32602 Invalid 'id' element value '3'; expected a numeric value"},
        {"get_task", R"({"id": -2})", "-32602 Invalid 'id' element value '-2'; expected a numeric value >=0"},
        {"get_task", R"({"id": 77.9})", "-32602 No such task"},
        {"get_jobs", "{}", "-32602 Missing 'queue' element"},
        {"get_jobs", R"({"queue": -1})", "-32602 Invalid 'queue' element value '-1'"},
        {"get_jobs", R"({"queue": "nowhere"})", "-32602 No queue with the name 'nowhere'"},
        {"update_job", R"({"type": "x"})", "-32602 Invalid 'type' element value 'x'"},
        {"update_job", R"({"name": "n"})", "-32602 Missing 'id' parameter"},
        {"update_job", R"({"id": 12})", "-32602 No job with ID 12"},
        {"import_jobs", "{}", "-32602 Missing 'jobs' element"},
        {"import_jobs", R"({"jobs": {}})", "-32602 Invalid 'jobs' element; expected an array"},
        {"import_jobs", R"({"queue": [], "jobs": []})", "-32602 Invalid 'queue' element value ''"},
        {"import_jobs", R"({"jobs": [{"url": "a"}, {"url": "b"}, 3]})",
         "-32602 Invalid 'jobs' element value '3'; expected an object"},
        {"import_jobs", R"({"jobs": [{"url": "a"}, {"timeout": 0}]})",
         "-32602 Invalid 'timeout' element value '0'; expected a numeric value >0"},
        {"import_jobs", R"({"queue": "nowhere", "jobs": []})", "-32602 No queue with the name 'nowhere'"},
        {"add_job", nullptr, "-32602 Missing 'params' element"},
        {"add_job", R"({"queue": 4711})", "-32602 No queue with the ID 4711"},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = call(c.method, c.params);
        if (c.error)
            EXPECT_EQ(error(reply), QString::fromUtf8(c.error)) << c.method << " " << (c.params ? c.params : "");
        else
            EXPECT_TRUE(reply.contains("result")) << c.method;
    }
    // Nothing of the refused imports arrived.
    EXPECT_EQ(call("get_jobs").value("result").toArray().size(), 0);
    // Queue 0 is accepted as "no particular queue" would be: the answer is an empty list and not a
    // refusal. The outer brackets come from compact().
    EXPECT_EQ(compact(call("get_jobs", R"({"queue": 0})").value("result")), "[[]]");
    // An import without jobs is a success, in contrast to one without the "jobs" member.
    EXPECT_EQ(compact(call("import_jobs", R"({"jobs": []})").value("result")), R"(["OK"])");
}

TEST_P(JqJobs, JobMethodsEndToEndThroughTheManager)
{
    // The start time an hour ahead keeps the job from running by itself while the test works on
    // it. The given ID 555 is passed over and the job gets a new one.
    const qint64 id = add(R"({"id": 555, "name": "hook", "url": "gate", "schedule": {"date_time": "+3600"},
        "http_headers": {"Authorization": "Bearer s3cret", "X-Plain": "shown"}})");
    EXPECT_GT(id, 0);
    EXPECT_NE(id, 555);
    // The ID is sent with .7 behind it, to show on an existing job that get_job cuts the fraction
    // off.
    const QJsonObject details = call("get_job", QStringLiteral(R"({"id": %1.7})").arg(id).toUtf8()).value("result").toObject();
    EXPECT_EQ(details.value("name"), QJsonValue("hook"));
    EXPECT_EQ(details.value("schedule").toObject().value("unix_time"), details.value("scheduled_time_sec"));
    // The value of this header is masked in the reply. The stored job keeps the real one, as the
    // check after the update shows.
    EXPECT_EQ(details.value("http_headers").toObject().value("Authorization"), QJsonValue("***"));
    // The listing shows the job once the queue's worker holds it.
    QJsonArray listed;
    // Adding returns before the queue's thread has taken the job, so the listing is polled. The
    // assignment inside the lambda leaves the last reply in listed for the checks below.
    ASSERT_TRUE(wait_until([&] { return (listed = call("get_jobs").value("result").toArray()).size() == 1; }));
    EXPECT_FALSE(listed.at(0).toObject().contains("http_headers"));
    EXPECT_EQ(call("get_jobs", R"({"queue": "__default__"})").value("result").toArray().size(), 1);

    // A client writes back what it read: the stored secret stays, changed values are taken.
    QJsonObject update{{"id", id}, {"name", "renamed"}, {"http_headers", details.value("http_headers")}};
    // Qt's JSON values are copies, so the changed headers have to be put back into the update with
    // the insert further down.
    QJsonObject headers = update.value("http_headers").toObject();
    headers.insert("X-Plain", "changed");
    headers.insert("X-Token", "***"); // a new entry keeps the text it was given
    update.insert("http_headers", headers);
    // Kept in a variable because constData() points into it.
    const QByteArray update_text = QJsonDocument(update).toJson(QJsonDocument::Compact);
    EXPECT_EQ(call("update_job", update_text.constData()).value("result"), QJsonValue(id));
    const JQ::JobDef stored = manager->get_job(id);
    // The mask is read as "unchanged" where a secret is stored under that name, so Authorization
    // keeps its old value. X-Token had nothing stored, so the three stars are taken literally.
    EXPECT_EQ(stored->env_vars, (QVariantMap{{"Authorization", "Bearer s3cret"}, {"X-Plain", "changed"}, {"X-Token", "***"}}));
    EXPECT_EQ(stored->name, QStringLiteral("renamed"));
    // The refusal comes from the attempt to change the queue and not from a search for "other",
    // which does not exist either.
    EXPECT_EQ(error(call("update_job", QStringLiteral(R"({"id": %1, "queue": "other"})").arg(id).toUtf8())),
              "-32602 Queue identifier cannot be modified");

    const QByteArray by_id = QStringLiteral(R"({"id": %1})").arg(id).toUtf8();
    EXPECT_EQ(call("is_job_suspended", by_id).value("result"), QJsonValue(false));
    // The job's queue takes the change on its own thread.
    EXPECT_EQ(call("suspend_job", by_id).value("result"), QJsonValue("OK"));
    // "OK" means that the request was taken. The state changes a little later on the queue's
    // thread, so it is polled here and again after the activation.
    EXPECT_TRUE(wait_until([&] { return call("is_job_suspended", by_id).value("result") == QJsonValue(true); }));
    EXPECT_EQ(call("activate_job", by_id).value("result"), QJsonValue("OK")) << log.all();
    EXPECT_TRUE(wait_until([&] { return call("is_job_suspended", by_id).value("result") == QJsonValue(false); }));

    // Read only: the reads answer, the writes are refused before their parameters are read.
    neighbours.users.bits = VornPHPX::IUserManager::Read;
    // The parameters are an array, which would be refused as invalid if they were read. The answer
    // about rights shows which check comes first.
    EXPECT_EQ(error(call("run_now", "[]")), "-32000 Not authorized");
    EXPECT_EQ(call("is_job_suspended", by_id).value("result"), QJsonValue(false));
    // The write bit has to be back before the job can be run below.
    neighbours.users.bits = VornPHPX::IUserManager::Read | VornPHPX::IUserManager::Write;

    // Run now: the task runs at once and waits at its gate; a second run is refused while it runs.
    EXPECT_EQ(call("run_now", by_id).value("result"), QJsonValue("OK"));
    // The second run must be asked for while the first is in progress, so the test waits until the
    // manager shows the job as running. The closed gate keeps it there.
    ASSERT_TRUE(wait_until([&] { return manager->get_job(id)->status == Job::Running; })) << log.all();
    EXPECT_EQ(error(call("run_now", by_id)), QStringLiteral("-32602 Job with the ID %1 ('renamed') is already running").arg(id));
    // Lets the waiting task finish. The flag stays open from here on, which does not matter to the
    // next job, as its start time is an hour away.
    ScriptedRunner::gate_open = true;
    QJsonArray history;
    // A task enters the history when it has finished, so this also waits for the end of the run.
    ASSERT_TRUE(wait_until([&] {
        history = call("get_job_history").value("result").toArray();
        return history.size() == 1;
    })) << log.all();
    const qint64 task_id = history.at(0).toObject().value("id").toInteger();
    const QJsonObject task =
        call("get_task", QStringLiteral(R"({"id": %1})").arg(task_id).toUtf8()).value("result").toObject();
    // The finished task can be fetched by the ID from the history, although the runner has let go
    // of it.
    EXPECT_EQ(task.value("id"), QJsonValue(task_id));
    EXPECT_EQ(task.value("status"), QJsonValue("completed"));


    // Deletion takes the ID truncated.
    const qint64 other = add(R"({"url": "gate", "schedule": {"date_time": "+3600"}})");
    // The first job is still listed after its run, hence two. Waiting here makes sure that the
    // queue holds the new job before it is deleted.
    EXPECT_TRUE(wait_until([&] { return call("get_jobs").value("result").toArray().size() == 2; }));
    EXPECT_EQ(call("delete_job", QStringLiteral(R"({"id": %1.9})").arg(other).toUtf8()).value("result"), QJsonValue("OK"));
    QJsonArray left;
    ASSERT_TRUE(wait_until([&] {
        left = call("get_jobs").value("result").toArray();
        return left.size() == 1;
    }));
    // The one left is the first job, so the cut-off ID removed the right one.
    EXPECT_EQ(left.at(0).toObject().value("id"), QJsonValue(id));
}

TEST_P(JqJobs, NewQueuesAndCliJobsNeedTheExecuteBit)
{
    using VornPHPX::IUserManager;
    // The jobs and the queue are made before the rights are narrowed, since a CLI job and a new
    // queue need the execute bit themselves.
    const qint64 cli = add(R"({"type": "cli", "script": "/bin/true", "schedule": {"date_time": "+3600"}})");
    const qint64 http = add(R"({"url": "gate", "schedule": {"date_time": "+3600"}})");
    // Jobs added to this queue without a type of their own become CLI jobs, which the rows below
    // use to ask for one without saying so.
    ASSERT_EQ(call("add_queue", R"({"name": "cli-queue", "job_defaults": {"type": "cli"}})").value("result").isDouble(),
              true);
    // The queue's worker takes new jobs on its own thread: let it hold both before counting below.
    ASSERT_TRUE(wait_until([&] { return manager->get_jobs(QVariant()).size() == 2; }));

    // From here on the user can read and write but not execute, until the bits are changed again
    // further down.
    neighbours.users.bits = IUserManager::Read | IUserManager::Write;
    struct Case {
        const char* method;
        const char* params;
    };
    // The CLI type is given directly, comes from the queue's default, or sits in one entry of an
    // import whose first entry would be allowed. In the last case the whole import is refused.
    const Case refused[] = {
        {"add_job", R"({"queue": "brand-new", "url": "gate", "schedule": {"date_time": "+3600"}})"},
        {"add_job", R"({"type": "CLI", "script": "/bin/true", "schedule": {"date_time": "+3600"}})"},
        {"add_job", R"({"queue": "cli-queue", "script": "/bin/true", "schedule": {"date_time": "+3600"}})"},
        {"import_jobs", R"({"jobs": [{"url": "gate"}, {"type": "cli", "script": "/bin/true"}]})"},
        {"import_jobs", R"({"queue": "cli-queue", "jobs": [{"script": "/bin/true"}]})"},
        {"update_job", nullptr}, // the CLI job, below
        {"update_job", nullptr}, // the HTTP job made a CLI job, below
    };
    // Changing just the name of an existing CLI job needs the execute bit as well; what counts is
    // the job's type and not the changed member.
    const QByteArray update_cli = QStringLiteral(R"({"id": %1, "name": "x"})").arg(cli).toUtf8();
    const QByteArray make_cli = QStringLiteral(R"({"id": %1, "type": "cli"})").arg(http).toUtf8();
    // Rows 5 and 6 have no fixed text, because their job IDs are known only at run time. They are
    // told apart by position, so a row inserted before them means changing the 5 below.
    int row = 0;
    for (const Case& c : refused) {
        const char* params = c.params ? c.params : (row == 5 ? update_cli.constData() : make_cli.constData());
        EXPECT_EQ(error(call(c.method, params)), "-32000 Not authorized") << c.method << " " << params;
        ++row;
    }
    // The log entry names the method that was refused, with the "jq." namespace in front.
    EXPECT_TRUE(log.contains(", method: jq.add_job") && log.contains(", method: jq.update_job")) << log.all();
    // Nothing was made or changed.
    EXPECT_FALSE(manager->has_queue(QStringLiteral("brand-new")));
    // A null queue value asks for the jobs of all queues. Two is the number from before the
    // refusals, so the permitted first entry of the mixed import was not added either.
    EXPECT_EQ(manager->get_jobs(QVariant()).size(), 2);
    EXPECT_EQ(manager->get_job(http)->type, JQ::JobType::Http);
    // The update that was refused would have set a name on this job.
    EXPECT_FALSE(manager->get_job(cli)->name.has_value());

    // Write alone suffices for HTTP jobs of existing queues, and for an HTTP type given in a CLI queue.
    EXPECT_GT(add(R"({"url": "gate", "schedule": {"date_time": "+3600"}})"), 0);
    // A type given with the job wins over the queue's default, and the rights are judged by the
    // resulting type.
    EXPECT_GT(add(R"({"queue": "cli-queue", "type": "http", "url": "gate", "schedule": {"date_time": "+3600"}})"), 0);
    EXPECT_EQ(call("update_job", QStringLiteral(R"({"id": %1, "name": "y"})").arg(http).toUtf8()).value("result"),
              QJsonValue(http));

    // Write only cannot even read the job back; read only cannot add.
    neighbours.users.bits = IUserManager::Read;
    EXPECT_EQ(error(call("add_job", R"({"url": "gate"})")), "-32000 Not authorized");
    // The write bit does not include the read bit, so a user who may change the job still cannot
    // fetch it.
    neighbours.users.bits = IUserManager::Write;
    EXPECT_EQ(error(call("get_job", update_cli.constData())), "-32000 Not authorized");

    // With the execute bit all of it goes through.
    neighbours.users.bits = IUserManager::Write | IUserManager::Execute;
    // Needs the bit for two reasons at once, the new queue and the CLI type.
    EXPECT_GT(add(R"({"queue": "brand-new", "type": "cli", "script": "/bin/true", "schedule": {"date_time": "+3600"}})"),
              0);
    EXPECT_TRUE(manager->has_queue(QStringLiteral("brand-new")));
    EXPECT_EQ(call("update_job", update_cli.constData()).value("result"), QJsonValue(cli));
    // The job has no type, so it becomes a CLI job through the queue. The start time an hour ahead
    // keeps it from being run.
    EXPECT_EQ(call("import_jobs", R"({"queue": "cli-queue", "jobs": [{"script": "/bin/true", "schedule": {"date_time": "+3600"}}]})")
                  .value("result"),
              QJsonValue("OK"));
}

TEST_P(JqJobs, CronTest)
{
    // No count is given, and three times come back.
    const QJsonArray minutes = call("test_cron", R"({"cron": "0 * * * * *"})").value("result").toArray();
    ASSERT_EQ(minutes.size(), 3);
    // Read after the call, so the first time may already be the present second. The lower bound
    // therefore admits now itself, and the upper one allows a full minute.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    EXPECT_GT(minutes.at(0).toInteger(), now - 1);
    EXPECT_LE(minutes.at(0).toInteger(), now + 60);
    EXPECT_EQ(minutes.at(0).toInteger() % 60, 0);
    EXPECT_EQ(minutes.at(1).toInteger() - minutes.at(0).toInteger(), 60);
    EXPECT_EQ(minutes.at(2).toInteger() - minutes.at(1).toInteger(), 60);

    // The standard five fields, minutes first, run at second 0; a job takes them as well.
    const QJsonArray fives = call("test_cron", R"({"cron": "*/5 * * * *"})").value("result").toArray();
    ASSERT_EQ(fives.size(), 3);
    // Five minutes are 300 seconds, and the epoch began on a full hour, so each such time divides
    // evenly.
    EXPECT_EQ(fives.at(0).toInteger() % 300, 0);
    EXPECT_EQ(fives.at(1).toInteger() - fives.at(0).toInteger(), 300);
    // The parser keeps the five fields as they were written and does not expand them to six.
    EXPECT_EQ(parse(R"({"schedule": {"cron": "30 2 * * *"}})").value(Job::cron_schedule), QVariant("30 2 * * *"));

    // Midnight in a zone east of UTC comes before midnight in UTC.
    const QJsonArray tokyo = call("test_cron", R"({"cron": "0 0 0 * * *", "timezone": "Asia/Tokyo", "count": "10"})")
                                 .value("result")
                                 .toArray();
    ASSERT_EQ(tokyo.size(), 10);
    // Tokyo is 9 hours ahead of UTC and has no daylight saving time, so its midnight is 15:00 UTC:
    // 54000 + 32400 = 86400, which leaves 0. The count was sent as the string "10", which is
    // accepted like a number.
    for (const QJsonValue& t : tokyo)
        EXPECT_EQ((t.toInteger() + 9 * 3600) % 86400, 0);
    // Without a zone the schedule is read in UTC, so midnight divides evenly by the length of a
    // day.
    EXPECT_EQ(call("test_cron", R"({"cron": "0 0 0 * * *", "count": 1})").value("result").toArray().at(0).toInteger() % 86400,
              0);
    // A time that comes once a year stops at the end of the years the schedule looks at.
    EXPECT_EQ(call("test_cron", R"({"cron": "0 0 0 29 2 *", "count": 2})").value("result").toArray().size(), 2);

    struct Case {
        const char* params;
        const char* error;
    };
    // The count may be 1 to 10. With a bad expression and an unknown zone together, the zone is
    // reported. The last two rows differ in kind: "* * *" cannot be read, while 31 February is
    // well formed but never comes.
    const Case cases[] = {
        {nullptr, "-32602 Missing 'params' element"},
        {"[]", "-32602 Invalid 'params' element; expected an object"},
        {R"({"cron": "* * * * * *", "count": 0})", "-32602 Invalid 'count' value '0'"},
        {R"({"cron": "* * * * * *", "count": 11})", "-32602 Invalid 'count' value '11'"},
        {R"({"cron": "* * * * * *", "count": "x"})", "-32602 Invalid 'count' value 'x'"},
        {R"({"cron": "bad", "timezone": "Mars/Base"})", "-32602 Invalid 'timezone' value 'Mars/Base'"},
        {R"({"cron": "* * * * * *", "timezone": 1})", "-32602 Invalid 'timezone' element value '1'; expected a string value"},
        {"{}", "-32602 Missing 'cron' element"},
        {R"({"cron": 5})", "-32602 Invalid 'cron' element value '5'; expected a string value"},
        {R"({"cron": ""})", "-32602 Empty 'cron' element value"},
        {R"({"cron": "* * *"})", "-32602 Invalid cron expression '* * *'"},
        {R"({"cron": "0 0 0 31 2 *"})", "-32602 Failed to find next execution time for cron expression '0 0 0 31 2 *'"},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = call("test_cron", c.params);
        EXPECT_EQ(error(reply), QString::fromUtf8(c.error)) << (c.params ? c.params : "");
        const QJsonValue data = reply.value("error").toObject().value("data");
        const bool cron_error = QString::fromUtf8(c.error).contains("cron expression");
        // The error carries extra text in "data" for the two refusals about the cron expression
        // and for no other row. Comparing the two booleans checks both directions.
        EXPECT_EQ(data.isString() && !data.toString().isEmpty(), cron_error) << (c.params ? c.params : "");
    }
}

TEST_P(JqJobs, PerSecondRecurringJobFillsTheHistory)
{
    // Six stars mean each second, so the history fills while the test waits.
    const qint64 id = add(R"({"name": "tick", "url": "complete", "schedule": {"cron": "* * * * * *"}})");
    QJsonArray tasks;
    // Three runs need real seconds to pass, which is why this wait is given its own limit.
    ASSERT_TRUE(wait_until(
        [&] {
            tasks = call("get_job_history", QStringLiteral(R"({"filter": {"job_id": %1, "recurring": true}})").arg(id).toUtf8())
                        .value("result")
                        .toArray();
            return tasks.size() >= 3;
        },
        15000))
        << log.all();
    // Newest first, one task per run, each completed after the one before.
    for (qsizetype i = 1; i < tasks.size(); ++i) {
        // The list is newest first, so the IDs must fall strictly from entry to entry. An equal
        // pair would be one task listed twice.
        EXPECT_LT(tasks.at(i).toObject().value("id").toInteger(), tasks.at(i - 1).toObject().value("id").toInteger());
        EXPECT_EQ(tasks.at(i).toObject().value("status"), QJsonValue("completed"));
    }
    // The tasks of a cron job are marked as recurring, so the opposite filter must find nothing.
    EXPECT_EQ(call("get_job_history", R"({"filter": {"recurring": false}})").value("result").toArray().size(), 0);
    // Ends the job, which would otherwise go on adding a task each second.
    EXPECT_EQ(call("delete_job", QStringLiteral(R"({"id": %1})").arg(id).toUtf8()).value("result"), QJsonValue("OK"));
}

TEST_P(JqJobs, HistoryPagesWithoutLossOrRepeat)
{
    const JQ::QueueAttr q = default_queue();
    const JQ::JobDef once = http_job(q);
    // Every second task below belongs to this recurring job, so that the job and recurring filters
    // have five tasks on each side.
    const JQ::JobDef cron = job(q, attrs({{Job::target, "https://example.test"}, {Job::cron_schedule, "0 0 * * * *"}}));
    constexpr qint64 T = 1'700'000'000'000; // ms
    // Equal completion times in runs of three and two, so that page boundaries fall inside them.
    const qint64 times[] = {T, T, T, T + 1, T + 1, T + 2, T + 1000, T + 1000, T + 1000, T + 2500};
    // Matched to the times by position. The sizes expected from the filters at the end are counted
    // from these two tables, so a change here changes them too.
    const Job::Status statuses[] = {Job::Completed, Job::Timeout,      Job::Completed, Job::Deleted,
                                    Job::Unknown,   Job::FailedNoWorker, Job::Completed, Job::Completed,
                                    Job::FailedWorkerError, Job::Completed};
    // The time stands first, so the pair's own comparison sorts by time and falls back on the ID
    // when times are equal.
    QList<std::pair<qint64, qint64>> expected; // (completion ms, id)
    for (int i = 0; i < 10; ++i) {
        const JQ::Task t = task(i % 2 ? cron : once, times[i], statuses[i]);
        expected.append({times[i], t->id});
    }
    task(once); // unfinished: never listed
    // Descending in both parts: the latest completion first and, among equal times, the higher ID
    // first. The pages must follow exactly this order.
    std::sort(expected.begin(), expected.end(), std::greater<>());
    QList<qint64> by_time;
    for (const auto& e : expected)
        by_time << e.second;
    QList<qint64> by_id = by_time;
    std::sort(by_id.begin(), by_id.end(), std::greater<>());

    const auto ids = [](const QJsonArray& tasks) {
        QList<qint64> out;
        for (const QJsonValue& t : tasks)
            out << t.toObject().value("id").toInteger();
        return out;
    };
    // The sizes cut the runs of equal times in different places. With 3, for example, the first
    // page takes T + 2500 and two of the three tasks at T + 1000, so the cursor has to continue
    // among equal times.
    for (const int count : {1, 2, 3, 4, 10}) {
        // Cursor mode: a null cursor starts, each full page hands on a cursor.
        QList<qint64> walked;
        QJsonValue cursor = QJsonValue::Null;
        // Ten tasks in pages of one need eleven calls, as the last full page still hands on a
        // cursor. The limit of 20 leaves room for that and ends the test if the cursor never
        // becomes null.
        for (int page = 0; page < 20; ++page) {
            // A "cursor" member that is null still selects this mode, and the reply is then an
            // object with tasks and a cursor instead of a plain list.
            QJsonObject params{{"count", count}, {"cursor", cursor}};
            const QJsonObject reply = call("get_job_history", QJsonDocument(params).toJson().constData());
            const QJsonObject result = reply.value("result").toObject();
            ASSERT_TRUE(result.contains("tasks")) << compact(reply);
            walked += ids(result.value("tasks").toArray());
            cursor = result.value("next_cursor");
            if (cursor.isNull())
                break;
        }
        // Comparing the joined pages with the whole list finds a lost task, a repeated one and a
        // wrong order alike.
        EXPECT_EQ(walked, by_time) << "count " << count;

        // Last-ID mode.
        walked.clear();
        // Zero stands for the first page and is not sent, because the method refuses a "last_id"
        // of 0.
        qint64 last = 0;
        for (int page = 0; page < 20; ++page) {
            QJsonObject params{{"count", count}};
            if (last)
                params.insert("last_id", last);
            const QJsonArray tasks =
                call("get_job_history", QJsonDocument(params).toJson().constData()).value("result").toArray();
            // This mode hands on no mark for the end, so the walk goes on until a page comes back
            // empty.
            if (tasks.isEmpty())
                break;
            walked += ids(tasks);
            // The lowest ID of the page, as the order is descending. The next page starts below
            // it.
            last = walked.last();
        }
        EXPECT_EQ(walked, by_id) << "count " << count;
    }
    // A page of exactly "count" hands on a cursor that finds nothing more.
    const QJsonObject full = call("get_job_history", R"({"count": 10, "cursor": ""})").value("result").toObject();
    ASSERT_TRUE(full.value("next_cursor").isString());
    // The cursor holds the position of the last task on the page: its completion time and its ID.
    // The time is in microseconds, so the milliseconds in T are multiplied by 1000. The ID is
    // needed because three tasks share that time.
    const qint64 position[] = {T * 1000, by_time.last()};
    EXPECT_EQ(full.value("next_cursor"), QJsonValue(RpcWire::Cursor::encode(position)));
    const QJsonObject after = call("get_job_history", QJsonDocument(QJsonObject{{"count", 10}, {"cursor", full.value("next_cursor")}})
                                                          .toJson()
                                                          .constData())
                                  .value("result")
                                  .toObject();
    // The empty page has a null cursor, which is the sign for the client to stop.
    EXPECT_EQ(compact(after), R"([{"next_cursor":null,"tasks":[]}])");
    EXPECT_EQ(call("get_job_history").value("result").toArray().size(), 10);

    // Filters.
    struct Filter {
        QString filter;
        qsizetype size;
    };
    // "failed" covers Timeout, FailedNoWorker and FailedWorkerError, which makes 3. "succeeded"
    // has 5, and with the deleted one 6. An empty status list filters nothing. The time bounds are
    // whole seconds and both inclusive: from and to at T / 1000 take the three tasks at T, the two
    // at T + 1 and the one at T + 2 ms, so 6. A "time_to" one second later adds the three at T +
    // 1000 and leaves out T + 2500, so 9.
    const Filter filters[] = {
        {R"({"status": "failed"})", 3},
        {R"({"status": ["succeeded", "deleted"]})", 6},
        {R"({"status": "unknown"})", 1},
        {R"({"status": []})", 10},
        {QStringLiteral(R"({"job_id": %1})").arg(cron->id), 5},
        {QStringLiteral(R"({"job_id": "%1", "status": "succeeded"})").arg(once->id), 3},
        {R"({"recurring": true})", 5},
        {R"({"recurring": false, "queue": "__default__"})", 5},
        {QStringLiteral(R"({"queue": {"id": %1}})").arg(q->id), 10},
        {QStringLiteral(R"({"time_from": %1, "time_to": %1})").arg(T / 1000), 6},
        {QStringLiteral(R"({"time_from": %1})").arg(T / 1000 + 1), 4},
        {QStringLiteral(R"({"time_to": %1})").arg(T / 1000 + 1), 9},
        {QStringLiteral(R"({"time_to": %1})").arg(T / 1000 - 1), 0},
    };
    for (const Filter& f : filters) {
        // The table holds the filter object alone, and the request is put around it here.
        const QByteArray params = (QStringLiteral(R"({"filter": )") + f.filter + "}").toUtf8();
        const QJsonObject reply = call("get_job_history", params.constData());
        EXPECT_EQ(reply.value("result").toArray().size(), f.size) << params.constData() << " " << compact(reply);
    }
}

TEST_P(JqJobs, HistoryRefusals)
{
    struct Case {
        const char* params;
        const char* error;
    };
    // The two paging modes are told apart by which members are present, so a null cursor beside
    // "last_id" is already a conflict. Status names are matched with regard to case, unlike the
    // job types: "Failed" is refused where "failed" is known. A list is refused for one bad entry
    // even if the others are valid.
    const Case cases[] = {
        {"[]", "Invalid 'params' element; expected an object"},
        {R"({"count": 0})", "Invalid 'count' value '0'"},
        {R"({"count": 1000})", "Invalid 'count' value '1000'"},
        {R"({"count": null})", "Invalid 'count' value ''"},
        {R"({"last_id": 0})", "Invalid 'last_id' value '0'"},
        {R"({"last_id": "x"})", "Invalid 'last_id' value 'x'"},
        {R"({"last_id": 5, "cursor": null})", "Cannot combine 'last_id' and 'cursor'; use a single paging mode"},
        {R"({"cursor": 5})", "Invalid 'cursor' value; expected a string"},
        {R"({"cursor": "!!"})", "Invalid 'cursor' value"},
        {R"({"filter": []})", "Invalid 'filter' element; expected an object"},
        {R"({"filter": {"queue": -1}})", "Invalid 'queue' element value '-1'"},
        {R"({"filter": {"queue": "nowhere"}})", "No queue with the name 'nowhere'"},
        {R"({"filter": {"job_id": "x"}})", "Invalid filter 'job_id' value 'x'"},
        {R"({"filter": {"recurring": 1}})", "Invalid filter 'recurring' value '1'; expected a boolean value"},
        {R"({"filter": {"status": "Failed"}})", "Invalid job status value 'Failed'"},
        {R"({"filter": {"status": ["failed", 3]}})", "Invalid job status value ''"},
        {R"({"filter": {"status": 3}})", "Invalid status value; expected a string or an array"},
        {R"({"filter": {"time_from": -1}})", "Invalid filter 'time_from' value '-1'"},
        {R"({"filter": {"time_to": 9223372036854}})", "Invalid filter 'time_to' value '9223372036854'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error(call("get_job_history", c.params)), QStringLiteral("-32602 ") + c.error) << c.params;
    // A position is a pair of time and ID. Cursors that decode well but hold one or three numbers
    // must be refused like unreadable ones.
    for (const int n : {1, 3})
        EXPECT_EQ(error(call("get_job_history",
                             QJsonDocument(QJsonObject{{"cursor", RpcWire::Cursor::encode(std::vector<qint64>(n, 1))}})
                                 .toJson()
                                 .constData())),
                  "-32602 Invalid 'cursor' value")
            << n;
    // The accepted side of the limits: 999 is the largest count, and a number may come as a
    // string. The last second, 9223372036853, ends at 9223372036853999999 microseconds and fits a
    // signed 64-bit integer. One second more would end at 9223372036854999999, above the maximum
    // of 9223372036854775807.
    for (const char* accepted : {R"({"count": 999})", R"({"count": "20"})", R"({"filter": {"time_to": 9223372036853}})"})
        EXPECT_TRUE(call("get_job_history", accepted).value("result").isArray()) << accepted;
}

// Runs each test of the suite once per database engine, with the engine's name in the test name.
// The expectations have to hold for all three, so none of them may depend on one engine's
// behaviour.
INSTANTIATE_TEST_SUITE_P(Engines, JqJobs, ::testing::Values(Type::Sqlite, Type::Psql, Type::Mysql), engine_name);

} // namespace
