// End-to-end tests of orreryd: the real daemon, started with a configuration in a temporary
// directory and the test plug-ins, which write one line per hook into a trace file.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The environment variable wins over the directory compiled into the test, so the same test binary
// can be run against another build tree.
QString buildDir()
{
    // An unset variable and one set to nothing both give an empty string here, so either falls
    // back to the compiled-in path.
    const QString env = qEnvironmentVariable("ORRERY_BUILD_DIR");
    return env.isEmpty() ? QStringLiteral(ORRERY_TEST_BUILD_DIR) : env;
}

// The exit code starts at -1, and run() sets -2 for a process that crashed. Neither equals the 0
// or 1 that the tests expect, so a run without a proper exit cannot pass for one.
struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

// Polls every 20 ms. Only the sleeps are counted, not the time the condition itself takes: the
// default of 20000 allows 1000 rounds and may last longer on the clock. A timeout of 0 checks
// exactly once.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition())
            return true;
        QThread::msleep(20);
    }
    // One more check after the last sleep, so a condition that came true during that sleep still
    // counts.
    return condition();
}

// Each test gets its own object and so its own directory, configuration and trace. Within one test
// the trace grows over several runs and restarts, so a test that compares it after a second run
// must remove the file first or expect the lines of both.
class Daemon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its directory or the binary.
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QFileInfo::exists(binary())) << binary().toStdString();
        // Gives each test a usable configuration from the start; a test that needs more directives
        // calls writeConfig again.
        writeConfig({});
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    static QString binary() { return buildDir() + QStringLiteral("/bin/orreryd"); }
    static QString pluginDir() { return buildDir() + QStringLiteral("/tests/plugins"); }

    // Replaces the whole file with the common directives followed by `extra`. Calls do not add up:
    // what an earlier call passed is gone. All three test plug-ins write to one trace file, which
    // is what lets the tests compare the order of hooks across plug-ins.
    void writeConfig(const QStringList& extra)
    {
        QStringList lines = {
            QStringLiteral("orreryd.cache_dir=%1").arg(path("cache")),
            QStringLiteral("orreryd.tmp_dir=%1").arg(path("tmp")),
            QStringLiteral("orreryd.extensions_dir=%1").arg(pluginDir()),
            QStringLiteral("orreryd.alpha.trace_file=%1").arg(path("trace.txt")),
            QStringLiteral("orreryd.beta.trace_file=%1").arg(path("trace.txt")),
            QStringLiteral("orreryd.gamma.trace_file=%1").arg(path("trace.txt")),
        };
        lines += extra;
        QFile f(path("orreryd.ini"));
        // A failed assertion leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The file is closed, and its buffer flushed, when `f` goes out of scope, so the text is
        // on disk before a caller can start the daemon.
        f.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    }

    // Starts the daemon and returns while it runs. Tests that send signals use this and then wait
    // for a trace line; tests of a process that ends by itself use run().
    void start(QProcess& p, const QStringList& args, const QHash<QString, QString>& extraEnv = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ORRERY_CONFIG_FILE"), path("orreryd.ini"));
        // These come after the default configuration path, so a caller can replace
        // ORRERY_CONFIG_FILE too, as the test of the sample configuration does.
        for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
            env.insert(it.key(), it.value());
        p.setProcessEnvironment(env);
        // Plug-ins named by -e are looked up before the extensions_dir directive is read.
        p.start(binary(), QStringList{QStringLiteral("-E"), pluginDir()} + args);
        // This says only that the process exists. Its plug-ins may not be loaded yet, so a signal
        // sent right after this could come before any hook has run.
        ASSERT_TRUE(p.waitForStarted());
    }

    // Runs the daemon to its end and collects what it printed. It suits options such as -V, -C and
    // -I and starts that are expected to fail; a daemon that keeps serving would use up the 30
    // seconds and fail the test.
    Result run(const QStringList& args, const QHash<QString, QString>& extraEnv = {})
    {
        QProcess p;
        start(p, args, extraEnv);
        EXPECT_TRUE(p.waitForFinished(30000));
        Result r;
        // The exit code of a crashed process means nothing, so a crash gets a value of its own.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        // The two streams are kept apart because tests check which one a text went to: the
        // configuration to standard output, the errors to standard error.
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // Reads the file anew at each call, so it can be polled while the daemon runs. A missing file
    // gives an empty list, which is how tests see that no hook ran. Tests look for whole lines, so
    // a line caught half-written does not match and the next poll finds it.
    QStringList trace() const
    {
        QFile f(path("trace.txt"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Removed with all it holds when the test ends, unless the destructor is never reached.
    QTemporaryDir m_dir;
};

// The whole life of one pass of plug-ins a, b, c (in load order) that all succeed.
QStringList fullPass(const QStringList& keys)
{
    // For the keys alpha and beta this gives twelve lines: init, postInit, ready and terminating
    // for alpha then beta, followed by preFinalize for beta then alpha and finalize for beta then
    // alpha. The parseArgs lines are left to the caller, since option lines may stand between
    // them.
    QStringList lines;
    // The hook is the outer loop: every plug-in finishes one hook before any plug-in gets the
    // next. The running flag is part of the line, so the order also pins when it changes from 1 to
    // 0.
    for (const char* hook : {"init", "postInit", "ready running=1", "terminating running=0"})
        for (const QString& k : keys)
            lines << k + QLatin1Char(' ') + QLatin1String(hook);
    // Plug-ins are taken down in reverse load order, so one loaded later can still rely on those
    // loaded before it.
    for (const char* hook : {"preFinalize", "finalize"})
        for (auto it = keys.crbegin(); it != keys.crend(); ++it)
            lines << *it + QLatin1Char(' ') + QLatin1String(hook);
    return lines;
}

TEST_F(Daemon, VersionPrintsTheApiNumbersWithoutLoadingPlugins)
{
    // A plug-in is named in the configuration so that the empty trace at the end proves something:
    // had it been loaded, its parseArgs line would be there.
    writeConfig({QStringLiteral("orreryd.extension=test_ext_alpha")});
    const Result r = run({QStringLiteral("-V")});
    EXPECT_EQ(r.exitCode, 0);
    const QStringList lines = r.out.split(QLatin1Char('\n'));
    // Fatal, because the checks below index the first and the third line.
    ASSERT_GE(lines.size(), 3);
    // The pattern is anchored at both ends and covers the whole line. The version and the build
    // mark may vary, but the three API numbers are fixed, so raising one of them means changing
    // this line as well.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                    R"(^Orrery orreryd v\d+\.\d+\.\d+ \[#\S+\] \(API: 20260313, vorn-rpc API: 20260811, ZeroMQ API: 20250603\)$)"))
                    .match(lines[0])
                    .hasMatch())
        << lines[0].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QLatin1String("Running on "))) << lines[2].toStdString();
    EXPECT_TRUE(trace().isEmpty());
}

TEST_F(Daemon, HelpPrintsTheUsageWithEachPluginsSection)
{
    // The plug-in is named with -e after -h, so the help cannot be printed as soon as -h is met:
    // its section is only known once the plug-in is loaded.
    const Result r = run({QStringLiteral("-h"), QStringLiteral("-e"), QStringLiteral("test_ext_alpha")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith(QLatin1String("\nUSAGE: orreryd [args]\n\nWhere [args] can be the following:\n")));
    // The usage shows the configuration path in effect, here the one from the environment, and not
    // a built-in default.
    EXPECT_TRUE(r.out.contains(QStringLiteral("                           '%1'.\n").arg(path("orreryd.ini"))));
    EXPECT_TRUE(r.out.contains(QLatin1String("setting the environment variable ORRERY_CONFIG_FILE.\n")));
    // The option -z belongs to the alpha plug-in, so its position marks the plug-in's section.
    const qsizetype plugin = r.out.indexOf(QLatin1String("  -z <value>"));
    const qsizetype env = r.out.indexOf(QLatin1String(
        "\nENVIRONMENT VARIABLES:\n\n  ORRERY_CONFIG_FILE       The name of the default configuration file.\n"));
    // The order is general options, plug-in section, environment variables. A missing text gives
    // index -1, which is not greater than any index, so these two comparisons also fail when the
    // section or the environment part is absent.
    EXPECT_GT(plugin, r.out.indexOf(QLatin1String("more verbose.\n")));
    EXPECT_GT(env, plugin);
    // Loaded and asked for its options, but never started.
    EXPECT_EQ(trace(), QStringList{QStringLiteral("alpha parseArgs")});
    // Asking for help must leave nothing on disk, not even the cache folder that the configuration
    // names.
    EXPECT_FALSE(QDir(path("cache")).exists());
}

TEST_F(Daemon, PrintConfigShowsTheEffectiveDirectives)
{
    // The file says daemonize=no while the command line passes -D; the expected output shows `no`,
    // so the directive wins over the option.
    writeConfig({QStringLiteral("orreryd.extension=test_ext_beta"), QStringLiteral("orreryd.log_verbosity_level=3"),
                 QStringLiteral("orreryd.daemonize=no")});
    // The spaces around the key and the value in ` user = 0 ` are there on purpose: the output
    // must show them trimmed, as orreryd.user=0.
    const Result r = run({QStringLiteral("-C"), QStringLiteral("-D"), QStringLiteral("-e"),
                          QStringLiteral("test_ext_alpha"), QStringLiteral("-d"), QStringLiteral(" user = 0 ")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Two details are easy to break: tmp_dir is shown with a slash added at its end while
    // cache_dir is not, and pid_file, which is not set, is shown as a commented line. Alpha stands
    // before beta because -e is taken before the extension directives of the file.
    const QString expected = QStringLiteral("orreryd.application='orreryd'\n"
                                            "orreryd.tmp_dir='%1/'\n"
                                            "orreryd.cache_dir='%2'\n"
                                            "orreryd.log_file=''\n"
                                            ";orreryd.pid_file=\n"
                                            "orreryd.log_verbosity_level=3\n"
                                            "orreryd.daemonize=no\n"
                                            "orreryd.user=0\n"
                                            "orreryd.group=-1\n"
                                            "orreryd.extensions_dir='%3'\n"
                                            "orreryd.extension='test_ext_alpha'\n"
                                            "orreryd.extension='test_ext_beta'\n")
                                 .arg(path("tmp"), path("cache"), pluginDir());
    // Only the start is compared, since the directives of the plug-ins follow the general ones.
    EXPECT_TRUE(r.out.startsWith(expected)) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("orreryd.alpha.trace_file='%1'\n").arg(path("trace.txt"))));
    // The plug-ins' own directives are printed in load order too.
    EXPECT_LT(r.out.indexOf(QLatin1String("orreryd.alpha.")), r.out.indexOf(QLatin1String("orreryd.beta.")));
}

// A plug-in that refuses a directive leaves its defaults in place of the refused value: -C then
// prints nothing rather than a configuration the daemon would not run with, and says why.
TEST_F(Daemon, PrintConfigPrintsNothingWhenADirectiveIsRefused)
{
    // This plug-in is named by its full path because it lies outside the test plug-in folder that
    // start() passes with -E.
    writeConfig({QStringLiteral("orreryd.extension=%1/lib/orrery/extensions/ox_sock.so").arg(buildDir()),
                 QStringLiteral("orreryd.socket.listen=")});
    // The values sit at the edges: 0 is one below the range, and 2147483648 is one more than a
    // signed 32-bit integer can hold, so it must be refused and not wrap around to some other
    // number. In '::1:7000' the last colon cannot be told apart from those of the address.
    const struct {
        const char* directive;
        const char* error;
    } cases[] = {
        {"socket.max_unsent_size=0",
         "Invalid value '0' for the directive 'socket.max_unsent_size': an integer from 1 to 4096 is expected"},
        {"socket.max_unsent_size=2147483648",
         "Invalid value '2147483648' for the directive 'socket.max_unsent_size': an integer from 1 to 4096 is "
         "expected"},
        {"socket.interface=::1:7000",
         "Invalid TCP/IP socket server interface '::1:7000': an IPv6 address is written in brackets, as '[::1]:7000'"},
    };
    for (const auto& c : cases) {
        const Result r = run({QStringLiteral("-C"), QStringLiteral("-d"), QLatin1String(c.directive)});
        // The error text goes to standard error alone; standard output must stay empty, so that a
        // script that saves it does not take a partial configuration for a whole one.
        EXPECT_EQ(r.exitCode, 1) << c.directive;
        EXPECT_EQ(r.out, QString()) << c.directive;
        EXPECT_TRUE(r.err.contains(QLatin1String(c.error))) << r.err.toStdString();
    }
    // The same two directives with acceptable values, which shows that the refusals above come
    // from the values and not from the directives or the plug-in.
    const Result ok = run({QStringLiteral("-C"), QStringLiteral("-d"), QStringLiteral("socket.max_unsent_size=8"),
                           QStringLiteral("-d"), QStringLiteral("socket.interface=[::1]:7000")});
    EXPECT_EQ(ok.exitCode, 0) << ok.err.toStdString();
    EXPECT_TRUE(ok.out.contains(QLatin1String("orreryd.socket.max_unsent_size=8\n"))) << ok.out.toStdString();
    EXPECT_TRUE(ok.out.contains(QLatin1String("orreryd.socket.interface='[::1]:7000'\n"))) << ok.out.toStdString();
}

// The session plug-in needs the configuration store; without it the start ends with a text that
// names the plug-in to load.
TEST_F(Daemon, SessionsWithoutTheConfigurationStoreNameIt)
{
    writeConfig({QStringLiteral("orreryd.extension=%1/lib/orrery/extensions/ox_sess.so").arg(buildDir()),
                 QStringLiteral("orreryd.database.path=%1").arg(path("db"))});
    // With the folder in place, a missing database folder cannot be what ends the start.
    QDir().mkpath(path("db"));
    // No -I is needed, since the start fails and the process ends by itself.
    const Result r = run({});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << r.err.toStdString();
    // Both streams are searched, so the test does not depend on which of them carries the message.
    EXPECT_TRUE((r.out + r.err).contains(
        QLatin1String("No IConfig interface: ox_sess needs the configuration store; load ox_conf too")))
        << r.out.toStdString() << r.err.toStdString();
}

TEST_F(Daemon, DatabasePasswordIsNeverShown)
{
    // The type is set to a server database along with the password. Both modes get the same
    // arguments, appended after the mode's own.
    const QStringList args = {QStringLiteral("-d"), QStringLiteral("database.type=psql"), QStringLiteral("-d"),
                              QStringLiteral("database.password=hunter2")};
    // The printed configuration, and the same text logged at start-up.
    for (const QStringList& mode : {QStringList{QStringLiteral("-C")},
                                    QStringList{QStringLiteral("-I"), QStringLiteral("-v"), QStringLiteral("-v")}}) {
        const Result r = run(mode + args);
        // The directive itself must be shown; without this check, output that left the password
        // line out entirely would pass the next one for the wrong reason.
        EXPECT_TRUE((r.out + r.err).contains(QLatin1String("orreryd.database.password="))) << r.out.toStdString();
        EXPECT_FALSE((r.out + r.err).contains(QLatin1String("hunter2")));
    }
}

TEST_F(Daemon, SampleConfigurationPointsIntoTheStateDirectory)
{
    // The sample is taken from the source tree, not from the build tree, with the same rule of
    // environment first and compiled-in path second.
    const QString sample = qEnvironmentVariable("ORRERY_SOURCE_DIR", QStringLiteral(ORRERY_TEST_SOURCE_DIR)) +
                           QStringLiteral("/etc/orreryd.ini");
    // The sample loads the production plug-ins.
    const QString extensionsDir = buildDir() + QStringLiteral("/lib/orrery/extensions");
    // This replaces the configuration file set by start(). The other variables send the folders,
    // the socket and the log into the test's directory, so a run of the sample touches nothing
    // outside it.
    const QHash<QString, QString> env = {{QStringLiteral("ORRERY_CONFIG_FILE"), sample},
                                         {QStringLiteral("ORRERY_STATE_DIR"), m_dir.path()},
                                         {QStringLiteral("ORRERY_EXTENSIONS_DIR"), extensionsDir},
                                         {QStringLiteral("ORRERY_SOCKET_FILE"), path("orreryd.sock")},
                                         {QStringLiteral("ORRERY_CT_DIR"), path("codetracing")},
                                         {QStringLiteral("ORRERY_LOG_FILE"), path("orreryd.log")}};
    // First only printed, to check how the variables end up in the directives; the same
    // environment is then used for a real start.
    Result r = run({QStringLiteral("-C")}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Each line is looked for on its own, so their order and whatever stands between them are
    // free. The extensions directory must be the sample's, although start() also passes -E with
    // the test plug-ins' folder.
    for (const QString& line : {QStringLiteral("orreryd.cache_dir='%1'\n").arg(m_dir.path()),
                                QStringLiteral("orreryd.tmp_dir='%1/'\n").arg(m_dir.path()),
                                QStringLiteral("orreryd.log_file='%1'\n").arg(path("orreryd.log")),
                                QStringLiteral(";orreryd.pid_file=\n"),
                                QStringLiteral("orreryd.extensions_dir='%1'\n").arg(extensionsDir),
                                QStringLiteral("orreryd.database.type='sqlite'\n"),
                                QStringLiteral("orreryd.database.path='%1'\n").arg(m_dir.path()),
                                QStringLiteral("orreryd.codetracing.path='%1'\n").arg(path("codetracing"))}) {
        EXPECT_TRUE(r.out.contains(line)) << line.toStdString() << r.out.toStdString();
    }

    // With -I the plug-ins go through a whole pass and the process then ends, so this shows that
    // the sample can really be started.
    r = run({QStringLiteral("-I")}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The sample names a log file, so the text is looked for there and not in the captured output.
    QFile log(path("orreryd.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("Orrery quick start"));
}

TEST_F(Daemon, LaterSourcesOfADirectiveWin)
{
    // This second file holds just two directives. It needs extensions_dir so that its set is
    // complete without the default file.
    QFile other(path("other.ini"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(QStringLiteral("orreryd.extensions_dir=%1\norreryd.cache_dir=%2\n")
                    .arg(pluginDir(), path("from-file"))
                    .toUtf8());
    // Closed before the daemon reads it, since buffered text would otherwise not be on disk yet.
    other.close();
    // This goes into the default file, which the cases without -c read: there user=1 must win over
    // `-u 2`.
    writeConfig({QStringLiteral("orreryd.user=1")});
    struct Case {
        QStringList args;
        QString line;
    };
    const Case cases[] = {
        // The first -c drops what came before it; a -d after it is kept.
        {{QStringLiteral("-d"), QStringLiteral("cache_dir=/early"), QStringLiteral("-c"), path("other.ini")},
         QStringLiteral("orreryd.cache_dir='%1'\n").arg(path("from-file"))},
        {{QStringLiteral("-c"), path("other.ini"), QStringLiteral("-d"), QStringLiteral("cache_dir=/late")},
         QStringLiteral("orreryd.cache_dir='/late'\n")},
        // A directive wins over the option.
        {{QStringLiteral("-u"), QStringLiteral("2")}, QStringLiteral("orreryd.user=1\n")},
        {{QStringLiteral("-p"), path("x.pid")}, QStringLiteral("orreryd.pid_file='%1'\n").arg(path("x.pid"))},
    };
    // Each case is a separate process that only prints its configuration, so no case affects the
    // next.
    for (const Case& c : cases) {
        const Result r = run(QStringList{QStringLiteral("-C")} + c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(c.line)) << c.line.toStdString() << r.out.toStdString();
    }
}

// A number outside the range from -1 to 5 is moved to the nearest end and not refused: 9 is shown
// as 5 and -7 as -1, while 4 stays. Text that is no number is an error, as
// CommandLineErrorsEndWithExitCodeOne checks.
TEST_F(Daemon, VerbosityLevelIsClamped)
{
    const std::pair<const char*, const char*> cases[] = {{"9", "5"}, {"-7", "-1"}, {"4", "4"}};
    for (const auto& [given, shown] : cases) {
        const Result r = run({QStringLiteral("-C"), QStringLiteral("-d"),
                              QStringLiteral("log_verbosity_level=%1").arg(QLatin1String(given))});
        EXPECT_EQ(r.exitCode, 0) << given;
        EXPECT_TRUE(r.out.contains(QStringLiteral("orreryd.log_verbosity_level=%1\n").arg(QLatin1String(shown))))
            << given << "\n"
            << r.out.toStdString();
    }
}

TEST_F(Daemon, CommandLineErrorsEndWithExitCodeOne)
{
    // `usage` tells the two kinds of error apart: a command line that cannot be understood is
    // followed by the usage text, a bad value for a known option or directive is not.
    struct Case {
        QStringList args;
        QString message;
        bool usage;
    };
    // The messages that end in two line breaks are those followed by the usage text, with an empty
    // line between.
    const Case cases[] = {
        {{QStringLiteral("-d"), QStringLiteral("foo")},
         QStringLiteral("Invalid argument for --directive; expected <key>=<value>\n"), false},
        {{QStringLiteral("-I"), QStringLiteral("foo")}, QStringLiteral("Unknown command line option 'foo'.\n\n"), true},
        {{QStringLiteral("--bogus")}, QStringLiteral("Unknown command line option '--bogus'.\n\n"), true},
        {{QStringLiteral("-I"), QStringLiteral("-c")}, QStringLiteral("Command line option -c requires an argument.\n\n"),
         true},
        // A plug-in's option is only known once that plug-in is loaded.
        {{QStringLiteral("-z"), QStringLiteral("x")}, QStringLiteral("Unknown command line option '-z'.\n\n"), true},
        {{QStringLiteral("-d"), QStringLiteral("log_verbosity_level=abc")},
         QStringLiteral("Invalid value 'abc' for the directive 'log_verbosity_level'"), false},
        {{QStringLiteral("-d"), QStringLiteral("pid_file=")}, QStringLiteral("pid_file cannot be empty"), false},
        {{QStringLiteral("-u"), QStringLiteral("no_such_user_here")}, QStringLiteral("Invalid user no_such_user_here\n"),
         false},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        const std::string label = c.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(r.exitCode, 1) << label;
        EXPECT_TRUE(r.err.contains(c.message)) << label << "\n" << r.err.toStdString();
        // Compared for equality, so usage text that appears where it is not expected fails as
        // well.
        EXPECT_EQ(r.err.contains(QLatin1String("USAGE: orreryd [args]")), c.usage) << label;
        // No case may get as far as a plug-in hook. The trace is shared by all cases, so a line
        // left by one would show in each later one.
        EXPECT_TRUE(trace().isEmpty()) << label;
    }
}

TEST_F(Daemon, HooksRunInLoadOrderAndPluginOptionsPass)
{
    // -e options first, in command-line order, then the extension directives.
    writeConfig({QStringLiteral("orreryd.extension=test_ext_gamma")});
    // The option -z stands before the -e that loads its plug-in and must still reach it. Alpha is
    // named by its bare name and beta by a full path, so both ways of naming are covered.
    const Result r = run({QStringLiteral("-z"), QStringLiteral("before"), QStringLiteral("-e"),
                          QStringLiteral("test_ext_alpha"), QStringLiteral("-e"),
                          QStringLiteral("%1/test_ext_beta.so").arg(pluginDir()), QStringLiteral("-w"),
                          QStringLiteral("after"), QStringLiteral("-s"), QStringLiteral("late"), QStringLiteral("-I")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Each plug-in reads its options before the next one's parseArgs. Gamma comes last because it
    // is named in the file, yet it still receives -s from the command line.
    QStringList expected = {QStringLiteral("alpha parseArgs"), QStringLiteral("alpha option z=before"),
                            QStringLiteral("beta parseArgs"),  QStringLiteral("beta option w=after"),
                            QStringLiteral("gamma parseArgs"), QStringLiteral("gamma option s=late")};
    expected += fullPass({QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")});
    EXPECT_EQ(trace(), expected);
}

TEST_F(Daemon, AFailedHookFinalizesEveryPluginInReverseOrder)
{
    // Beta is in the middle on purpose: when it fails there is one plug-in that has already passed
    // the hook and one that has not reached it.
    const QStringList load = {QStringLiteral("-I"), QStringLiteral("-e"), QStringLiteral("test_ext_alpha"),
                              QStringLiteral("-e"), QStringLiteral("test_ext_beta"), QStringLiteral("-e"),
                              QStringLiteral("test_ext_gamma")};
    const QStringList parsed = {QStringLiteral("alpha parseArgs"), QStringLiteral("beta parseArgs"),
                                QStringLiteral("gamma parseArgs")};
    const QStringList finalized = {QStringLiteral("gamma finalize"), QStringLiteral("beta finalize"),
                                   QStringLiteral("alpha finalize")};
    const QStringList inits = {QStringLiteral("alpha init"), QStringLiteral("beta init"), QStringLiteral("gamma init")};

    // Init fails in beta, so gamma's init never runs, but gamma is finalized all the same. A
    // plug-in's finalize must therefore cope with an init that was not called.
    writeConfig({QStringLiteral("orreryd.beta.fail=init")});
    Result r = run(load);
    EXPECT_EQ(r.exitCode, 1);
    // The first two inits are alpha's and beta's own. There is no preFinalize line, because no
    // plug-in had come to postInit.
    EXPECT_EQ(trace(), parsed + inits.mid(0, 2) + finalized);

    // Lines are added to an existing trace, so the first run's would otherwise stand before those
    // of the second.
    QFile::remove(path("trace.txt"));
    // This also drops the fail=init of the first run, as the file is written anew.
    writeConfig({QStringLiteral("orreryd.beta.fail=postInit")});
    r = run(load);
    EXPECT_EQ(r.exitCode, 1);
    const QStringList postInits = {QStringLiteral("alpha postInit"), QStringLiteral("beta postInit")};
    const QStringList preFinalized = {QStringLiteral("gamma preFinalize"), QStringLiteral("beta preFinalize"),
                                      QStringLiteral("alpha preFinalize")};
    // Once postInit has begun, preFinalize runs for every plug-in, gamma included, although its
    // postInit was never called. All preFinalize calls come before the first finalize.
    EXPECT_EQ(trace(), parsed + inits + postInits + preFinalized + finalized);
}

TEST_F(Daemon, PluginsThatCannotBeUsedAreRefused)
{
    struct Case {
        QString name;
        QStringList messages;
    };
    // Three ways to fail: a library built for another API number, a name found nowhere, and a file
    // that exists but is no library.
    const Case cases[] = {
        {QStringLiteral("test_ext_oldapi"),
         {QStringLiteral("The 'Test oldapi' extension 'test_ext_oldapi' implements API version 19990101, but we "
                         "expected 20260313")}},
        {QStringLiteral("no_such_extension"),
         {QStringLiteral("Failed to load 'no_such_extension' : "), QStringLiteral("Searched in '%1'").arg(pluginDir())}},
        {path("orreryd.ini"), {QStringLiteral("Failed to load '%1' : ").arg(path("orreryd.ini"))}},
    };
    for (const Case& c : cases) {
        // Also when named by a directive; the start-up ends before any hook.
        for (const bool byDirective : {false, true}) {
            // In the directive round alpha is loaded with -e first, so a good plug-in is already
            // there when the bad one is met; in the other round the bad one is alone.
            writeConfig(byDirective ? QStringList{QStringLiteral("orreryd.extension=%1").arg(c.name)} : QStringList{});
            const Result r = run(byDirective ? QStringList{QStringLiteral("-e"), QStringLiteral("test_ext_alpha")}
                                             : QStringList{QStringLiteral("-e"), c.name});
            EXPECT_EQ(r.exitCode, 1) << c.name.toStdString();
            for (const QString& m : c.messages) {
                EXPECT_TRUE(r.err.contains(m)) << m.toStdString() << "\n" << r.err.toStdString();
            }
            // Only the directive form adds this second message, after the reason itself.
            if (byDirective) {
                EXPECT_TRUE(r.err.contains(QStringLiteral("Failed to load extension '%1'").arg(c.name)));
            }
            // Alpha may have written its parseArgs line by then, so the trace need not be empty;
            // only init must not have run.
            EXPECT_FALSE(trace().contains(QStringLiteral("alpha init")));
            // The file may not exist, and then this does nothing. It keeps alpha's lines out of
            // the next round.
            QFile::remove(path("trace.txt"));
        }
    }
}

TEST_F(Daemon, Sigusr1RestartsInTheSameProcessAndSighupEndsIt)
{
    QProcess p;
    start(p, {QStringLiteral("-e"), QStringLiteral("test_ext_alpha"), QStringLiteral("-p"), path("orreryd.pid")});
    // Each pass adds exactly one such line, so the count tells how many passes have come up.
    const auto readies = [this] { return trace().count(QStringLiteral("alpha ready running=1")); };
    // The signal below must meet a daemon that is fully up, so the first pass is waited for.
    ASSERT_TRUE(waitFor([&] { return readies() == 1; })) << p.readAllStandardError().toStdString();
    QFile pidFile(path("orreryd.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    // The file holds the digits of the process id and nothing else, not even a line break.
    EXPECT_EQ(pidFile.readAll(), QByteArray::number(p.processId()));
    pidFile.close();
    // Removed so that finding it again proves that the second pass wrote it; the old file would
    // hold the same number.
    QFile::remove(path("orreryd.pid"));

    ::kill(pid_t(p.processId()), SIGUSR1);
    // Reaching ready a second time is the sign that the restart is complete.
    ASSERT_TRUE(waitFor([&] { return readies() == 2; }));
    // Rewritten by the new pass, with the same process id.
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(pidFile.readAll(), QByteArray::number(p.processId()));
    pidFile.close();

    ::kill(pid_t(p.processId()), SIGHUP);
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // Two complete passes, one after the other: the first is finalized before the second begins,
    // and parseArgs runs again, so a restart goes back to reading the options.
    EXPECT_EQ(trace(), QStringList{QStringLiteral("alpha parseArgs")} + fullPass({QStringLiteral("alpha")}) +
                           QStringList{QStringLiteral("alpha parseArgs")} + fullPass({QStringLiteral("alpha")}));
    // A normal end removes the pid file.
    EXPECT_FALSE(QFile::exists(path("orreryd.pid")));
}

TEST_F(Daemon, RequestedRestartComesAfterTheCallerReturns)
{
    // The plug-in asks for the restart itself, from within its ready hook, and only in the first
    // pass.
    writeConfig({QStringLiteral("orreryd.alpha.restart=once")});
    QProcess p;
    start(p, {QStringLiteral("-e"), QStringLiteral("test_ext_alpha")});
    // No signal is sent before this, so the second pass can only come from the plug-in's own
    // request.
    ASSERT_TRUE(waitFor([&] { return trace().count(QStringLiteral("alpha ready running=1")) == 2; }));
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
    // Builds the first pass with two lines put in after ready: parseArgs, init, postInit, ready,
    // restart requested, restart returned, terminating and so on. With `returned` before
    // `terminating`, the request has only been noted when the call comes back, and the plug-in is
    // not torn down while its own code is running.
    QStringList first = QStringList{QStringLiteral("alpha parseArgs")} + fullPass({QStringLiteral("alpha")});
    first.insert(first.indexOf(QStringLiteral("alpha ready running=1")) + 1, QStringLiteral("alpha restart requested"));
    first.insert(first.indexOf(QStringLiteral("alpha restart requested")) + 1, QStringLiteral("alpha restart returned"));
    // The second pass is a plain one, without another request, so the daemon does not restart
    // without end.
    EXPECT_EQ(trace(), first + QStringList{QStringLiteral("alpha parseArgs")} + fullPass({QStringLiteral("alpha")}));
}

TEST_F(Daemon, RegistryKeepsTheLatestObjectPerName)
{
    // Alpha and beta register under the same name and gamma, loaded last, looks it up. Alpha also
    // looks up a name that is never registered.
    writeConfig({QStringLiteral("orreryd.alpha.register=ITest"), QStringLiteral("orreryd.beta.register=ITest"),
                 QStringLiteral("orreryd.gamma.lookup=ITest"), QStringLiteral("orreryd.alpha.lookup=IMissing")});
    // The order of the -e options matters: beta must register after alpha to replace it. The
    // registry's messages are read from standard output below, with -v given twice.
    const Result r =
        run({QStringLiteral("-I"), QStringLiteral("-v"), QStringLiteral("-v"), QStringLiteral("-e"),
             QStringLiteral("test_ext_alpha"), QStringLiteral("-e"), QStringLiteral("test_ext_beta"), QStringLiteral("-e"),
             QStringLiteral("test_ext_gamma")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = trace();
    // Found by name, cast by its identifier; another version of the identifier does not cast.
    EXPECT_TRUE(lines.contains(QStringLiteral("gamma lookup ITest=Test beta older=0")));
    EXPECT_TRUE(lines.contains(QStringLiteral("alpha lookup IMissing=null older=0")));

    // Addresses differ from run to run, so the messages are matched by their form.
    const QString ptr = QStringLiteral("0x[0-9a-f]+");
    // Gives the position of the first match, or -1 when there is none.
    const auto at = [&](const QString& pattern) {
        return r.out.indexOf(QRegularExpression(pattern.arg(ptr)));
    };
    // The match is case-sensitive, so the `registered` inside `Unregistered` is not taken for this
    // message.
    const qsizetype firstRegistered = at(QStringLiteral("Registered interface 'ITest' implementation %1\n"));
    const qsizetype replaced = at(QStringLiteral("Unregistering previous interface 'ITest' implementation %1\n"));
    const qsizetype removed = at(QStringLiteral("Unregistered interface 'ITest' implementation %1\n"));
    const qsizetype notFound =
        at(QStringLiteral("Unregistering interface 'ITest' implementation %1 failed : interface not found\n"));
    // With the first position known to be 0 or more, each later one must be greater than the one
    // before it, so a message that is missing, and so at -1, breaks the chain.
    EXPECT_GE(firstRegistered, 0) << r.out.toStdString();
    EXPECT_GT(replaced, firstRegistered);
    // Searched from the replacement onwards, so alpha's registration cannot be found again: beta's
    // must follow the removal of the old entry.
    EXPECT_GT(r.out.indexOf(QLatin1String("Registered interface 'ITest'"), replaced), replaced);
    // beta finalizes first and removes the name; alpha then finds nothing to remove.
    EXPECT_GT(removed, replaced);
    // Removing a name that is already gone is only logged; the exit code checked above is still 0.
    EXPECT_GT(notFound, removed);
}

TEST_F(Daemon, StopSignalsEndWithExitCodeZero)
{
    for (const int sig : {SIGTERM, SIGINT}) {
        // Without this, the ready line of the first daemon would satisfy the wait before the
        // second one is up.
        QFile::remove(path("trace.txt"));
        QProcess p;
        start(p, {QStringLiteral("-e"), QStringLiteral("test_ext_alpha")});
        ASSERT_TRUE(waitFor([&] { return trace().contains(QStringLiteral("alpha ready running=1")); }));
        ::kill(pid_t(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(20000));
        // A process killed by the signal's default action would count as crashed; a normal exit
        // shows that the daemon handled the signal.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << sig;
        EXPECT_EQ(p.exitCode(), 0) << sig;
        // Nothing may be traced after finalize, so the plug-ins were taken down in full before the
        // exit.
        EXPECT_EQ(trace().last(), QStringLiteral("alpha finalize"));
    }
}

TEST_F(Daemon, DaemonizedParentReportsTheChildsStart)
{
    // Success: the parent returns once every postInit passed; the child runs on.
    Result r = run({QStringLiteral("-D"), QStringLiteral("-p"), path("orreryd.pid"), QStringLiteral("-e"),
                    QStringLiteral("test_ext_alpha")});
    // This is the exit code of the parent, the process that QProcess started; the child is known
    // only through its pid file.
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Checked without waiting, since the parent may not return before the child has passed this
    // hook.
    EXPECT_TRUE(trace().contains(QStringLiteral("alpha postInit")));
    QFile pidFile(path("orreryd.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t child = pid_t(pidFile.readAll().toInt());
    // This guards the calls to kill: a text that is no number gives 0, and kill with 0 would
    // signal the test's own process group.
    ASSERT_GT(child, 0);
    // Signal 0 sends nothing and only tells whether the process exists.
    ASSERT_EQ(::kill(child, 0), 0);
    ::kill(child, SIGTERM);
    // The daemon is not a direct child of the test, which therefore cannot wait for its exit and
    // polls until the process id is gone.
    EXPECT_TRUE(waitFor([&] { return ::kill(child, 0) != 0; }));
    EXPECT_TRUE(waitFor([&] { return trace().contains(QStringLiteral("alpha finalize")); }));

    // The pid file cannot be written: the child reports the failure.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("folder.pid")));
    // A folder stands where the file should be. Opening it for writing fails for root as well,
    // which a file without write permission would not.
    r = run({QStringLiteral("-D"), QStringLiteral("-p"), path("folder.pid")});
    EXPECT_EQ(r.exitCode, 1);
    // The child's error text reaches the caller on the parent's standard error, followed by the
    // parent's own line.
    EXPECT_TRUE(r.err.contains(QLatin1String("Failed to open the pid file: Is a directory"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("Daemonized child returned an error!")));

    // A plug-in fails: the child exits without a word.
    writeConfig({QStringLiteral("orreryd.alpha.fail=init")});
    // Unlike the pid file failure, a failing plug-in gives the parent no text to pass on, only the
    // end of the connection to the child.
    r = run({QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("test_ext_alpha")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("No data from the daemonized child")));
}

// An installation copied without its var folder: the folders of the log and pid files are made
// before the daemon writes them, the log's owner-only, the pid file's (where the local socket
// usually lies too) open to the group; one that cannot be made stops the start.
TEST_F(Daemon, FoldersOfTheLogAndPidFilesAreMade)
{
    // Not even the `var` folder exists, so more than one level has to be made for each file.
    Result r = run({QStringLiteral("-I"), QStringLiteral("-l"), path("var/log/orreryd.log"), QStringLiteral("-p"),
                    path("var/run/orreryd.pid")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The modes are compared exactly, so a folder that is too closed fails as well: 0750 lets the
    // group enter var/run, while 0700 keeps everyone else out of var/log.
    for (const auto& [folder, mode] : {std::pair<const char*, mode_t>{"var/log", 0700}, {"var/run", 0750}}) {
        struct stat st {};
        ASSERT_EQ(::stat(path(QLatin1String(folder)).toUtf8().constData(), &st), 0) << folder;
        // The mask drops the file type and keeps the permission bits with set-user-id,
        // set-group-id and sticky, so one of those set by surprise fails too.
        EXPECT_EQ(st.st_mode & 07777, mode) << folder;
    }
    QFile log(path("var/log/orreryd.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // This text comes from the very end of the run, so the log was kept open and written until
    // then.
    EXPECT_TRUE(log.readAll().contains("Exit 0"));

    // A regular file where the folder should be.
    r = run({QStringLiteral("-I"), QStringLiteral("-l"), path("orreryd.ini/orreryd.log")});
    EXPECT_EQ(r.exitCode, 1);
    // The system's reason follows the colon and is not compared.
    EXPECT_TRUE(r.err.contains(QStringLiteral("Failed to create log file directory '%1': ").arg(path("orreryd.ini"))))
        << r.err.toStdString();
}

TEST_F(Daemon, PidFileIsWrittenOnlyIntoARegularFile)
{
    // The text serves as a witness: if the daemon followed the link, it would be cut short or
    // replaced by a process id.
    QFile target(path("target.txt"));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write("keep");
    target.close();
    ASSERT_TRUE(QFile::link(path("target.txt"), path("link.pid")));
    // Opening a FIFO for writing normally waits until someone reads it. A daemon that did so would
    // hang here, and run() would fail the test after its time limit.
    ASSERT_EQ(::mkfifo(path("fifo.pid").toUtf8().constData(), 0600), 0);

    for (const char* name : {"link.pid", "fifo.pid"}) {
        const Result r = run({QStringLiteral("-I"), QStringLiteral("-p"), path(QLatin1String(name))});
        // The refusal ends the start, and the daemon does not go on without a pid file.
        EXPECT_EQ(r.exitCode, 1) << name;
        EXPECT_TRUE(r.err.contains(QLatin1String("Failed to open the pid file: "))) << r.err.toStdString();
        // Neither written through nor removed at exit.
        EXPECT_TRUE(QFileInfo(path(QLatin1String(name))).isSymLink() || QFileInfo::exists(path(QLatin1String(name))))
            << name;
    }
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    // The content is compared as well, since opening through the link could empty the target even
    // when nothing is written.
    EXPECT_EQ(target.readAll(), QByteArray("keep"));
}

TEST_F(Daemon, UserOptionDropsPrivileges)
{
    // Only root can change to another user, so for other accounts there is nothing to test.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    // The unprivileged daemon writes its trace here.
    ASSERT_EQ(::chmod(m_dir.path().toUtf8().constData(), 0777), 0);
    // After the drop the plug-in is loaded as nobody, who may not reach the build tree (a clone in
    // a private folder): load a copy from the test's own folder.
    const QString plugin = path("test_ext_alpha.so");
    // Named by its full path below, so that the plug-in folder in the build tree is not needed.
    ASSERT_TRUE(QFile::copy(pluginDir() + QStringLiteral("/test_ext_alpha.so"), plugin));
    QProcess p;
    // The default database folder lies in the build tree too: nobody makes it in the test's folder.
    start(p, {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("-e"), plugin, QStringLiteral("-d"),
              QStringLiteral("database.path=%1").arg(path("db"))});
    // Reaching ready shows that loading the plug-in and writing the trace both work after the
    // drop.
    ASSERT_TRUE(waitFor([&] { return trace().contains(QStringLiteral("alpha ready running=1")); }))
        << p.readAllStandardError().toStdString() << p.readAllStandardOutput().toStdString();
    // The kernel's own record of the running process is read, so the test does not rely on what
    // the daemon says of itself.
    QFile status(QStringLiteral("/proc/%1/status").arg(p.processId()));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(status.readAll());
    // The line break before the name ties the match to the start of a line. The values are
    // separated by tabs, which simplified() turns into single spaces. A name that is not found
    // gives an empty string.
    const auto field = [&](const char* name) {
        const auto m = QRegularExpression(QStringLiteral("\n%1:\\s*([^\n]*)").arg(QLatin1String(name))).match(text);
        return m.captured(1).simplified();
    };
    // The four numbers are the real, effective, saved and file system user ids. All must have
    // changed: a saved id of 0 would let the process become root again.
    EXPECT_EQ(field("Uid"), QLatin1String("65534 65534 65534 65534"));
    // The first number is the real group id. The space after the 0 makes sure that the whole
    // number is compared.
    EXPECT_FALSE(field("Gid").startsWith(QLatin1String("0 ")));
    // Supplementary groups are inherited from the process that started the daemon and stay unless
    // they are dropped explicitly. The list is split so that a group such as 10 is not taken for
    // 0.
    EXPECT_FALSE(field("Groups").split(QLatin1Char(' ')).contains(QLatin1String("0"))) << field("Groups").toStdString();
    ::kill(pid_t(p.processId()), SIGTERM);
    // The stop must still work as the unprivileged user, with a normal exit.
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
}

} // namespace
