// The jobqueue module of the real binary against the real orreryd with the job queue: queues
// listed, printed, suspended and activated as the daemon keeps them, and the time zones that the
// daemon accepts.

#include "ctl_runner.h"
#include "http_test_server.h"
#include "real_orreryd.h"

#include "../../ext/ox_sock/json_line_client.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <ctime>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using FakeOrreryd::CtlRun;

namespace {

// Gives each test its own temporary directory, its own daemon started from it, and its own socket
// client, so no queue or job carries over from one test to the next. Tests reach the daemon by two
// paths: ctl() runs the command line binary against the daemon's configuration, and result() calls
// the daemon straight over its socket. Setting something up by one path and checking it by the
// other shows that the printed text matches what the daemon really holds.
class JqDaemon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT here leaves SetUp, and gtest then skips the test body, so the tests may
        // use the daemon and the client without checking them again.
        ASSERT_TRUE(m_dir.isValid());
        daemon = std::make_unique<FakeOrreryd::RealDaemon>(m_dir.path());
        ASSERT_TRUE(daemon->startReady()) << daemon->output().toStdString();
        // getpwuid returns a pointer into static storage that a later call may overwrite, so the
        // name is used at once and the pointer is not kept. The client logs in as the user who
        // runs the tests.
        const passwd* self = ::getpwuid(::getuid());
        ASSERT_NE(self, nullptr);
        ASSERT_TRUE(client.connect_local(daemon->socketPath(), self->pw_name));
    }

    // Puts "jobqueue" before the arguments, so callers write a command from its subcommand on,
    // such as "queue list".
    CtlRun ctl(const QStringList& args)
    {
        return FakeOrreryd::run_ctl(daemon->configPath(), QStringList{QStringLiteral("jobqueue")} + args);
    }

    // Until the command's output holds the text; the last run.
    CtlRun ctl_until(const QStringList& args, const std::string& text)
    {
        CtlRun r;
        // The outcome of the wait is dropped on purpose of the return value: r is captured by
        // reference, so after a timeout the caller still gets the last output, and its own
        // expectation fails with that text shown.
        TransportTest::waitFor([&] {
            r = ctl(args);
            return r.out.find(text) != std::string::npos;
        });
        return r;
    }

    QJsonValue result(const QString& method, const QJsonObject& params = {})
    {
        const QJsonObject reply = client.call(method, params);
        EXPECT_TRUE(reply.contains(QStringLiteral("result"))) << QJsonDocument(reply).toJson().toStdString();
        return reply.value(QStringLiteral("result"));
    }

    // Members are destroyed in reverse order: first the client, then the daemon, and the directory
    // last. Moving m_dir below the daemon would delete the files while the daemon object still
    // exists.
    QTemporaryDir m_dir;
    std::unique_ptr<FakeOrreryd::RealDaemon> daemon;
    TransportTest::JsonLineClient client;
};

} // namespace

// Follows one queue through list, print, suspend and activate, then does the same for all queues
// at once. After each change of state the daemon is asked directly as well.
TEST_F(JqDaemon, QueuesListedPrintedSuspendedAndActivated)
{
    CtlRun r = ctl({QStringLiteral("queue"), QStringLiteral("list")});
    ASSERT_EQ(r.status, 0) << r.err << daemon->output().toStdString();
    EXPECT_TRUE(r.out.starts_with("\nQUEUES:\n        ID  D  name                              status      jobs\n")) << r.out;
    // The default queue exists before anything is added and carries the "*" in the D column. The
    // match stops after the status, so neither its ID nor its job count is pinned.
    EXPECT_NE(r.out.find("  *  __default__                       running   "), std::string::npos) << r.out;

    const QJsonObject queue{{"name", "nightly"}, {"priority", "high"},
                            {"job_defaults", QJsonObject{{"type", "cli"}, {"timeout", 600}}}};
    // JSON numbers arrive as doubles, which hold whole numbers exactly up to 2^53, so the cast
    // back to an integer loses nothing for IDs of ordinary size.
    const qint64 id = qint64(result(QStringLiteral("jq.add_queue"), queue).toDouble());
    ASSERT_GT(id, 0);
    // The ID is right-aligned in ten characters: ID 7 gives nine spaces and "7". The five spaces
    // after it are the gap, the empty D column and the next gap. The same row is expected again at
    // the top of "queue print" below.
    const std::string row = QStringLiteral("%1     nightly                           running        0\n").arg(id, 10).toStdString();
    r = ctl({QStringLiteral("queue"), QStringLiteral("list")});
    EXPECT_NE(r.out.find(row), std::string::npos) << r.out;

    r = ctl({QStringLiteral("queue"), QStringLiteral("print"), QStringLiteral("nightly")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("\nQUEUE:\n" + row + "\nDETAILS:\n")) << r.out;
    for (const char* line : {"\tname:\t\t'nightly'\n", "\tpriority:\thigh\n", "\tstatus:\t\trunning\n", "\tjobs:\t\t0\n",
                             "\nJOB DEFAULTS:\n\ttype:\t\tcli\n", "\ttimeout:\t600 sec\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // The job defaults are of type cli, so a setting that belongs to HTTP jobs must not be printed
    // for them.
    EXPECT_EQ(r.out.find("http method"), std::string::npos) << r.out;

    r = ctl({QStringLiteral("queue"), QStringLiteral("suspend"), QStringLiteral("nightly")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nQueue with the name 'nightly' suspended.\n")) << r.out;
    // Asks the daemon itself, since the success message alone would not show that the queue was
    // really suspended.
    EXPECT_EQ(result(QStringLiteral("jq.is_queue_suspended"), QJsonObject{{"queue", QJsonObject{{"id", id}}}}), QJsonValue(true));
    // A queue can be named in three ways, and the test uses each: by plain name, by "id:" and a
    // number, and by a bare number as in the activate call that follows. The message repeats the
    // form used, either "with the name" or "with the ID".
    r = ctl({QStringLiteral("queue"), QStringLiteral("print"), QStringLiteral("id:%1").arg(id)});
    EXPECT_NE(r.out.find("\tstatus:\t\tsuspended\n"), std::string::npos) << r.out;

    r = ctl({QStringLiteral("queue"), QStringLiteral("activate"), QString::number(id)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, QStringLiteral("\nQueue with the ID %1 activated.\n").arg(id).toStdString());
    EXPECT_EQ(result(QStringLiteral("jq.is_queue_suspended"), QJsonObject{{"queue", QJsonObject{{"id", id}}}}), QJsonValue(false));

    // "--" ends the arguments of suspend and "list" after it is a second command in the same run.
    // Its table must follow the message directly in one output.
    r = ctl({QStringLiteral("queue"), QStringLiteral("suspend"), QStringLiteral("-a"), QStringLiteral("--"),
             QStringLiteral("list")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nAll queues suspended.\n\nQUEUES:\n"), std::string::npos) << r.out;
    EXPECT_EQ(result(QStringLiteral("jq.are_queues_suspended")), QJsonValue(true));
    // "resume" does the same as "activate" and also reports "activated"; "--all-queues" is the
    // long form of "-a".
    r = ctl({QStringLiteral("queue"), QStringLiteral("resume"), QStringLiteral("--all-queues")});
    EXPECT_EQ(r.out, "\nAll queues activated.\n");
    EXPECT_EQ(result(QStringLiteral("jq.is_queue_suspended")), QJsonValue(false));

    // The daemon's refusal as it wrote it.
    r = ctl({QStringLiteral("queue"), QStringLiteral("print"), QStringLiteral("nosuch")});
    // A refusal gives exit status 1 and goes to the error stream, with the daemon's text between
    // line breaks.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nNo queue with the name 'nosuch'\n");
}

// Takes the zone list from the daemon's own "enums" section and expects the command to print
// exactly that, one zone per line.
TEST_F(JqDaemon, TimezonesAreTheDaemons)
{
    const QJsonArray ids = result(QStringLiteral("jq.info"), QJsonObject{{"sections", QJsonArray{"enums"}}})
                               .toObject()
                               .value("enums")
                               .toObject()
                               .value("timezones")
                               .toArray();
    // Each lookup above yields an empty value when its key is absent, so without this check a
    // changed reply would lead to comparing against an empty text.
    ASSERT_FALSE(ids.isEmpty());
    std::string expected;
    for (const QJsonValue& id : ids)
        expected += id.toString().toStdString() + "\n";
    const CtlRun r = ctl({QStringLiteral("timezones")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing the whole text also fixes the order of the zones and rules out extra lines.
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(r.out.starts_with("UTC\n"));
}

TEST_F(JqDaemon, JobsListedAndPrinted)
{
    // The start time is a day ahead (86400 seconds), so the job stays scheduled and its URL is not
    // requested during the test. The cast is needed because time_t is a long on Linux, which
    // matches no QJsonValue constructor exactly.
    const QJsonObject http{{"type", "http"},
                           {"name", "api"},
                           {"url", "http://127.0.0.1:9/never"},
                           {"http_headers", QJsonObject{{"Authorization", "Bearer secret-value"}, {"X-Plain", "1"}}},
                           {"schedule", QJsonObject{{"unix_time", qint64(::time(nullptr)) + 86400}}}};
    // The cron text has six fields with the seconds first, so "0 30 2 * * *" means 02:30:00 every
    // day, in the zone given beside it.
    const QJsonObject cli{{"type", "cli"},
                          {"name", "nightly"},
                          {"script", "/bin/true"},
                          {"schedule", QJsonObject{{"cron", "0 30 2 * * *"}, {"timezone", "America/New_York"}}}};
    const qint64 http_id = qint64(result(QStringLiteral("jq.add_job"), http).toDouble());
    const qint64 cli_id = qint64(result(QStringLiteral("jq.add_job"), cli).toDouble());
    ASSERT_GT(http_id, 0);
    ASSERT_GT(cli_id, 0);

    CtlRun r = ctl({QStringLiteral("job"), QStringLiteral("list"), QStringLiteral("-u")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(QStringLiteral("%1  api ").arg(http_id, 10).toStdString()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(QStringLiteral("%1  nightly ").arg(cli_id, 10).toStdString()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  R  scheduled "), std::string::npos) << r.out;

    r = ctl({QStringLiteral("job"), QStringLiteral("print"), QString::number(http_id)});
    ASSERT_EQ(r.status, 0) << r.err;
    // The job's own headers only (the runner's defaults are added when it sends), the secret one masked.
    EXPECT_NE(r.out.find("\thttp headers:\t\"Authorization\": \"***\"\n\t\t\t\"X-Plain\": \"1\"\n"), std::string::npos)
        << r.out;
    // Searches the whole output, so the secret may not turn up outside the headers line either.
    EXPECT_EQ(r.out.find("secret-value"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\turl:\t\thttp://127.0.0.1:9/never\n"), std::string::npos) << r.out;

    // "show" prints the same details as "print", and "--utc" gives the run times in UTC with a
    // closing "Z".
    r = ctl({QStringLiteral("job"), QStringLiteral("show"), QString::number(cli_id), QStringLiteral("--utc")});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t cron = r.out.find("\tcron:\t\t0 30 2 * * * (America/New_York)\n");
    // Has to be an ASSERT: substr() below throws when its start is past the end of the text, as
    // npos would be.
    ASSERT_NE(cron, std::string::npos) << r.out;
    // Three next runs at 02:30 New York time: 06:30 or 07:30 UTC.
    const QRegularExpression next(QStringLiteral("^\\tcron:[^\\n]*\\n(\\t\\t\\t\\d{4}-\\d\\d-\\d\\d 0[67]:30:00Z\\n){3}\\tstatus:"));
    // The text is cut at the cron line so that "^" matches there. The status line must come right
    // after the third time, so two or four times would fail. 02:30 in New York is 06:30Z in summer
    // (UTC-4) and 07:30Z in winter (UTC-5), so the pattern holds on either side of a clock change.
    EXPECT_TRUE(next.match(QString::fromStdString(r.out.substr(cron))).hasMatch()) << r.out;
    EXPECT_NE(r.out.find("\tcommand:\t/bin/true\n"), std::string::npos) << r.out;
}

// Goes through the life of jobs with effects that can be seen from outside: a request at a local
// web server, a file written by a script, and the history that the daemon keeps.
TEST_F(JqDaemon, JobsAddedRunRemovedAndTheirHistory)
{
    httptest::Server web;
    ASSERT_NE(web.port(), 0);
    web.route(QStringLiteral("/hook"), httptest::Response{});

    // An HTTP job run at once reaches the server, and its run shows in the history.
    CtlRun r = ctl({"job", "add", "--http", web.url("/hook"), "--name", "hook", "--headers", "X-Test=1", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with("\nJob added with the ID value ")) << r.out;
    // The ID is the last word of the message: "Job added with the ID value 12" and a line break
    // gives "12" once trimmed.
    const QString http_id = QString::fromStdString(r.out).section(QLatin1Char(' '), -1).trimmed();
    // Stops the test if no request came, because the next line takes the first element of the
    // list, which must not be empty.
    ASSERT_TRUE(web.wait_for_requests(1, 15000, QStringLiteral("/hook")));
    EXPECT_EQ(web.requests(QStringLiteral("/hook")).first().header("x-test"), QByteArray("1"));
    // The request reaches the server before the daemon has recorded the run as finished, so the
    // history is polled until it says "completed".
    r = ctl_until({"job", "history", "-j", http_id}, "completed");
    // The character before the nine-wide ID is the mark column. It is a space for a run that
    // started by itself and "!" for one started with "job run", as checked further down.
    EXPECT_NE(r.out.find(QStringLiteral(" %1:").arg(http_id, 9).toStdString()), std::string::npos) << r.out;

    // A job for later, run now: its run is marked "!".
    r = ctl({"job", "add", "--http", web.url("/hook"), "--time", "+3600", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    const QString later = QString::fromStdString(r.out).section(QLatin1Char(' '), -1).trimmed();
    r = ctl({"job", "run", later});
    EXPECT_EQ(r.out, QStringLiteral("\nJob with the ID value %1 is running now\n").arg(later).toStdString()) << r.err;
    r = ctl_until({"job", "history", "--job", later}, "completed");
    EXPECT_NE(r.out.find(QStringLiteral("!%1:").arg(later, 9).toStdString()), std::string::npos) << r.out;

    // A CLI job runs its script.
    const QString script = m_dir.filePath(QStringLiteral("job.sh"));
    const QString mark = m_dir.filePath(QStringLiteral("ran.txt"));
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\necho ran > '%1'\n").arg(mark).toUtf8());
    // Closing writes out the buffered text, and Linux refuses to execute a file that is still open
    // for writing, so this must come before the job is added.
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Without a schedule option the job runs at once. The file that the script writes is the proof
    // that it ran, whatever the command printed.
    r = ctl({"job", "add", "--cli", script, "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(TransportTest::waitFor([&] { return QFile::exists(mark); })) << daemon->output().toStdString();

    // Remove deletes.
    r = ctl({"job", "remove", later, "--yes"});
    EXPECT_EQ(r.out, QStringLiteral("\nJob with the ID %1 removed\n").arg(later).toStdString()) << r.err;
    // The daemon keeps a deleted job's record for its history.
    r = ctl({"job", "print", later});
    EXPECT_NE(r.out.find("\tstatus:\t\tdeleted\n"), std::string::npos) << r.err << r.out;
}

// Five runs, two per page: three pages by the printed cursors, every run once.
TEST_F(JqDaemon, HistoryPagesByCursor)
{
    httptest::Server web;
    ASSERT_NE(web.port(), 0);
    web.route(QStringLiteral("/p"), httptest::Response{});
    // Each job is added without a time, so it runs once, at once. Five jobs therefore make five
    // runs with five different job IDs.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(ctl({"job", "add", "--http", web.url("/p"), "-y"}).status, 0);
    ASSERT_TRUE(web.wait_for_requests(5, 15000, QStringLiteral("/p")));
    // Waits until all five runs are recorded as completed, so that no row appears or moves while
    // the pages are read. The output then has eight line breaks: three for the lines above the
    // table rows and five for the rows.
    ASSERT_TRUE(TransportTest::waitFor([&] {
        const std::string out = ctl({"job", "history", "-a", "--completed"}).out;
        return std::count(out.begin(), out.end(), '\n') == 3 + 5;
    }));

    QStringList seen;
    QStringList args{"job", "history", "-a", "--limit", "2"};
    int pages = 0;
    for (;;) {
        const CtlRun r = ctl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ++pages;
        // Dropping empty parts removes the blank first line, and mid(2) skips the two heading
        // lines, which leaves the rows.
        const QStringList lines = QString::fromStdString(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(2);
        // Characters 11 to 19 hold the job ID, right-aligned after the mark column. As each job
        // ran once, its ID stands for its run.
        for (const QString& line : lines)
            seen << line.mid(11, 9).trimmed();
        // The cursor is written to the error stream, apart from the table, and an empty error
        // stream marks the last page.
        if (r.err.empty())
            break;
        ASSERT_TRUE(r.err.starts_with("next cursor: c")) << r.err;
        // The arguments are built anew so that they hold one cursor only. "next cursor: " is 13
        // characters long, so substr(13) keeps the cursor from its leading "c" on.
        args = QStringList{"job", "history", "-a", "--limit", "2", "--cursor",
                           QString::fromStdString(r.err.substr(13)).trimmed()};
        // Bounds the loop, so a cursor that does not move forward fails the test and does not hang
        // it.
        ASSERT_LT(pages, 5);
    }
    // Five runs at two per page make pages of 2, 2 and 1. The total of five together with five
    // distinct IDs shows that no run was skipped or repeated between pages.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen.size(), 5) << seen.join(' ').toStdString();
    EXPECT_EQ(QSet<QString>(seen.begin(), seen.end()).size(), 5) << seen.join(' ').toStdString();
}

// Adds, edits and removes a queue through the command alone and reads each result back with
// "print" or "list". "-y" or "--yes" is given on each change.
TEST_F(JqDaemon, QueuesAddedUpdatedAndRemoved)
{
    CtlRun r = ctl({"queue", "add", "nightly", "-p", "high", "--job-type", "cli", "--job-timeout", "600", "--job-timezone",
                    "Europe/Berlin", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with("\nAdded queue with the name 'nightly' and ID ")) << r.out;
    r = ctl({"queue", "print", "nightly"});
    for (const char* line : {"\tpriority:\thigh\n", "\ttype:\t\tcli\n", "\ttimezone:\tEurope/Berlin\n", "\ttimeout:\t600 sec\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // Queue names are unique: adding the same name again fails and does not change the existing
    // queue's name or make a second one.
    r = ctl({"queue", "add", "nightly", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nQueue with the name 'nightly' already exists\n");

    // Renamed, and its zone reset: the daemon stores its own configured zone.
    r = ctl({"queue", "edit", "nightly", "-n", "night", "--job-timezone=", "-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The message gives the name the queue was addressed by, not its new one; from here on it is
    // found as "night".
    EXPECT_EQ(r.out, "\nQueue with the name 'nightly' updated.\n");
    r = ctl({"queue", "print", "night"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\ttimezone:\t"), std::string::npos) << r.out;
    // The zone's own name depends on the daemon's configuration, so the test only requires that
    // one is printed, that it is not shown as inherited, and that the old one is gone.
    EXPECT_EQ(r.out.find("\ttimezone:\t<inherited>"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Europe/Berlin"), std::string::npos) << r.out;
    r = ctl({"queue", "update", "nosuch", "-p", "low", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nQueue with name 'nosuch' does not exist\n");

    // A running queue is refused by the daemon; --suspend suspends it first.
    r = ctl({"queue", "remove", "night", "-y"});
    EXPECT_EQ(r.status, 1);
    // Only the presence of an error text is checked here, not its wording.
    EXPECT_FALSE(r.err.empty());
    r = ctl({"queue", "remove", "night", "--suspend", "--yes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nQueue with the name 'night' removed.\n")) << r.out;
    r = ctl({"queue", "list"});
    EXPECT_EQ(r.out.find("night"), std::string::npos) << r.out;
    r = ctl({"queue", "remove", "0", "-S", "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
}

// Exports queues to files and imports them in three ways: restoring the full set after changes,
// creating a queue under a new name, and adding one queue's jobs to another queue.
TEST_F(JqDaemon, ExportedQueuesImportBack)
{
    const qint64 night = qint64(result("jq.add_queue", QJsonObject{{"name", "night"}}).toDouble());
    ASSERT_GT(night, 0);
    const QJsonObject queue{{"name", "night"}};
    result("jq.add_job", QJsonObject{{"queue", queue},
                                     {"type", "http"},
                                     {"name", "hook"},
                                     {"url", "http://127.0.0.1:9/never"},
                                     {"http_headers", QJsonObject{{"Authorization", "Bearer s3cret-token"}}},
                                     {"schedule", QJsonObject{{"cron", "0 0 3 * * *"}, {"timezone", "Europe/Berlin"}}}});
    result("jq.add_job", QJsonObject{{"queue", queue},
                                     {"type", "cli"},
                                     {"name", "later"},
                                     {"script", "/bin/true"},
                                     {"schedule", QJsonObject{{"unix_time", qint64(::time(nullptr)) + 86400}}}});
    // Names no queue, so the job does not land in "night". That makes two queues and three jobs in
    // the export, the counts that the import reports later.
    result("jq.add_job", QJsonObject{{"type", "cli"}, {"name", "dflt"}, {"script", "/bin/true"},
                                     {"schedule", QJsonObject{{"cron", "0 0 4 * * *"}}}});

    // All queues into a file that only its owner reads: the secret is there in the clear.
    const QString all = m_dir.filePath("all.json");
    CtlRun r = ctl({"queue", "export", "--file", all});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(all).constData(), &st), 0);
    // The mask 07777 keeps the special bits along with the permissions, so the mode must be
    // exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    QFile file(all);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray exported = file.readAll();
    EXPECT_TRUE(exported.contains("Bearer s3cret-token")) << exported.toStdString();
    const QJsonObject document = QJsonDocument::fromJson(exported).object();
    // Reduces an export to queue names, job names and schedules, sorted so that the order in the
    // file does not matter. IDs are left out of the comparison. A queue appears as
    // "night:hook=...,later=...", with each schedule as compact JSON.
    const auto summary = [](const QJsonObject& doc) {
        QStringList out;
        for (const QJsonValue& q : doc.value("queues").toArray()) {
            QStringList jobs;
            for (const QJsonValue& j : q.toObject().value("jobs").toArray())
                jobs << j.toObject().value("name").toString() + "=" + QJsonDocument(j.toObject().value("schedule").toObject()).toJson(QJsonDocument::Compact);
            jobs.sort();
            out << q.toObject().value("name").toString() + ":" + jobs.join(',');
        }
        out.sort();
        return out.join('\n').toStdString();
    };
    // Guards the comparison further down: two exports that both failed to parse would give equal
    // empty summaries. "hook" sorts before "later", so it follows the queue's name.
    ASSERT_NE(summary(document).find("night:hook="), std::string::npos) << summary(document);
    // The one-time job carries its time as an ISO text.
    EXPECT_NE(exported.indexOf("\"date_time\""), -1) << exported.toStdString();

    // Changes: another queue, a job gone.
    result("jq.add_queue", QJsonObject{{"name", "extra"}});
    r = ctl({"job", "list", "night"});
    // Split at line breaks, the list has a blank part, two heading lines and then the first job at
    // index 3, whose first word is its ID. Which of the two jobs is deleted does not matter.
    const QString first = QString::fromStdString(r.out).split('\n').value(3).trimmed().section(' ', 0, 0);
    result("jq.delete_job", QJsonObject{{"id", first.toLongLong()}});

    r = ctl({"queue", "import", "-f", all, "--suspend", "--yes"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(r.out.ends_with("\nImported 2 queue(s) with a total of 3 job(s)\n")) << r.out;
    r = ctl({"queue", "export"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Equal summaries show both effects of the import: the deleted job is back, and the queue
    // "extra", which is not in the file, is gone. Without a file option the export goes to
    // standard output.
    EXPECT_EQ(summary(QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()), summary(document));

    // One queue under a new name is created.
    r = ctl({"queue", "export", "night", "-f", m_dir.filePath("night.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    QFile night_file(m_dir.filePath("night.json"));
    ASSERT_TRUE(night_file.open(QIODevice::ReadOnly));
    QJsonObject one = QJsonDocument::fromJson(night_file.readAll()).object();
    // A single queue is exported under "queue", not in a "queues" array. value() returns a copy,
    // so the edited object has to be inserted back. The name is changed and the ID removed so that
    // the file no longer refers to the existing queue.
    QJsonObject copy = one.value("queue").toObject();
    copy.insert("name", "copy");
    copy.remove("id");
    one.insert("queue", copy);
    QFile copy_file(m_dir.filePath("copy.json"));
    ASSERT_TRUE(copy_file.open(QIODevice::WriteOnly));
    copy_file.write(QJsonDocument(one).toJson());
    // Closed before the command runs, as the other process would otherwise read a file whose text
    // may still be in the buffer.
    copy_file.close();
    r = ctl({"queue", "import", "-f", copy_file.fileName(), "-S", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nImported queue with the name copy and 2 job(s)\n");
    r = ctl({"job", "list", "copy"});
    EXPECT_NE(r.out.find(" hook "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" later "), std::string::npos) << r.out;

    // The jobs of a queue's file added to another queue.
    result("jq.add_queue", QJsonObject{{"name", "other"}});
    // Uses the untouched export of "night": the queue named on the command line receives the jobs,
    // not the one described in the file.
    r = ctl({"job", "import", "other", "-f", night_file.fileName(), "--yes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n2 job(s) imported into the queue with name 'other'\n");
    r = ctl({"job", "list", "other"});
    EXPECT_NE(r.out.find(" hook "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" later "), std::string::npos) << r.out;
}
