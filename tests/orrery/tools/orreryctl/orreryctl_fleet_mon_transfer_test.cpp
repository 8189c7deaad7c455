// The stored arrays through the real orreryctl binary against the fake daemon: the tracked INI
// directives (export, import, add, remove, default) and the monitoring rules (export, import,
// default), with their questions on a terminal and a pipe, and exports that never leave a cut file.

#include "ctl_runner.h"
#include "jq_test_support.h"

#include <VLogger.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

using namespace OrreryCtlTest;
using FakeOrreryd::CtlOptions;
using FakeOrreryd::CtlRun;
using FakeOrreryd::Reply;

namespace {

// Fixture for the tests below. The base class supplies `fake`, the daemon that records requests
// and gives scripted replies, and `m_dir`, the folder for files. A test sets replies, runs the
// binary through ctl(), then compares status, both output streams, the values sent with "conf.set"
// and the files left behind. The cid 5 answered in SetUp() is where the "conf ID 5" in the
// expected texts comes from.
class TransferBinary : public FakeDaemonTest
{
protected:
    void SetUp() override
    {
        // Must come first: the base set-up creates the `fake` that the next statement uses.
        FakeDaemonTest::SetUp();
        fake->answer(QStringLiteral("conf.set"), Reply::with_result(QJsonObject{{"cid", 5}}));
    }

    // Runs the binary with the configuration of the current `fake`, so a run reaches this test's
    // daemon and no other.
    CtlRun ctl(const QStringList& args, const CtlOptions& options = {})
    {
        return FakeOrreryd::run_ctl(fake->config_path(), args, options);
    }

    // "conf.get" answers one entry with the value.
    void stored(const char* ns, const char* key, const QJsonValue& value)
    {
        // The reply is a list with one entry, and it stays the same however many runs follow: a
        // "conf.set" from the tool does not change what the next "conf.get" returns.
        fake->answer(QStringLiteral("conf.get"),
                     Reply::with_result(QJsonArray{QJsonObject{{"ns", ns}, {"key", key}, {"value", value}}}));
    }

    // The values of every "conf.set", compact.
    std::vector<std::string> sets() const
    {
        // Walks the request log in the order of arrival. The log grows over runs, so a test that
        // wants the values of one run calls clear_log() before it. An empty result means that
        // nothing was stored.
        std::vector<std::string> out;
        for (const FakeOrreryd::Request& r : fake->requests())
            if (r.method == QLatin1String("conf.set"))
                out.push_back(compact(r.json.value("params").toObject().value("value")));
        return out;
    }

    // Builds the name only; the file need not exist, which the tests for missing files and new
    // exports rely on.
    QString path(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

    // Replaces what the file held. ASSERT_TRUE needs a function that returns void, and on failure
    // it leaves this helper, not the calling test. The QFile is closed on return, so the bytes are
    // on hand for the next run of the tool.
    static void write(const QString& file, const QByteArray& bytes)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // The text "(missing)" keeps an absent file apart from an empty one in a failed comparison.
    static QByteArray read(const QString& file)
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
};

// Leaves `columns` and `stdin_terminal` at their defaults, so the tool finds no terminal on its
// standard input.
CtlOptions piped(const std::string& input)
{
    CtlOptions o;
    o.input = input;
    return o;
}

// Standard input and output on a terminal, the input typed.
CtlOptions typed(const std::string& input)
{
    // `columns` gives the output side a terminal and `stdin_terminal` the input side; the import
    // and default questions of the INI directives depend on the latter.
    CtlOptions o;
    o.columns = 100;
    o.stdin_terminal = true;
    o.input = input;
    return o;
}

} // namespace

TEST_F(TransferBinary, IniAddAndRemove)
{
    stored("node_data", "ini_directives", json(R"(["x","y"])"));
    // An empty `sets` states that the run must not send "conf.set" at all.
    struct Case {
        QStringList args;
        const char* out;
        std::vector<std::string> sets;
    };
    // Every case starts from the stored ["x","y"]. For "y,z,z": y is stored already, the first z
    // is new and the second z then counts as present, which gives 1 added and 2 present. In " a ,
    // ,b,," the blanks around a name are cut and empty pieces dropped without being counted, so a
    // and b are 2 added and 0 present.
    const Case cases[] = {
        {{"add", "y,z,z"}, "\nAdded 1 directive(s); 2 already present; new conf ID 5\n", {R"(["x","y","z"])"}},
        {{"add", "x,y"}, "\nNo new directives to add; 2 already present\n", {}},
        {{"add", " a , ,b,,"}, "\nAdded 2 directive(s); 0 already present; new conf ID 5\n", {R"(["x","y","a","b"])"}},
        // The token is no option.
        {{"add", "-x"}, "\nAdded 1 directive(s); 0 already present; new conf ID 5\n", {R"(["x","y","-x"])"}},
        {{"remove", "y,q"}, "\nRemoved 1 directive(s); new conf ID 5\n", {R"(["x"])"}},
        {{"remove", "q"}, "\nNo matching directives in the configured list; nothing to do\n", {}},
    };
    for (const Case& c : cases) {
        // sets() reads the whole log, so without this the values of earlier cases would be
        // compared again.
        fake->clear_log();
        const CtlRun r = ctl(QStringList{"fleet", "ini"} + c.args);
        EXPECT_EQ(r.status, 0) << c.args.join(' ').toStdString() << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(sets(), c.sets) << c.args.join(' ').toStdString();
    }

    // Every copy of a name goes; what is no string stays.
    stored("node_data", "ini_directives", json(R"(["x","y",1,"x"])"));
    fake->clear_log();
    CtlRun r = ctl({"fleet", "ini", "remove", "x,q"});
    // The number counts removed elements, not matched names: x stands in the list twice and q not
    // at all, which makes 2. The number 1 is no string, matches no name and is written back in its
    // place.
    EXPECT_EQ(r.out, "\nRemoved 2 directive(s); new conf ID 5\n");
    EXPECT_EQ(sets(), std::vector<std::string>{R"(["y",1])"});

    // Refusals before any connection.
    const int connections = fake->connections();
    struct Refusal {
        QStringList args;
        const char* err;
    };
    // A list of blanks and commas holds no name once trimmed. A second word is refused even after
    // "--", because names are separated by commas within one argument.
    const Refusal refusals[] = {
        {{"add", " , ,"}, "\nNo directive names given\n"},
        {{"add", "a", "b"}, "\nUnexpected extra argument(s) for 'add'\n"},
        {{"remove", "a", "--", "b"}, "\nUnexpected extra argument(s) for 'remove'\n"},
    };
    for (const Refusal& c : refusals) {
        r = ctl(QStringList{"fleet", "ini"} + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // The same count as before the loop shows that the refused lines were turned down without
    // contacting the daemon.
    EXPECT_EQ(fake->connections(), connections);
    // With no names at all the command prints its help and succeeds, unlike the list of empty
    // names above, which fails.
    r = ctl({"fleet", "ini", "add"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("\nAdd directive names to the configured list (deduplicating).\n")) << r.out;

    // The daemon's error is logged.
    fake->answer(QStringLiteral("conf.set"), Reply::error(QStringLiteral("Failed to set value")));
    // The name has to be one that is not stored: with a known name the tool would find nothing to
    // add and end with status 0 before it reached the failing "conf.set".
    r = ctl({"fleet", "ini", "add", "new"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Failed to set value"), std::string::npos) << r.err;
}

TEST_F(TransferBinary, ImportsCheckTheirInput)
{
    // `out` and `err` are plain pointers, so a text built at run time has to live in a variable
    // that outlasts the table.
    struct Case {
        QStringList args;
        std::string input;
        int status;
        const char* out;
        const char* err;
        std::vector<std::string> sets;
    };
    const char* const ini_done = "\nINI directives imported with new conf ID 5\n";
    // The rules import prints this notice on a pipe too, whereas the INI import in the same
    // situation prints none.
    const char* const rules_notice = "Reading monitoring rules from the standard input (Ctrl-D to finish, Ctrl-C to cancel)...\n";
    // Kept as a named string because the cases below hold its c_str().
    const std::string rules_done = std::string(rules_notice) + "\nMonitoring rules imported with new conf ID 5\n";
    // Import stores the list as given: the empty and the repeated name in ["a","","a"] survive,
    // where "add" would drop them. For directives the elements must be strings, for rules [1,2]
    // passes, as the tool checks only for an array. In ["a" "b"] the second string opens at index
    // 5 counted from zero, and the error names 6. Empty input changes nothing and still ends with
    // status 0, with its message on the error stream.
    const Case cases[] = {
        {{"fleet", "ini", "import"}, "[]", 0, ini_done, "", {"[]"}},
        {{"fleet", "ini", "import", "-y"}, R"(["a","","a"])", 0, ini_done, "", {R"(["a","","a"])"}},
        {{"fleet", "ini", "import"}, "[\"a\",1]", 1, "", "All array elements must be strings\n", {}},
        {{"fleet", "ini", "import"}, "{}", 1, "", "Expected a JSON array of directive name strings\n", {}},
        {{"fleet", "ini", "import"}, "[\"a\" \"b\"]", 1, "", "Failed to parse the directive list: missing value separator at offset 6\n", {}},
        {{"fleet", "ini", "import"}, "", 0, "", "\nEmpty input!\n", {}},
        {{"monitoring", "rules", "import"}, "[1,2]", 0, rules_done.c_str(), "", {"[1,2]"}},
        {{"monitoring", "rules", "import"}, "[]", 0, rules_done.c_str(), "", {"[]"}},
        {{"monitoring", "rules", "import"}, "{}", 1, rules_notice, "Expected a JSON array of rules\n", {}},
        {{"monitoring", "rules", "import"}, "[\"a\" \"b\"]", 1, rules_notice, "Failed to parse the rules: missing value separator at 6\n", {}},
        {{"monitoring", "rules", "import"}, "", 0, rules_notice, "\nEmpty input!\n", {}},
        {{"monitoring", "rules", "import", "-y"}, "[]", 1, "", "\nInvalid option '-y' for the subcommand 'import'\n", {}},
        {{"monitoring", "rules", "import", "--file"}, "[]", 1, "", "\nOption '--file' requires a value\n", {}},
    };
    for (const Case& c : cases) {
        fake->clear_log();
        const CtlRun r = ctl(c.args, piped(c.input));
        // Several cases share their arguments and differ in the input, so the label for a failure
        // carries both.
        const std::string what = c.args.join(' ').toStdString() + " < " + c.input;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        // For the refused inputs this is the important check: a list that fails its test must not
        // replace the stored one.
        EXPECT_EQ(sets(), c.sets) << what;
    }
}

TEST_F(TransferBinary, ImportQuestionsOnATerminal)
{
    const QString file = path("ini.json");
    // A valid list, so that whether it is stored depends on the answer to the question alone.
    write(file, R"(["memory_limit"])");
    // The capital N marks the default: an empty line declines.
    const std::string question = fmt::format("Replace the current INI directives with the contents of '{}'? [y/N]: ", file);
    const char* const done = "\nINI directives imported with new conf ID 5\n";

    // A missing file is told before any question.
    CtlRun r = ctl({"fleet", "ini", "import", "-f", path("none.json")}, typed("y\n"));
    EXPECT_EQ(r.status, 1);
    // A "y" was waiting in the input, yet no question was printed: the file is looked up first.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("File '{}' does not exist\n", path("none.json")));

    // The number of "conf.set" requests is enough here, since the stored content is checked after
    // the loop and in the other import test.
    struct Case {
        QStringList args;
        CtlOptions options;
        int status;
        std::string out;
        size_t sets;
    };
    // Declining, by "n" or by an empty line, ends with status 1 and sends nothing. The question
    // needs two things, a file and a terminal on standard input; --yes answers it beforehand. A
    // list typed on the terminal is not questioned, since the input is already used for the list
    // itself.
    const Case cases[] = {
        {{"-f", file}, typed("n\n"), 1, question, 0},
        {{"--file=" + file}, typed("\n"), 1, question, 0},
        {{"-f", file}, typed("yes\n"), 0, question + done, 1},
        {{"-f", file, "--yes"}, typed(""), 0, done, 1},
        // Without a terminal on standard input nobody is asked.
        {{"-f", file}, piped(""), 0, done, 1},
        // Typed input: the notice, no question.
        {{}, typed("[\"a\"]\n"), 0,
         std::string("Reading INI directives list from the standard input (Ctrl-D to finish, Ctrl-C to cancel)...\n") + done, 1},
    };
    for (const Case& c : cases) {
        fake->clear_log();
        r = ctl(QStringList{"fleet", "ini", "import"} + c.args, c.options);
        EXPECT_EQ(r.status, c.status) << c.args.join(' ').toStdString() << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(sets().size(), c.sets) << c.args.join(' ').toStdString();
    }
    // clear_log() ran before the last case, so this is the typed list alone.
    EXPECT_EQ(sets(), std::vector<std::string>{R"(["a"])"});

    // Rules from a file: never a question, also on a terminal.
    write(file, "[]");
    fake->clear_log();
    r = ctl({"monitoring", "rules", "import", "-f", file}, typed(""));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nMonitoring rules imported with new conf ID 5\n");
    write(file, "");
    // An empty file is an error with status 1, while empty standard input in the test above ends
    // with 0.
    r = ctl({"monitoring", "rules", "import", "-f", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("File '{}' is empty\n", file));
    // The log was cleared before the first rules import and not since: that run stored its list,
    // the one with the empty file added nothing.
    EXPECT_EQ(sets().size(), 1u);
}

TEST_F(TransferBinary, Exports)
{
    // Two replies, handed out in order: the first goes to the INI export, the second to the rules
    // export.
    fake->answer(QStringLiteral("conf.get"), {Reply::with_result(json(R"([{"value":["a","b"]}])")),
                                              Reply::with_result(json(R"([{"value":[{"name":"r","actions":[]}]}])"))});
    CtlRun r = ctl({"fleet", "ini", "export"});
    EXPECT_EQ(r.status, 0) << r.err;
    // On standard output the list is followed by a blank line; in a file, further down, it ends
    // with a single line feed.
    EXPECT_EQ(r.out, "[\n    \"a\",\n    \"b\"\n]\n\n");
    // What follows the export is a further subcommand: one that does not exist refuses the line
    // before anything is asked.
    fake->clear_log();
    r = ctl({"monitoring", "rules", "export", "extra"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\nInvalid subcommand 'extra' for command 'rules'\n");
    // As the refused line asked for nothing, the second scripted reply is still there for the next
    // export.
    EXPECT_EQ(fake->log(), "");
    r = ctl({"monitoring", "rules", "export"});
    // The members come out sorted by name, "actions" before "name", because QJsonObject keeps its
    // keys in that order. An empty array still takes two lines.
    EXPECT_EQ(r.out, "[\n    {\n        \"actions\": [\n        ],\n        \"name\": \"r\"\n    }\n]\n\n");

    // Nothing stored: the empty list for the directives; no rules is a failure that writes nothing.
    fake->answer(QStringLiteral("conf.get"), Reply::with_result(json(R"([{"ns":"monitor","key":"rules","value":null}])")));
    r = ctl({"fleet", "ini", "export"});
    EXPECT_EQ(r.out, "[\n]\n\n");
    r = ctl({"monitoring", "rules", "export", "-f", path("rules.json")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No monitoring rules found"), std::string::npos) << r.err;
    // The failed export must not leave an empty file that could pass for a saved rule set.
    EXPECT_FALSE(QFile::exists(path("rules.json")));

    // Into a file: nothing printed; an existing file is asked for (default yes, end of input no).
    stored("node_data", "ini_directives", json(R"(["a"])"));
    const QString file = path("ini.json");
    r = ctl({"fleet", "ini", "export", "--file", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read(file), "[\n    \"a\"\n]\n");
    write(file, "old");
    const std::string question = fmt::format("Are you sure you want to overwrite '{}'? [Y/n]: ", file);
    fake->clear_log();
    // Both ways to decline: a plain "n", and input that ends before an answer. The latter does not
    // count as the default yes, which takes an empty line, as in the run after the loop.
    for (const char* answer : {"n\n", ""}) {
        r = ctl({"fleet", "ini", "export", "-f", file}, piped(answer));
        EXPECT_EQ(r.status, 1);
        // Unlike the import, the export asks on a pipe as well. The question ends the output, with
        // no line feed after it.
        EXPECT_EQ(r.out, question);
    }
    // Neither declined run sent a request, so the question comes before the list is fetched.
    EXPECT_EQ(fake->requests().size(), 0);
    EXPECT_EQ(read(file), "old");
    r = ctl({"fleet", "ini", "export", "-f", file}, piped("\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(file), "[\n    \"a\"\n]\n");

    r = ctl({"fleet", "ini", "export", "-f", path("no/such/dir.json")});
    EXPECT_EQ(r.status, 1);
    // The part after the file name is left open, as it is the reason for the failure.
    EXPECT_NE(r.err.find(fmt::format("Failed to open file '{}'", path("no/such/dir.json"))), std::string::npos) << r.err;
}

TEST_F(TransferBinary, FailedExportWriteKeepsTheOldFile)
{
    QJsonArray many;
    // An entry takes at least 18 bytes in the file: 4 of indentation, 2 quotes, 11 or more for the
    // name and a line feed. 200 of them make at least 3600, well beyond the limit of 1024 set
    // below, so the write fails part of the way.
    for (int i = 0; i < 200; ++i)
        many.append(QStringLiteral("directive_%1").arg(i));
    stored("node_data", "ini_directives", many);
    const QString file = path("ini.json");
    write(file, "old");
    // The file exists, so the overwrite question has to be accepted for the run to get as far as
    // writing.
    CtlOptions limited = piped("y\n");
    limited.file_size_limit = 1024;
    const CtlRun r = ctl({"fleet", "ini", "export", "-f", file}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(fmt::format("Failed to write file '{}': ", file)), std::string::npos) << r.err;
    // The old content survives whole, neither emptied nor partly overwritten, although the user
    // had agreed to replace it.
    EXPECT_EQ(read(file), "old");
    // filter() keeps names that contain the text, so a temporary file left over with a name built
    // around "ini.json" would show up beside the real one.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files).filter(QStringLiteral("ini.json")), QStringList{"ini.json"});
}

// Run as root into a folder that another account can write: neither export follows a link planted
// there nor fills a file that the other account made.
TEST_F(TransferBinary, ExportsRefuseAPlantedLinkAndAnotherAccountsFile)
{
    stored("node_data", "ini_directives", json(R"(["a"])"));
    const QString victim = path("victim.json");
    write(victim, "root's file");
    const QString link = path("backup.json");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(link).constData()), 0);
    // Giving a file to another account takes root. Without root, or on a system with no such
    // account, the ownership half is skipped and the link half still runs.
    const bool root = ::geteuid() == 0;
    // Returns null when the account does not exist, hence the test of the pointer before each use.
    const passwd* nobody = ::getpwnam("nobody");
    const QString theirs = path("theirs.json");
    write(theirs, "their file");
    if (root && nobody) {
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    for (const char* command : {"fleet ini", "monitoring rules"}) {
        fake->clear_log();
        const QStringList words = QString::fromLatin1(command).split(QLatin1Char(' '));
        // The "y" is there so that an overwrite question, were one asked, would be accepted and
        // the run would go on to the write.
        CtlRun r = ctl(words + QStringList{"export", "-f", link}, piped("y\n"));
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.out, "") << command << ": no question names the link";
        EXPECT_EQ(r.err, "Failed to open file '" + link.toStdString() +
                             "': it is a symbolic link, which the tool does not follow\n") << command;
        if (root && nobody) {
            r = ctl(words + QStringList{"export", "-f", theirs}, piped("y\n"));
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_EQ(r.err, "Failed to open file '" + theirs.toStdString() + "': it belongs to another user\n") << command;
        }
        // Both refusals come before the daemon is asked for the list or the rules.
        EXPECT_EQ(fake->requests().size(), 0) << command;
    }
    EXPECT_EQ(read(victim), "root's file");
    // The link must also still be a link: putting a new file in its place would leave the target
    // unchanged and pass the check above.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(read(theirs), "their file");
}

// Standard output on a full device ends the command with status 1 and one line, whether the output
// overflows stdio's buffer (a long list) or waits in it to the end (the empty one).
TEST_F(TransferBinary, StandardOutputOnAFullDevice)
{
    QJsonArray many;
    QJsonArray rules;
    // 300 names at 18 bytes or more come to at least 5400 bytes, which makes the list the long
    // case; the rules are longer still.
    for (int i = 0; i < 300; ++i) {
        many.append(QStringLiteral("directive_%1").arg(i));
        rules.append(QJsonObject{{"name", QStringLiteral("rule_%1").arg(i)}, {"actions", QJsonArray{}}});
    }
    // One reply for each run of the loop, in order: the long list, a null value that is exported
    // as the empty list, and the long rules.
    fake->answer(QStringLiteral("conf.get"), {Reply::with_result(QJsonArray{QJsonObject{{"value", many}}}),
                                              Reply::with_result(json(R"([{"value":null}])")),
                                              Reply::with_result(QJsonArray{QJsonObject{{"value", rules}}})});
    CtlOptions full;
    // On Linux this device accepts being opened, but writes to it fail with "No space left on
    // device".
    full.stdout_file = "/dev/full";
    // The same command stands twice on purpose: the first run gets the long list, the second the
    // empty one.
    for (const char* command : {"fleet ini export", "fleet ini export", "monitoring rules export"}) {
        const CtlRun r = ctl(QString::fromLatin1(command).split(QLatin1Char(' ')), full);
        EXPECT_EQ(r.status, 1) << command;
        // For the empty list the failure shows itself when the buffer is flushed at the end, so
        // this also checks that the tool looks at the result of that last flush.
        EXPECT_EQ(r.err, "Failed to write to the standard output: No space left on device\n") << command;
    }
    // All three runs fetched their data; the failure lies in the printing.
    EXPECT_EQ(fake->requests().size(), 3);
}

TEST_F(TransferBinary, Defaults)
{
    fake->answer(QStringLiteral("fleet.load_default_ini_directives"), Reply::with_result(QStringLiteral("OK")));
    // The daemon answers without a result: done all the same.
    fake->answer(QStringLiteral("mon.load_default_rules"), Reply::bare());
    struct Case {
        QStringList args;
        CtlOptions options;
        int status;
        const char* out;
        const char* err;
        // Requests of any method are counted, so 0 means that the daemon was asked nothing.
        int calls;
    };
    const char* const ini_question = "Replace the current INI directives with the bundled defaults? [y/N]: ";
    // Keeps the joined text alive for the c_str() in the table.
    const std::string ini_asked_yes = std::string(ini_question) + "\nDefault INI directives loaded\n";
    // The "n" on a pipe is never read as an answer, since without a terminal the INI command does
    // not ask. The rules command does not ask on a terminal either and so knows no -y. Its errors
    // say "command 'default'" where the INI ones say "subcommand 'default'", because there a
    // further word is taken for a subcommand: "--" leaves that word missing, "x" is an invalid
    // one.
    const Case cases[] = {
        {{"fleet", "ini", "default"}, piped("n\n"), 0, "\nDefault INI directives loaded\n", "", 1},
        {{"fleet", "ini", "default"}, typed("\n"), 1, ini_question, "", 0},
        {{"fleet", "ini", "default"}, typed("y\n"), 0, ini_asked_yes.c_str(), "", 1},
        {{"fleet", "ini", "default", "-y"}, typed(""), 0, "\nDefault INI directives loaded\n", "", 1},
        {{"fleet", "ini", "default", "-x"}, piped(""), 1, "", "\nInvalid option '-x' for the subcommand 'default'\n", 0},
        {{"monitoring", "rules", "default"}, typed(""), 0, "\nDefault monitoring rules loaded\n", "", 1},
        {{"monitoring", "rules", "default", "-y"}, piped(""), 1, "", "\nInvalid option '-y' for command 'default'\n", 0},
        {{"monitoring", "rules", "default", "--"}, piped(""), 1, "", "\nMissing subcommand for command 'default'\n", 0},
        {{"monitoring", "rules", "default", "x"}, piped(""), 1, "", "\nInvalid subcommand 'x' for command 'default'\n", 0},
    };
    for (const Case& c : cases) {
        fake->clear_log();
        const CtlRun r = ctl(c.args, c.options);
        EXPECT_EQ(r.status, c.status) << c.args.join(' ').toStdString() << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
        EXPECT_EQ(fake->requests().size(), c.calls) << c.args.join(' ').toStdString();
    }

    // Takes the place of the "OK" reply set at the start of the test.
    fake->answer(QStringLiteral("fleet.load_default_ini_directives"), Reply::error(QStringLiteral("Failed to load default INI directives"), -32603));
    const CtlRun r = ctl({"fleet", "ini", "default", "--yes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Failed to load default INI directives"), std::string::npos) << r.err;
}

TEST_F(TransferBinary, HelpNamesTheDaemonsEtcDirectory)
{
    // The macro is a string literal that the compiler joins with "/etc"; the help has to show the
    // directory of this build.
    const std::string etc = ORRERY_TEST_BUILD_DIR "/etc";
    EXPECT_NE(ctl({"fleet", "ini"}).out.find("bundled defaults from '" + etc + "/default_ini_directives.json'"), std::string::npos);
    EXPECT_NE(ctl({"fleet", "ini", "default", "-h"}).out.find("'" + etc + "/default_ini_directives.json'"), std::string::npos);
    // This help is compared whole, the two above only for the path they mention.
    EXPECT_EQ(ctl({"monitoring", "rules", "default", "--help"}).out,
              "\nLoad default monitoring rules from '" + etc + "/default_monitor_rules.json'.\n\n  orreryctl monitoring rules default\n");
}
