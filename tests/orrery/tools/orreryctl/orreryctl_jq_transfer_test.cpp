// The real binary's exports and imports against the fake daemon: `queue export` to standard output
// and to files (prompt, mode, a write that fails), `queue import` and `job import` with their
// checks, streams, prompts and listings.

#include "../../../tools/test_time.h"
#include "ctl_runner.h"
#include "jq_test_support.h"
#include "other_account.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace OrreryCtlTest;
using FakeOrreryd::CtlOptions;
using FakeOrreryd::CtlRun;
using FakeOrreryd::Reply;

namespace {

// Runs the real tool's exports and imports, with files in the test's own directory and scripted
// daemon replies on the other side. A test usually sets the answers, writes an input or target
// file, calls ctl() and then checks the status, both streams, the recorded requests and what is
// left on disk. As ctl() clears the log each time, sent(), methods() and params() describe the
// last run, while answers and files stay until the test replaces them. Tests that need a shell, a
// special standard output or no time zone setting start the program directly instead.
class Transfer : public FakeDaemonTest
{
protected:
    // With columns left at 0 the listing is printed uncut, as through a pipe. A positive number
    // gives the run a terminal of that width, which the tests of the column layout use.
    CtlRun ctl(const QStringList& args, const std::string& input = {}, int columns = 0)
    {
        fake->clear_log();
        CtlOptions options;
        options.input = input;
        options.columns = columns;
        // Fixes the local zone, so that listed times do not depend on the machine: 10:00Z on 1
        // June is shown as 12:00:00 +02:00.
        options.env["TZ"] = "Europe/Berlin";
        return FakeOrreryd::run_ctl(fake->config_path(), QStringList{"jobqueue"} + args, options);
    }

    // Requests of the last run (the fake counts a connection only once it serves it).
    qsizetype sent() const { return fake->requests().size(); }

    // Only builds the path. Nothing is created, so it also serves for targets that must not exist
    // yet.
    QString file(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

    // Creates the file or replaces its content, and returns the path for the command line. The
    // QFile closes on return, so the bytes are on disk before the tool starts.
    QString write(const char* name, const QByteArray& bytes) const
    {
        const QString path = file(name);
        QFile f(path);
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and so cannot stand
        // in a function that returns a QString.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }

    // The marker text keeps a missing or unreadable file apart from an empty one, so a failed read
    // shows up plainly in the comparison.
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
    }

    // Returns the permission bits with setuid, setgid and sticky included, so an unwanted special
    // bit fails the comparison too. A failed stat gives 0, which cannot pass for the expected
    // 0600.
    static unsigned mode(const QString& path)
    {
        struct stat st{};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

};

// One refused input with its expected streams. The tests differ in how they compare: `queue
// import` treats err as a prefix, `job import` treats out as a prefix, and the export test matches
// both exactly.
struct BadInput {
    // The content written to the import file. The export test uses this field for a command-line
    // argument instead.
    const char* document;
    const char* out;
    // A "%1" in here stands for the path of the input file and is filled in by the `queue import`
    // loop.
    const char* err;
};

// A full export as the daemon writes it, with a secret in the clear.
const char* const FULL = R"({"metadata":{"version":"1.0"},"queues":[
    {"default":true,"name":"__default__","suspended":false,"jobs":[{"name":"a","type":"cli","script":"/a"}]},
    {"name":"night","suspended":true,"priority":"low","jobs":[
        {"name":"b","type":"http","url":"https://x","http_headers":{"Authorization":"Bearer s3cret"}},
        {"name":"c","type":"cli","script":"/c"}]}]})";

// A single-queue export whose three jobs give the listing its different cases: a cron schedule
// with a zone, a date, and a bare unix_time that is listed as <undef>. The first name has 22
// characters and does not fit its column of 16, and the last one carries a terminal escape
// sequence.
const char* const ONE = R"({"metadata":{"version":"1.0"},"queue":{"name":"night","suspended":true,"jobs":[
    {"name":"nightly-report-builder","type":"http","http_method":"post","url":"https://example.test/hook","recurring":true,
     "schedule":{"cron":"0 0 3 * * *","timezone":"Europe/Berlin"}},
    {"name":"cleanup","type":"cli","script":"/usr/local/bin/cleanup.sh","schedule":{"date_time":"2026-06-01T10:00:00Z"}},
    {"name":"ping\u001b[2J","type":"http","http_method":"get","url":"u","schedule":{"unix_time":5}}]}})";

} // namespace

TEST_F(Transfer, ExportToStandardOutputAndFiles)
{
    const QJsonValue document = json(FULL);
    // The indented form already ends in a line break. Standard output gets one more after it,
    // while a file must hold exactly this text.
    const std::string text = QJsonDocument(document.toObject()).toJson(QJsonDocument::Indented).toStdString();
    fake->answer("jq.export_queues", Reply::with_result(document));
    fake->answer("jq.export_queue", Reply::with_result(json(ONE)));

    // Alone: every queue, indented, and one empty line after it.
    CtlRun r = ctl({"queue", "export"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text + "\n");
    // Without a queue the request has no params member at all.
    EXPECT_EQ(fake->rpc_log().toStdString(), R"({"id":1,"method":"jq.export_queues"})" "\n\n");
    r = ctl({"queue", "export", "night", "--", "export", "id:3"});
    // After "--" the second `export` needs no group word again, and the request ids count on
    // within the same run.
    EXPECT_EQ(fake->rpc_log().toStdString(), R"({"id":1,"method":"jq.export_queue","params":{"queue":{"name":"night"}}})" "\n\n"
                                             R"({"id":2,"method":"jq.export_queue","params":{"queue":{"id":3}}})" "\n\n");

    // A new file is written without a question, readable by its owner only.
    const QString out = file("out.json");
    r = ctl({"queue", "export", "--file", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read(out).toStdString(), text);
    // An export holds secrets such as the Authorization header in the document above, hence no
    // access for group or others.
    EXPECT_EQ(mode(out), 0600u);

    // An existing one asks, with the default yes; "n" keeps it and asks the daemon nothing.
    write("out.json", "old");
    ::chmod(QFile::encodeName(out).constData(), 0644);
    // The file was just given mode 0644 and the content "old", so the next checks can tell an
    // untouched file from a replaced one.
    r = ctl({"queue", "export", "night", "-f", out}, "n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Are you sure you want to overwrite '" + out.toStdString() + "'? [Y/n]: ");
    // The question comes before the request: a declined overwrite never makes the daemon hand out
    // the jobs.
    EXPECT_EQ(sent(), 0);
    EXPECT_EQ(read(out), "old");
    r = ctl({"queue", "export", "night", "-f", out}, "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // Enter takes the default yes, and the new content is the whole single-queue document with
    // nothing left of "old".
    EXPECT_EQ(read(out), QJsonDocument(json(ONE).toObject()).toJson(QJsonDocument::Indented));
    // Replacing a file also leaves it to its owner.
    EXPECT_EQ(mode(out), 0600u);
    r = ctl({"queue", "export", "-y", "-f", out});
    EXPECT_EQ(r.out, "");
    // With -y the existing file is replaced without a question, this time by the export of all
    // queues.
    EXPECT_EQ(read(out).toStdString(), text);

    // The daemon's refusal (an unknown queue, or a caller without the right to see secrets).
    fake->answer("jq.export_queue", Reply::error("Queue with the name 'gone' does not exist", -32602));
    const QString none = file("none.json");
    r = ctl({"queue", "export", "gone", "-f", none});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nQueue with the name 'gone' does not exist\n");
    // A refusal by the daemon must not leave an empty or partial file behind.
    EXPECT_FALSE(QFile::exists(none));
    r = ctl({"queue", "export", "-f", file("no/such/dir.json")});
    EXPECT_EQ(r.status, 1);
    // Only the beginning is compared, because the system's own error text follows the colon.
    EXPECT_TRUE(r.err.starts_with("\nFailed to open file '" + file("no/such/dir.json").toStdString() + "' for writing: ")) << r.err;

    // The document field carries one argument placed after `queue export`. All three are refused
    // by the tool itself, before any request.
    const BadInput refusals[] = {
        {"id:x", "", "\nInvalid queue identifier 'id:x'\n"},
        {"-x", "\nInvalid flag '-x' for the subcommand 'export'\n", ""},
        {"-f", "", "\nOption '--file' requires a value\n"},
    };
    for (const BadInput& c : refusals) {
        r = ctl({"queue", "export", c.document});
        EXPECT_EQ(r.status, 1) << c.document;
        EXPECT_EQ(r.out, c.out) << c.document;
        EXPECT_EQ(r.err, c.err) << c.document;
        EXPECT_EQ(sent(), 0);
    }
}

// A backup that fails halfway must not destroy the previous one. The run gets a file size limit
// that the export exceeds, and afterwards the old content has to be complete.
TEST_F(Transfer, AnExportThatCannotBeWrittenWholeLeavesTheOldFile)
{
    // Larger than the child's file size limit; with SIGXFSZ ignored the write fails with EFBIG.
    QJsonArray jobs;
    // One hundred names of 100 characters make more than 10000 bytes, well above four blocks,
    // whether the shell counts them as 512 or 1024 bytes each.
    for (int i = 0; i < 100; ++i)
        jobs.append(QJsonObject{{"name", QString(100, QLatin1Char('j'))}, {"type", "cli"}, {"script", "/s"}});
    fake->answer("jq.export_queues", Reply::with_result(QJsonObject{
        {"metadata", QJsonObject{{"version", "1.0"}}}, {"queues", QJsonArray{QJsonObject{{"default", true}, {"jobs", jobs}}}}}));
    const QString out = write("backup.json", "the previous backup\n");
    CtlOptions options;
    // The shell sets the limit and then replaces itself with the tool, so the status is the tool's
    // own. An ignored signal stays ignored across exec. The program path becomes "$0" and the
    // remaining arguments "$@", which keeps them free of shell quoting.
    const CtlRun r = FakeOrreryd::run_program(
        "/bin/sh",
        {"-c", R"(ulimit -f 4; trap "" XFSZ; exec "$0" "$@")", FakeOrreryd::ctl_program(), "-c", fake->config_path(), "jobqueue",
         "queue", "export", "-f", out, "-y"},
        options);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("\nFailed to write file '" + out.toStdString() + "': ")) << r.err;
    // The old text is intact, so the new content cannot have been written over it in place.
    EXPECT_EQ(read(out), "the previous backup\n");
    // Nothing is left beside it.
    EXPECT_EQ(QDir(m_dir.path()).entryList({"backup*"}, QDir::Files), QStringList{"backup.json"});
}

// Run as root into a folder that another account can write: a name planted there as a link, or a
// file that the other account made, never receives the jobs' secrets.
TEST_F(Transfer, AnExportNeverFollowsAPlantedLinkNorFillsAnotherAccountsFile)
{
    fake->answer("jq.export_queues", Reply::with_result(json(FULL)));
    const QString victim = write("victim.json", "root's file\n");
    const QString link = file("backup.json");
    // ASSERT, because without the link the checks below would only describe an ordinary new file.
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(link).constData()), 0);
    // Runs with and without -y. The "y" on standard input is there so that the run without the
    // flag cannot fail merely for want of an answer.
    for (const QStringList& yes : {QStringList{"-y"}, QStringList{}}) {
        const CtlRun r = ctl(QStringList{"queue", "export", "-f", link} + yes, "y\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << "no question names the link";
        EXPECT_EQ(r.err, "\nFailed to open file '" + link.toStdString() +
                             "' for writing: it is a symbolic link, which the tool does not follow\n");
        // The link is refused before the daemon is asked, so the secrets are not even fetched.
        EXPECT_EQ(sent(), 0);
    }
    EXPECT_EQ(read(victim), "root's file\n");
    // The link itself must survive as well: replacing it by a regular file would also leave the
    // victim unchanged.
    EXPECT_TRUE(QFileInfo(link).isSymLink());

    // The part above works for any account. Changing a file's owner below needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another account";
    const passwd* nobody = ::getpwnam("nobody");
    // The entry is dereferenced in the chown below, so a system without this account has to stop
    // here.
    ASSERT_NE(nobody, nullptr);
    const QString theirs = write("theirs.json", "their file\n");
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    const CtlRun r = ctl({"queue", "export", "-y", "-f", theirs});
    EXPECT_EQ(r.status, 1);
    // Root could open this file without trouble, so the refusal rests on the owner and not on a
    // permission error from the system.
    EXPECT_EQ(r.err, "\nFailed to open file '" + theirs.toStdString() + "' for writing: it belongs to another user\n");
    EXPECT_EQ(read(theirs), "their file\n");
}

// Standard output on a full device ends the command with status 1 and one line, whether the output
// overflows stdio's buffer (a large export, a long listing) or waits in it to the end (a short one).
TEST_F(Transfer, StandardOutputOnAFullDevice)
{
    // The export and the long zone list are the large outputs. With one zone per line the 201
    // zones come to about 6.8 kB, while the short list is the four bytes of "UTC" and its line
    // break.
    QJsonArray jobs;
    QJsonArray zones{"UTC"};
    for (int i = 0; i < 200; ++i) {
        jobs.append(QJsonObject{{"name", QStringLiteral("job_%1").arg(i)}, {"type", "cli"}, {"script", "/s"}});
        // A single arg() fills both places, because it replaces every occurrence of the same
        // marker.
        zones.append(QStringLiteral("Region_%1/City_of_a_long_name_%1").arg(i));
    }
    fake->answer("jq.export_queues", Reply::with_result(QJsonObject{
        {"metadata", QJsonObject{{"version", "1.0"}}}, {"queues", QJsonArray{QJsonObject{{"default", true}, {"jobs", jobs}}}}}));
    // Two replies used in order: the first `timezones` run gets the short list, the second the
    // long one. This is why the command stands twice in the loop below.
    fake->answer("jq.info", {Reply::with_result(QJsonObject{{"enums", QJsonObject{{"timezones", QJsonArray{"UTC"}}}}}),
                             Reply::with_result(QJsonObject{{"enums", QJsonObject{{"timezones", zones}}}})});
    CtlOptions full;
    // Each write to this device fails with "no space left", which reproduces a full disk without
    // filling one.
    full.stdout_file = "/dev/full";
    for (const QStringList& args : {QStringList{"queue", "export"}, QStringList{"timezones"}, QStringList{"timezones"}}) {
        const CtlRun r = FakeOrreryd::run_ctl(fake->config_path(), QStringList{"jobqueue"} + args, full);
        EXPECT_EQ(r.status, 1) << args.join(' ').toStdString();
        // The same single line is expected in all three runs, so the moment at which the write
        // fails, during the output or at the final flush, must not change the message.
        EXPECT_EQ(r.err, "Failed to write to the standard output: No space left on device\n") << args.join(' ').toStdString();
    }
}

// A reader that stops early (`| head -3`) chose to: the tool ends quietly, with status 0.
TEST_F(Transfer, AReaderThatClosesThePipeEndsTheToolQuietly)
{
    // More than the pipe holds, so that the tool still writes after the reader left.
    QJsonArray zones{"UTC"};
    // At 16 to 24 bytes a line this makes about 458 kB, far more than the 64 KiB that a Linux pipe
    // holds by default.
    for (int i = 0; i < 20000; ++i)
        zones.append(QStringLiteral("Region_%1/City_%1").arg(i));
    fake->answer("jq.info", Reply::with_result(QJsonObject{{"enums", QJsonObject{{"timezones", zones}}}}));
    // Bash is named because the script relies on pipefail: without it the status would be that of
    // `head` and would say nothing about the tool. The word "bash" after the script fills $0, so
    // that "$@" starts with the program.
    const CtlRun r = FakeOrreryd::run_program(
        QStringLiteral("/bin/bash"), {"-c", "set -o pipefail; \"$@\" | head -3", "bash", FakeOrreryd::ctl_program(), "-c",
                                      fake->config_path(), "jobqueue", "timezones"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "UTC\nRegion_0/City_0\nRegion_1/City_1\n");
}

// A FIFO that nobody reads is refused at once. Run as root into a sticky folder (as /tmp is) where
// another account swaps a FIFO of its own in and out of the export's name: no run hands it the
// jobs' secrets, and every run either writes root's own file or refuses.
TEST_F(Transfer, AnExportNeverReachesAFifoOfAnotherAccount)
{
    fake->answer("jq.export_queues", Reply::with_result(json(FULL)));
    const QString fifo = file("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // With -y no question is asked, so the refusal has to come from the check of the target
    // itself.
    CtlRun r = ctl({"queue", "export", "-y", "-f", fifo});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nFailed to open file '" + fifo.toStdString() + "' for writing: it is a FIFO that no process reads\n");
    // A plain open of a FIFO for writing blocks until a reader appears. The time limit shows that
    // the tool did not wait for one.
    EXPECT_LT(r.ms, TestTime::scaled(10000));

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    const uid_t other = unused_id();
    // The second account must not be root: user ID 0 would make the swapper's files count as the
    // exporting user's own.
    ASSERT_NE(other, uid_t(0));
    const StickyFolder folder;
    ASSERT_TRUE(folder.valid());
    // The export and the swapper use this same name, which is what makes them race.
    const QString target = folder.file("queues.json");
    FifoSwapper swapper(target, other);
    ASSERT_TRUE(swapper.running());
    // The outcome of a single run depends on timing, so several are made, and either result is
    // accepted as long as it is complete.
    for (int run = 0; run < 10; ++run) {
        swapper.wait_for_swap();
        r = ctl({"queue", "export", "-y", "-f", target});
        if (r.status != 0) {
            // The owner is the only permitted reason for a refusal here. Any other message would
            // mean that the export failed in a way the race does not explain.
            EXPECT_EQ(r.err, "\nFailed to open file '" + target.toStdString() + "' for writing: it belongs to another user\n");
            // The name does not hold a file of root's own after a refusal, so there is nothing to
            // inspect or remove.
            continue;
        }
        struct stat st {};
        // lstat looks at the name itself and would not follow a link. In a sticky folder another
        // account cannot rename or delete root's file, so what was written is still there to be
        // examined.
        ASSERT_EQ(::lstat(QFile::encodeName(target).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600);
        // Confirms that a successful run really wrote the export, secret included, into root's
        // file. The file is then removed so that the next round starts with a free name.
        EXPECT_TRUE(read(target).contains("Bearer s3cret"));
        ::unlink(QFile::encodeName(target).constData());
    }
    const FifoSwapper::Outcome outcome = swapper.finish();
    // No run may have handed the other account any of the secrets, including runs that ended with
    // a refusal.
    EXPECT_EQ(outcome.leaked, 0);
    // Without a single swap there was no race, and the zero above would prove nothing.
    EXPECT_GT(outcome.swaps, 0);
}

TEST_F(Transfer, QueueImportChecksBeforeAnything)
{
    // When both elements are present, "queues" is the one that is checked. A full configuration
    // needs exactly one default queue, while a single queue needs a name unless "default" is true:
    // an explicit false still requires it. A metadata value that is not an object counts as
    // present but lacks its version.
    const BadInput cases[] = {
        {"", "", "\nERROR: file '%1' is empty\n"},
        {"{\"metadata\":", "", "ERROR: failed to parse JSON: "},
        {"[1]", "", "ERROR: expected a JSON object\n"},
        {"{}", "", "ERROR: missing 'metadata' object\n"},
        {R"({"metadata":1,"queue":{}})", "", "ERROR: missing 'version' info in metadata\n"},
        {R"({"metadata":{"version":"1.0"}})", "", "ERROR: missing 'queue' or 'queues' element\n"},
        {R"({"metadata":{"version":"1.0"},"queue":[]})", "", "ERROR: 'queue' must be an object\n"},
        {R"({"metadata":{"version":"1.0"},"queue":{},"queues":{}})", "", "ERROR: 'queues' must be an array\n"},
        {R"({"metadata":{"version":"1.0"},"queues":[]})", "", "ERROR: 'queues' array is empty\n"},
        {R"({"metadata":{"version":"1.0"},"queues":[{"default":true,"jobs":[]},2]})", "", "ERROR: 'queues' array must contain objects\n"},
        {R"({"metadata":{"version":"1.0"},"queues":[{}]})", "", "ERROR: empty or invalid 'queue' object\n"},
        {R"({"metadata":{"version":"1.0"},"queues":[{"jobs":[]}]})", "", "ERROR: 'queue' object must contain 'name'\n"},
        {R"({"metadata":{"version":"1.0"},"queues":[{"default":true,"jobs":{}}]})", "", "ERROR: 'queue' object must contain 'jobs' array\n"},
        {R"({"metadata":{"version":"1.0"},"queues":[{"name":"a","jobs":[]}]})", "", "ERROR: no default queue found in 'queues' array\n"},
        {R"({"metadata":{"version":"1.0"},"queues":[{"default":true,"jobs":[]},{"default":true,"jobs":[]}]})", "",
         "ERROR: multiple default queues found in 'queues' array\n"},
        {R"({"metadata":{"version":"1.0"},"queue":{"default":false,"jobs":[]}})", "", "ERROR: 'queue' object must contain 'name'\n"},
    };
    const QString path = file("in.json");
    for (const BadInput& c : cases) {
        write("in.json", c.document);
        // Neither --yes nor an answer is given, and the expected output is empty, so the document
        // is refused before any question is printed.
        const CtlRun r = ctl({"queue", "import", "-f", path});
        EXPECT_EQ(r.status, 1) << c.document;
        EXPECT_EQ(r.out, c.out) << c.document;
        // A prefix is enough, because the parser's own wording follows "failed to parse JSON: ".
        EXPECT_TRUE(r.err.starts_with(QString::fromUtf8(c.err).replace("%1", path).toStdString())) << c.document << "\n" << r.err;
        EXPECT_EQ(sent(), 0) << c.document;
    }

    // Here out is compared in full and err as a prefix, since the message for a file that cannot
    // be opened goes on after the quote. The last row passes the flag check with --yes and then
    // fails on the empty standard input.
    const struct {
        QStringList args;
        const char* out;
        const char* err;
    } flags[] = {
        {{"import", "x"}, "\nSubcommand 'import' does not take positional arguments\n", ""},
        {{"import", "-S"}, "\nThe '--yes' flag is required when reading from standard input\n", ""},
        {{"import", "-f"}, "", "\nOption '--file' requires a value\n"},
        {{"import", "-s", "-y"}, "\nInvalid flag '-s' for the subcommand 'import'\n", ""},
        {{"import", "-f", file("missing.json")}, "", "\nERROR: failed to open file '"},
        {{"import", "--yes"}, "", "ERROR: empty input!\n"},
    };
    for (const auto& c : flags) {
        const CtlRun r = ctl(QStringList{"queue"} + c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.starts_with(c.err)) << c.args.join(' ').toStdString() << "\n" << r.err;
        EXPECT_EQ(sent(), 0);
    }
}

// Goes from the full configuration to a single queue, then the default queue and another version.
// The answers set at the start let each step succeed, and later blocks change only the one that
// they are about.
TEST_F(Transfer, QueueImportAsksThenSends)
{
    fake->answer("jq.import_queues", Reply::with_result(true));
    fake->answer("jq.import_queue", Reply::with_result(true));
    fake->answer("jq.has_queue", Reply::with_result(true));
    fake->answer("jq.suspend_queue", Reply::with_result(QJsonValue()));
    fake->answer("jq.suspend_queues", Reply::with_result(QJsonValue()));
    fake->answer("jq.is_queue_suspended", Reply::with_result(true));
    const QString full = write("full.json", FULL);

    // The full configuration: its rows, the default no; declining is a success with nothing sent.
    const std::string preview = "\nAre you sure you want to import the following queues?\nAll existing queues and jobs will be removed!\n\n"
                                "        ID  D  name                              status      jobs\n"
                                "         -  *  __default__                       running        1\n"
                                "         -     night                             suspended      2\n"
                                "\n [y/N]: ";
    for (const char* answer : {"\n", "", "n\n"}) {
        const CtlRun r = ctl({"queue", "import", "-f", full}, answer);
        // Declining here is status 0, unlike a declined `job import`, which ends with 1.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, preview);
        EXPECT_EQ(sent(), 0);
    }
    CtlRun r = ctl({"queue", "import", "-f", full}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The totals are counted over the queues in the file: 2 queues with 1 and 2 jobs make 3.
    EXPECT_EQ(r.out, preview + "\nImported 2 queue(s) with a total of 3 job(s)\n");
    // The whole document, metadata and secrets included, as params.
    EXPECT_EQ(params("jq.import_queues"), compact(json(FULL)));

    // --suspend: all queues first, waiting while they are not.
    fake->answer("jq.are_queues_suspended", QList<Reply>{Reply::with_result(false), Reply::with_result(true)});
    r = ctl({"queue", "import", "-f", full, "-S", "-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Waiting for all queues to be suspended...\n\nImported 2 queue(s) with a total of 3 job(s)\n");
    // The import is sent only after the daemon has confirmed the suspension. The two questions
    // match the two scripted replies, false and then true.
    EXPECT_EQ(fake->methods(), (QStringList{"jq.suspend_queues", "jq.are_queues_suspended", "jq.are_queues_suspended", "jq.import_queues"}));

    // Both "queue" and "queues": the full configuration; standard input with --yes, no notice on a pipe.
    QJsonObject both = json(FULL).toObject();
    // Adds a single queue next to the full list. The result must still count 2 queues and 3 jobs,
    // not the one queue with its 3 jobs.
    both.insert("queue", json(ONE).toObject().value("queue"));
    r = ctl({"queue", "import", "--yes"}, QJsonDocument(both).toJson().toStdString());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nImported 2 queue(s) with a total of 3 job(s)\n");
    EXPECT_EQ(fake->methods(), QStringList{"jq.import_queues"});

    // One queue: its row, then --suspend suspends it only when it exists.
    const QString one = write("one.json", ONE);
    r = ctl({"queue", "import", "-f", one, "--suspend"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nAre you sure you want to import the following queue?\n"
                     "Existing queue and jobs will be removed! If the queue does not exist, it will be created.\n\n"
                     "        ID  D  name                              status      jobs\n"
                     "         -     night                             suspended      3\n"
                     "\n [y/N]: \nImported queue with the name night and 3 job(s)\n");
    // The existence question comes first because the import may create the queue, and a queue that
    // does not exist yet cannot be suspended.
    EXPECT_EQ(fake->methods(), (QStringList{"jq.has_queue", "jq.suspend_queue", "jq.is_queue_suspended", "jq.import_queue"}));
    // The selector is taken from the name inside the file, since the command line names no queue.
    EXPECT_EQ(params("jq.suspend_queue"), R"({"queue":{"name":"night"}})");
    EXPECT_EQ(params("jq.import_queue"), compact(json(ONE)));
    fake->answer("jq.has_queue", Reply::with_result(false));
    r = ctl({"queue", "import", "-f", one, "-S", "-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The queue is missing now, so --suspend is passed over without an error and the import
    // follows directly.
    EXPECT_EQ(fake->methods(), (QStringList{"jq.has_queue", "jq.import_queue"}));

    // The default queue needs no name; its suspension asks no existence question.
    const QString default_queue = write("default.json", R"({"metadata":{"version":"1.0"},"queue":{"default":true,"jobs":[{}]}})");
    r = ctl({"queue", "import", "-f", default_queue, "-S", "-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The single job is an empty object and still counts. The tool does not look into the jobs
    // here but leaves them to the daemon.
    EXPECT_EQ(r.out, "\nImported default queue with 1 job(s)\n");
    EXPECT_EQ(fake->methods(), (QStringList{"jq.suspend_queue", "jq.is_queue_suspended", "jq.import_queue"}));

    // Another version: the warning, then a question with the default yes; --yes goes on.
    const QString later = write("later.json", R"({"metadata":{"version":"2.0"},"queue":{"name":"q","jobs":[]}})");
    r = ctl({"queue", "import", "-f", later}, "n\n");
    // Stopping at the version question is a failure, whereas declining the import itself, further
    // up, is a success.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "WARNING: expected import file version 1.0, got 2.0\n");
    EXPECT_EQ(r.out, "\nInput data verification is not complete!\nAre you sure you want to continue? [Y/n]: ");
    EXPECT_EQ(sent(), 0);
    r = ctl({"queue", "import", "-f", later, "-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With -y both questions disappear, the one about the version and the one about the import,
    // and only the result is printed.
    EXPECT_EQ(r.out, "\nImported queue with the name q and 0 job(s)\n");

    // The daemon's refusal, as it came.
    fake->answer("jq.import_queue", Reply::error("Queue with the name 'q' is not suspended", -32603));
    r = ctl({"queue", "import", "-f", later, "-y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The version warning is still printed with -y and stays in front of the daemon's message on
    // the same stream.
    EXPECT_EQ(r.err, "WARNING: expected import file version 1.0, got 2.0\n\nQueue with the name 'q' is not suspended\n");
}

TEST_F(Transfer, JobImportChecksBeforeAnything)
{
    // The errors are compared in full here and the output as a prefix, the reverse of the `queue
    // import` table. In the last row the version is wrong as well as the jobs: the warning is
    // printed, but the broken array ends the command before the version question.
    const BadInput cases[] = {
        // The parse error goes to standard output here.
        {"{\"metadata\":", "ERROR: failed to parse JSON: ", ""},
        {"[]", "", "ERROR: expected a JSON object\n"},
        {R"({"queue":{"jobs":[]}})", "", "ERROR: missing 'metadata' object\n"},
        {R"({"metadata":[],"queue":{"jobs":[]}})", "", "ERROR: missing 'version' info in metadata\n"},
        {R"({"metadata":{"version":"1.0"},"queue":{"jobs":[]},"queues":[]})", "", "ERROR: import file must contain one single queue definition\n"},
        {R"({"metadata":{"version":"1.0"}})", "", "ERROR: missing or invalid 'queue' element\n"},
        {R"({"metadata":{"version":"1.0"},"queue":[]})", "", "ERROR: missing or invalid 'queue' element\n"},
        {R"({"metadata":{"version":"1.0"},"queue":{}})", "", "ERROR: empty 'queue' object\n"},
        {R"({"metadata":{"version":"1.0"},"queue":{"name":"q"}})", "", "ERROR: missing or invalid 'jobs' array\n"},
        {R"({"metadata":{"version":"1.0"},"queue":{"jobs":{}}})", "", "ERROR: missing or invalid 'jobs' array\n"},
        {R"({"metadata":{"version":"3"},"queue":{"jobs":1}})", "", "WARNING: expected import file version 1.0, got 3\nERROR: missing or invalid 'jobs' array\n"},
    };
    const QString path = file("jobs.json");
    for (const BadInput& c : cases) {
        write("jobs.json", c.document);
        const CtlRun r = ctl({"job", "import", "-f", path});
        EXPECT_EQ(r.status, 1) << c.document;
        EXPECT_TRUE(r.out.starts_with(c.out)) << c.document << "\n" << r.out;
        // An empty string is a prefix of anything, so the check above cannot notice unexpected
        // output. This one demands silence wherever the row expects none.
        EXPECT_EQ(r.out.empty(), *c.out == '\0') << c.document;
        EXPECT_EQ(r.err, c.err) << c.document;
        EXPECT_EQ(sent(), 0) << c.document;
    }

    // An invalid flag goes to standard error here, while `queue import` reports it on standard
    // output. The loop therefore expects an empty output in every row.
    const struct {
        QStringList args;
        const char* err;
    } flags[] = {
        {{"import", "id:x", "-y"}, "\nInvalid queue identifier 'id:x'\n"},
        {{"import", "-x"}, "\nInvalid flag '-x' for the subcommand 'import'\n"},
        {{"import", "-f"}, "\nOption '--file' requires a value\n"},
        // Standard input always needs --yes, also with only a QUEUE.
        {{"import", "main"}, "\nThe '--yes' flag is required when reading from standard input\n"},
        {{"import", "-u", "--"}, "\nThe '--yes' flag is required when reading from standard input\n"},
        {{"import", "-y"}, "ERROR: empty input!\n"},
        {{"import", "-f", file("missing.json")}, "\nERROR: failed to open file '"},
    };
    for (const auto& c : flags) {
        const CtlRun r = ctl(QStringList{"job"} + c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, "") << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.starts_with(c.err)) << c.args.join(' ').toStdString() << "\n" << r.err;
        EXPECT_EQ(sent(), 0);
    }

    // No jobs: a success with nothing sent.
    write("jobs.json", R"({"metadata":{"version":"1.0"},"queue":{"name":"q","jobs":[]}})");
    const CtlRun r = ctl({"job", "import", "-f", path});
    EXPECT_EQ(r.status, 0);
    // With nothing to import there is neither a listing nor a question, although --yes was not
    // given. The notice goes to standard error even though the status is 0.
    EXPECT_EQ(r.err, "\nNo jobs to import\n");
    EXPECT_EQ(sent(), 0);
}

// Follows a job import from its listing to the request, first through a pipe and then on terminals
// of two widths, and ends with other versions, slow replies and refusals.
TEST_F(Transfer, JobImportListsAsksAndSends)
{
    fake->answer("jq.import_jobs", Reply::with_result(QJsonValue()));
    const QString path = write("one.json", ONE);
    // Taken from the parsed document, so the comparison shows that the jobs are sent on without
    // changes, whatever the listing did to their names.
    const std::string jobs = compact(json(ONE).toObject().value("queue").toObject().value("jobs"));

    // Through a pipe nothing is cut; escapes keep a job's name from driving the terminal.
    const std::string header = "name              target                                                    R  schedule                        \n";
    CtlRun r = ctl({"job", "import", "-f", path}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The 22 characters of the first name overrun its column and push the rest of that row to the
    // right, since nothing is cut. The escape character appears as the text \x1b, so the sequence
    // after it has no effect on a terminal.
    EXPECT_EQ(r.out, "\nAre you sure you want to import the following job(s) into the default queue?\n\n" + header +
                         "nightly-report-builder  POST https://example.test/hook                            R  0 0 3 * * * (Europe/Berlin)     \n"
                         "cleanup           /usr/local/bin/cleanup.sh                                    2026-06-01 12:00:00 +02:00      \n"
                         "ping\\x1b[2J       GET u                                                        <undef>                         \n"
                         "\n [y/N]: \n3 job(s) imported into the default queue\n");
    // The jobs unchanged, without a queue for the default one.
    EXPECT_EQ(params("jq.import_jobs"), "{\"jobs\":" + jobs + "}");

    // On a terminal of 80 columns values are cut to their width; at 150 the columns grow by 13.
    r = ctl({"job", "import", "name:other", "-f", path, "--utc"}, "y\n", 80);
    EXPECT_EQ(r.status, 0) << r.err;
    // A cut value keeps 15 characters and ends in ">", which fills the 16 of the column. --utc
    // changes the date to 10:00:00Z but leaves the cron row with its own zone.
    EXPECT_EQ(r.out, "\nAre you sure you want to import the following job(s) into the queue with name 'other'?\n\n" + header +
                         "nightly-report->  POST https://example.test/hook                            R  0 0 3 * * * (Europe/Berlin)     \n"
                         "cleanup           /usr/local/bin/cleanup.sh                                    2026-06-01 10:00:00Z            \n"
                         "ping\\x1b[2J       GET u                                                        <undef>                         \n"
                         "\n [y/N]: \n3 job(s) imported into the queue with name 'other'\n");
    // A named queue adds a selector beside the jobs. For the default queue that member is left
    // out.
    EXPECT_EQ(params("jq.import_jobs"), "{\"jobs\":" + jobs + ",\"queue\":{\"name\":\"other\"}}");
    r = ctl({"job", "import", "-f", path, "-u"}, "n\n", 150);
    EXPECT_EQ(r.status, 1);
    // The name column is now 16 + 13 = 29 wide, and with two blanks between columns that gives
    // "name" followed by 27 spaces. The full 22 characters of the first job's name therefore fit
    // again.
    EXPECT_NE(r.out.find("\nname" + std::string(27, ' ') + "target" + std::string(65, ' ') + "R  schedule" + std::string(37, ' ') + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nnightly-report-builder         POST https://"), std::string::npos) << r.out;
    EXPECT_EQ(sent(), 0);

    // Declining (Enter, the end of input, "n") fails and sends nothing.
    for (const char* answer : {"\n", ""}) {
        r = ctl({"job", "import", "3", "-f", path}, answer);
        // The default is no, so Enter and the end of input both leave the jobs out, and the
        // command reports this as a failure.
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with("\n [y/N]: ")) << r.out;
        EXPECT_EQ(sent(), 0);
    }

    // Another version asks first, with the default yes, its question ending in a blank.
    const QString later = write("later.json", R"({"metadata":{"version":"2.0"},"queue":{"jobs":[{"name":"a","script":"/a"}]}})");
    r = ctl({"job", "import", "-f", later}, "n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "WARNING: expected import file version 1.0, got 2.0\n");
    // Two blanks stand before the brackets here, where the same question of `queue import` has
    // one. The text is compared exactly.
    EXPECT_EQ(r.out, "\nInput data verification is not complete!\nAre you sure you want to continue?  [Y/n]: ");
    // Two questions are answered in turn: Enter accepts the version question with its default yes,
    // and "y" is needed for the import, whose default is no.
    r = ctl({"job", "import", "-f", later}, "\ny\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n1 job(s) imported into the default queue\n")) << r.out;
    // --yes: no question, no listing; standard input through a pipe shows no notice.
    r = ctl({"job", "import", "id:4", "--yes"}, read(later).toStdString());
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is the result line, which names the queue by the ID given on the command
    // line.
    EXPECT_EQ(r.out, "\n1 job(s) imported into the queue with ID 4\n");
    EXPECT_EQ(r.err, "WARNING: expected import file version 1.0, got 2.0\n");

    // A daemon busy importing answers late: the import still counts.
    fake->answer("jq.import_jobs", Reply::with_result(QJsonValue()).late(2000));
    r = ctl({"job", "import", "-f", path, "-y"});
    // The reply is delayed on purpose. The tool has to wait for it and must not report a failure
    // while the daemon is still at work.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n3 job(s) imported into the default queue\n");
    fake->answer("jq.import_jobs", Reply::error("Invalid job 'cleanup': unknown queue", -32602));
    r = ctl({"job", "import", "-f", path, "-y"});
    EXPECT_EQ(r.status, 1);
    // The daemon's reason reaches the user unchanged, including which job it refused.
    EXPECT_EQ(r.err, "\nInvalid job 'cleanup': unknown queue\n");
}
