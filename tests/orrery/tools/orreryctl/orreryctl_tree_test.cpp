// The handler tree and the application object through the core library: dispatch of modules,
// commands and subcommands with their texts, "--" rules, the option matchers, the interface
// registry, pre-splitting, the environment and the console log level.

#include "orreryctl_app.h"
#include "orreryctl_interface.h"
#include "orreryctl_options.h"
#include "qt_print.h"
#include "std_capture.h"
#include "test_tree.h"

#include <QDir>
#include <VLogger.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace OrreryCtl;
using namespace OrreryCtlTest;

namespace {

struct Argv {
    explicit Argv(const std::vector<std::string>& words) : m_words(words)
    {
        for (std::string& w : m_words)
            m_pointers.push_back(w.data());
        m_pointers.push_back(nullptr);
    }
    int argc() const { return int(m_words.size()); }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_pointers;
};

struct Outcome {
    Result result;
    QStringList journal;
    std::string out;
    std::string err;
};

// Runs the words after the program name over the test tree.
Outcome run_tree(const std::vector<std::string>& words)
{
    std::vector<std::string> all{"orreryctl"};
    all.insert(all.end(), words.begin(), words.end());
    Argv argv(all);
    App app(argv.argc(), argv.argv());
    Outcome o;
    add_test_modules(app, &o.journal);
    StdCapture capture;
    o.result = app.run();
    o.out = capture.out();
    o.err = capture.err();
    return o;
}

QStringList split_args(const std::vector<std::string>& words)
{
    std::vector<std::string> all{"orreryctl"};
    all.insert(all.end(), words.begin(), words.end());
    Argv argv(all);
    App app(argv.argc(), argv.argv());
    return app.arguments();
}

std::string join(const std::vector<std::string>& words)
{
    std::string s;
    for (const std::string& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

} // namespace

TEST(OrreryCtlTree, DispatchRunsWhatTheWordsName)
{
    const struct {
        std::vector<std::string> words;
        Result result;
        QStringList journal;
    } cases[] = {
        // A level without a further word runs its default: the help, then stop with success.
        {{"alpha"}, STOP_SUCCESS, {"alpha:help"}},
        {{"alpha", "one"}, STOP_SUCCESS, {"one:help"}},
        {{"alpha", "-h"}, STOP_SUCCESS, {"alpha:help"}},
        {{"alpha", "-h", "one", "x"}, STOP_SUCCESS, {"alpha:help"}},
        // "-h" after a child's name reaches the child as its first word.
        {{"alpha", "one", "-h"}, STOP_SUCCESS, {"one:help"}},
        {{"alpha", "one", "x", "--help"}, STOP_SUCCESS, {"x:help"}},
        // An alias selects its command like the name.
        {{"alpha", "uno", "x", "a"}, SUCCESS, {"x(a)"}},
        // One "--" separates two argument groups; two in a row end the level.
        {{"alpha", "one", "x", "a", "--", "y", "b"}, SUCCESS, {"x(a)", "y(b)"}},
        {{"alpha", "one", "x", "a", "--", "--", "two", "c"}, SUCCESS, {"x(a)", "two(c)"}},
        {{"alpha", "one", "x", "--", "--", "--", "beta", "one"}, STOP_SUCCESS, {"x()", "one:help"}},
        {{"alpha", "one", "x", "--"}, SUCCESS, {"x()"}},
        {{"alpha", "two", "--", "--", "--", "--", "alpha", "uno", "x", "w"}, SUCCESS, {"two()", "x(w)"}},
        // A help that does not stop goes on to execute the remaining words.
        {{"alpha", "two", "--help", "more"}, SUCCESS, {"two:help", "two(more)"}},
        {{"alpha", "one", "x", "-n", "v", "--force", "w"}, SUCCESS, {"x(name=v force w)"}},
        {{"alpha", "one", "x", "--name=v"}, SUCCESS, {"x(name=v)"}},
    };
    for (const auto& c : cases) {
        const Outcome o = run_tree(c.words);
        const std::string label = join(c.words);
        EXPECT_EQ(o.result, c.result) << label << "\n" << o.err;
        EXPECT_EQ(o.journal, c.journal) << label;
        EXPECT_EQ(o.err, "") << label;
    }
}

TEST(OrreryCtlTree, DispatchErrorsStopWithTheirTexts)
{
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"alpha", "--"}, "\nMissing command for module 'alpha'\n"},
        {{"alpha", "-x"}, "\nInvalid option '-x' for module 'alpha'\n"},
        {{"alpha", "nope"}, "\nInvalid command 'nope' for module 'alpha'\n"},
        {{"alpha", "one", "--"}, "\nMissing subcommand for command 'one'\n"},
        {{"alpha", "one", "-q"}, "\nInvalid option '-q' for command 'one'\n"},
        {{"alpha", "one", "z"}, "\nInvalid subcommand 'z' for command 'one'\n"},
        // Only the first word is tested for a dash; a later one is looked up as a name.
        {{"alpha", "one", "x", "--", "-h"}, "\nInvalid subcommand '-h' for command 'one'\n"},
        // A word refused anywhere on the line, at any level, stops it before anything on it ran.
        {{"alpha", "one", "x", "a", "--", "z"}, "\nInvalid subcommand 'z' for command 'one'\n"},
        {{"alpha", "one", "x", "a", "--", "y", "b", "--", "--", "nope"}, "\nInvalid command 'nope' for module 'alpha'\n"},
        {{"alpha", "two", "c", "--", "--", "--", "gamma"}, "Invalid MODULE 'gamma'\n"},
        // Options missing their values: at the end, before "--", before a word with a dash, and
        // a split name=value whose value starts with a dash.
        {{"alpha", "one", "x", "--name"}, "\nOption '--name' requires a value\n"},
        {{"alpha", "one", "x", "-n", "--", "y"}, "\nOption '--name' requires a value\n"},
        {{"alpha", "one", "x", "-n", "--force"}, "\nOption '--name' requires a value\n"},
        {{"alpha", "one", "x", "--name=-5"}, "\nOption '--name' requires a value\n"},
        {{"gamma"}, "Invalid MODULE 'gamma'\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = run_tree(c.words);
        EXPECT_EQ(o.result, STOP_FAILURE) << join(c.words);
        EXPECT_EQ(o.err, c.err) << join(c.words);
        EXPECT_EQ(o.journal, QStringList()) << join(c.words);
    }
}

TEST(OrreryCtlTree, ModuleHelpListsCommandsWithoutAliases)
{
    const Outcome o = run_tree({"alpha"});
    EXPECT_EQ(o.out, "\nTest alpha of orreryctl\n\nCOMMANDS:\n"
                     "  one                 The first command\n"
                     "  two                 The second command\n\n");
}

TEST(OrreryCtlTree, OptionMatchers)
{
    const struct {
        QStringList args;
        bool with_value;
        Result result;
        QString value;
        QStringList rest;
    } cases[] = {
        {{}, true, OPTION_NOT_MATCHED, {}, {}},
        {{"--other", "v"}, true, OPTION_NOT_MATCHED, {}, {"--other", "v"}},
        {{"-n", "v", "w"}, true, OPTION_MATCHED, "v", {"w"}},
        // The '=' form, should it reach a matcher unsplit; an empty value counts.
        {{"--name=a=b"}, true, OPTION_MATCHED, "a=b", {}},
        {{"--name="}, true, OPTION_MATCHED, "", {}},
        {{"--name", "--"}, true, OPTION_MISSING_VALUE, {}, {"--"}},
        {{"--name"}, false, OPTION_MATCHED, {}, {}},
        // A flag compares the whole word.
        {{"--name=x"}, false, OPTION_NOT_MATCHED, {}, {"--name=x"}},
    };
    for (const auto& c : cases) {
        QStringList args = c.args;
        QString value;
        StdCapture capture;
        const Result r = match_option_value(args, QStringLiteral("--name"), QStringLiteral("-n"),
                                            c.with_value ? &value : nullptr);
        EXPECT_EQ(r, c.result) << c.args.join(' ').toStdString();
        EXPECT_EQ(value, c.value) << c.args.join(' ').toStdString();
        EXPECT_EQ(args, c.rest) << c.args.join(' ').toStdString();
    }
    // A single-named option names itself in the message.
    QStringList args{QStringLiteral("--limit")};
    QString value;
    StdCapture capture;
    EXPECT_EQ(match_flag(args, QStringLiteral("--limit"), &value), OPTION_MISSING_VALUE);
    EXPECT_EQ(capture.err(), "\nOption '--limit' requires a value\n");
    QStringList none;
    EXPECT_EQ(match_flag(none, QStringLiteral("--limit"), &value), OPTION_NOT_MATCHED);
}

TEST(OrreryCtlTree, InterfacesAndModulesAreReplacedByName)
{
    Argv argv({"orreryctl"});
    App app(argv.argc(), argv.argv());
    QStringList journal;
    add_test_modules(app, &journal);
    Module* alpha = app.find_module(QStringLiteral("alpha"));
    ASSERT_NE(alpha, nullptr);

    auto* first = new Interface;
    auto* second = new Interface;
    alpha->add_interface(QStringLiteral("fleet"), first);
    alpha->add_interface(QStringLiteral("fleet"), second);
    EXPECT_EQ(alpha->interface(QStringLiteral("fleet")), second);
    EXPECT_EQ(qobject_cast<Interface*>(alpha->interface(QStringLiteral("fleet"))), second);
    EXPECT_EQ(first->parent(), alpha);
    EXPECT_EQ(second->parent(), alpha);
    EXPECT_EQ(alpha->interface(QStringLiteral("other")), nullptr);

    auto* replacement = new TestModule(&app, QStringLiteral("alpha"), &journal);
    app.add_module(replacement);
    EXPECT_EQ(app.find_module(QStringLiteral("alpha")), replacement);
    EXPECT_EQ(alpha->parent(), &app);
    EXPECT_EQ(app.module_names(), QStringList({"alpha", "beta"}));
    EXPECT_EQ(app.find_module(QStringLiteral("Alpha")), nullptr);
}

TEST(OrreryCtlApp, PreSplitting)
{
    const struct {
        std::vector<std::string> words;
        QStringList args;
    } cases[] = {
        {{"--a=b=c"}, {"--a", "b=c"}},
        {{"--name="}, {"--name", ""}},
        {{"--"}, {"--"}},
        {{"--plain"}, {"--plain"}},
        {{"-yf=x"}, {"-y", "-f", "x"}},
        {{"-a="}, {"-a", ""}},
        {{"-10"}, {"-1", "-0"}},
        {{"-abc"}, {"-a", "-b", "-c"}},
        {{"-=x"}, {"x"}},
        {{"-==x"}, {"=x"}},
        {{"-h", "-", "x=y", ""}, {"-h", "-", "x=y", ""}},
        {{"access", "user", "add", "-cp=rw"}, {"access", "user", "add", "-c", "-p", "rw"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_args(c.words), c.args) << join(c.words);
}

TEST(OrreryCtlApp, ProgramNameAndEnvironment)
{
    const auto program = [](const char* argv0) {
        std::string word = argv0;
        char* argv[] = {word.data(), nullptr};
        return App(1, argv).program_name();
    };
    EXPECT_EQ(program("/usr/bin/orreryctl"), QStringLiteral("orreryctl"));
    EXPECT_EQ(program("ctl"), QStringLiteral("ctl"));
    EXPECT_EQ(program(""), QStringLiteral("orreryctl"));
    EXPECT_EQ(App(0, nullptr).program_name(), QStringLiteral("orreryctl"));

    ::unsetenv("ORRERY_APPLICATION");
    ::unsetenv("ORRERY_CONFIG_FILE");
    {
        const App app(0, nullptr);
        EXPECT_EQ(app.application_name(), QStringLiteral("orreryd"));
        // The build tree is laid out as an installation: its etc folder.
        EXPECT_EQ(app.config_file_path(), QDir(qEnvironmentVariable("ORRERY_BUILD_DIR")).canonicalPath() + QStringLiteral("/etc/orreryd.ini"));
    }
    // Set to an empty value is set.
    ::setenv("ORRERY_APPLICATION", "", 1);
    ::setenv("ORRERY_CONFIG_FILE", "", 1);
    {
        const App app(0, nullptr);
        EXPECT_EQ(app.application_name(), QString());
        EXPECT_EQ(app.config_file_path(), QString());
    }
    ::unsetenv("ORRERY_APPLICATION");
    ::unsetenv("ORRERY_CONFIG_FILE");
}

// -D raises the console sink one step at a time: 1 -> 3 -> 4 -> 5, and no further.
TEST(OrreryCtlApp, DebugOptionRaisesTheConsoleLevel)
{
    const auto level_after = [](const std::vector<std::string>& words) {
        VLogger::addSink(std::make_unique<VLogger::StdOutSink>(stdout, stderr, stdout), VLogger::Warning);
        std::vector<std::string> all{"orreryctl"};
        all.insert(all.end(), words.begin(), words.end());
        Argv argv(all);
        App app(argv.argc(), argv.argv());
        EXPECT_EQ(app.parse_global_options(), CONTINUE);
        const int level = VLogger::maxVerbosity(std::string());
        VLogger::removeSink(std::string());
        return level;
    };
    EXPECT_EQ(level_after({"alpha"}), VLogger::Warning);
    EXPECT_EQ(level_after({"-D", "alpha"}), VLogger::Info);
    EXPECT_EQ(level_after({"-DD", "alpha"}), VLogger::Debug);
    EXPECT_EQ(level_after({"--debug", "-DD", "alpha"}), VLogger::Trace);
    EXPECT_EQ(level_after({"-DDDD", "alpha"}), VLogger::Trace);
}
