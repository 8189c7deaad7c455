// The real orreryctl binary: global options, usage and version texts, module dispatch, the help
// module, the environment and the exit status, both streams compared.

#include "qt_print.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The variable is read from the test's own environment on each call. Unset, it reads as an empty
// string and the path becomes /bin/orreryctl, so the tests need it set to the build tree.
QString binary()
{
    return qEnvironmentVariable("ORRERY_BUILD_DIR") + QStringLiteral("/bin/orreryctl");
}

// The two streams are kept apart because the tests check which of them a message goes to. The
// initial -1 does not leave run(), which overwrites it with the exit code or with -2.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the binary once to its end, with the pairs of env set for the child alone; the test
// process's own environment stays as it is.
Outcome run(const QStringList& args, const QList<std::pair<QString, QString>>& env = {})
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // These four change the defaults or the colours that the program prints, so values from the
    // developer's shell would break the exact comparisons. They are removed before the test's
    // pairs are inserted, so that a pair naming one of them still takes effect. Removed is not the
    // same as empty: an empty value is passed on as such.
    for (const QString& name : {QStringLiteral("ORRERY_APPLICATION"), QStringLiteral("ORRERY_CONFIG_FILE"),
                                QStringLiteral("NO_COLOR"), QStringLiteral("FORCE_COLOR")})
        e.remove(name);
    for (const auto& [name, value] : env)
        e.insert(name, value);
    p.setProcessEnvironment(e);
    p.start(binary(), args);
    // ASSERT_TRUE would not compile here, as it returns without a value. After a failure the
    // function therefore goes on and returns what it has.
    EXPECT_TRUE(p.waitForFinished(20000));
    Outcome r;
    // An exit code has a meaning only after a normal exit. A crash becomes -2, which matches no
    // expected status in the tables (0 or 1), so it cannot pass for an ordinary refusal.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

// Shared by usage() and HELP_HELP, so a module added to the program is entered here once. The
// descriptions start at column 22, counted from 0: two spaces, the name, and padding, such as 14
// spaces after "access" and 10 after "monitoring".
const char* const MODULE_LINES = "  access              Manage RBAC users, groups and roles\n"
                                 "  database            Manage the Orrery database\n"
                                 "  fleet               Manage PHP nodes and reported INI directives\n"
                                 "  help                Print help on a module and quit\n"
                                 "  jobqueue            Manage the Orrery Job Queue\n"
                                 "  monitoring          Manage the Orrery monitoring\n";

// The program's default configuration file: the etc folder of the installation it lies in, the
// build tree's here.
std::string default_config()
{
    // canonicalPath() resolves symbolic links and relative parts: with ORRERY_BUILD_DIR=/b, a link
    // to /data/build, the expected text names /data/build/etc/orreryd.ini. For a folder that does
    // not exist it returns an empty string.
    return QDir(qEnvironmentVariable("ORRERY_BUILD_DIR")).canonicalPath().toStdString() + "/etc/orreryd.ini";
}

// The whole usage text with the two defaults filled in. They are the values in force when the help
// is printed, not fixed ones: "-a x -h" shows 'x' as the default application, so a case passes
// here what its options or environment have set.
std::string usage(const std::string& application = "orreryd", const std::string& config = default_config())
{
    return "\nUSAGE:\n  orreryctl [<options>] <module> [<command> [<subcommand>] [<flags>]]\n\nOPTIONS:\n"
           "  -a, --application <name>\n"
           "                      The name of the Orrery application to be used.\n"
           "                      Must match directives in the configuration file.\n"
           "                      The default is '" +
           application +
           "'.\n"
           "  -D, --debug         Enable debug mode.\n"
           "  -c, --config-file <path>\n"
           "                      The Orrery daemon's configuration file to be used.\n"
           "                      The default is '" +
           config +
           "'.\n"
           "  -V, --version       Print version information and quit.\n\nGLOBAL FLAGS:\n"
           "  -h, --help          Print help information and quit.\n\nENVIRONMENT VARIABLES:\n"
           "  ORRERY_APPLICATION - The default name of the Orrery application to be used.\n"
           "  ORRERY_CONFIG_FILE - The default configuration file to be used.\n"
           "  NO_COLOR           - Disables colored output.\n"
           "  FORCE_COLOR        - Forces colored output.\n\nMODULES:\n" +
           MODULE_LINES +
           "\nRun 'orreryctl <module> --help' for more information on a module.\n"
           "\nRun 'orreryctl <module> <command> --help' for more information on a command.\n\n";
}

// The macro must expand to a string literal, since it is joined to its neighbours at compile time.
// Only the start of the version output is compared with this; what follows the release line is
// left open.
const std::string VERSION_PREFIX = "\nOrrery command-line interface version " ORRERY_TEST_RELEASE "\n";

// The std::string around the first literal is needed: a literal and the pointer MODULE_LINES
// cannot be added with +.
const std::string HELP_HELP =
    std::string("\nPrints help on a module and quits\n\nUSAGE:\n  orreryctl help <module>\n\nMODULES:\n") +
    MODULE_LINES + "\n";

// Expected from "access", "access --help" and "help access" alike.
const std::string ACCESS_HELP = "\nManages Role-Based Access Control users, groups and roles\n\nUSAGE:\n"
                                "  orreryctl access <command> [<flags>]\n\nCOMMANDS:\n"
                                "  group               Manage RBAC groups\n"
                                "  service             Manage RBAC services\n"
                                "  user                Manage RBAC users\n\n";

// Starts with a line feed and ends with an empty line. When help prints several modules their
// texts follow each other directly, so a test joins the constants with nothing between them.
const std::string FLEET_HELP = "\nInspect PHP nodes connected to the Orrery daemon and manage the tracked PHP INI\n"
                               "directives list.\n\nUSAGE:\n  orreryctl fleet <command> [<options>]\n\nCOMMANDS:\n"
                               "  list                List connected PHP nodes\n"
                               "  print               Print full details for one PHP node\n"
                               "  watch               Watch connected PHP nodes live\n"
                               "  ini                 Manage the tracked PHP INI directives list\n\n";

} // namespace

// Each row is a process of its own, with both streams compared in full. A wrong global option
// prints the usage on standard output and the reason on standard error, while an unknown module
// gives the reason alone.
TEST(OrreryCtlBinary, GlobalOptionsAndModuleDispatch)
{
    const std::string fleet_help = FLEET_HELP;
    // Words are split before they are read. "-ah" becomes -a and -h, and -a takes the "-h" as its
    // name, so the second -h prints the usage with '-h' as application. "--config-file=a=b" is cut
    // at the first "=" and leaves "a=b". "-a=" gives an empty name, where a bare "-a" is an error.
    // In "-a -c fleet -D" the "-c" is the name, so fleet is the module and -D is fleet's.
    const struct {
        QStringList args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-h"}, 0, usage(), ""},
        {{"--help", "fleet"}, 0, usage(), ""},
        {{"-x"}, 1, usage(), "\nInvalid OPTION '-x'\n"},
        {{"--"}, 1, usage(), "\nInvalid OPTION '--'\n"},
        {{"--config-file"}, 1, usage(), "\nMissing PATH\n"},
        {{"-a"}, 1, usage(), "\nMissing NAME\n"},
        {{"-D"}, 1, usage(), "\nMissing MODULE\n"},
        {{"-Dh"}, 0, usage(), ""},
        {{"nosuch"}, 1, "", "Invalid MODULE 'nosuch'\n"},
        {{"-a", "x", "-h"}, 0, usage("x"), ""},
        {{"-c", "/tmp/x.ini", "-h"}, 0, usage("orreryd", "/tmp/x.ini"), ""},
        // Pre-splitting: name=value, bundled letters, an empty value, digits.
        {{"--config-file=a=b", "-h"}, 0, usage("orreryd", "a=b"), ""},
        {{"-c=/tmp/x.ini", "-h"}, 0, usage("orreryd", "/tmp/x.ini"), ""},
        {{"-a=", "-h"}, 0, usage(""), ""},
        {{"--a=b=c"}, 1, usage(), "\nInvalid OPTION '--a'\n"},
        {{"-yf=x"}, 1, usage(), "\nInvalid OPTION '-y'\n"},
        {{"-10"}, 1, usage(), "\nInvalid OPTION '-1'\n"},
        {{"-ah", "-h"}, 0, usage("-h"), ""},
        // After the module every word is the module's.
        {{"-a", "-c", "fleet", "-D"}, 1, "", "\nInvalid option '-D' for module 'fleet'\n"},
        {{"fleet", "-h"}, 0, fleet_help, ""},
        {{"fleet", "--"}, 1, "", "\nMissing command for module 'fleet'\n"},
        {{"fleet", "nosuch"}, 1, "", "\nInvalid command 'nosuch' for module 'fleet'\n"},
        // Between modules every "--" is skipped; the next word names a module, options too.
        {{"help", "fleet", "--", "--", "--", "-h"}, 1, fleet_help, "Invalid MODULE '-h'\n"},
    };
    // The checks do not stop the loop, so one run reports every row that differs; the label tells
    // which.
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        const std::string label = c.args.join(' ').toStdString();
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }

    // No words at all is a success that prints version and usage. An option without a module, as
    // "-D" above, is an error.
    const Outcome bare = run({});
    EXPECT_EQ(bare.status, 0);
    // With a start position of 0, rfind() tries only the beginning of the text, so 0 means "starts
    // with" and npos anything else.
    EXPECT_EQ(bare.out.rfind(VERSION_PREFIX, 0), 0u) << bare.out;
    EXPECT_TRUE(bare.out.ends_with(usage()));
    EXPECT_EQ(bare.err, "");

    // The version ends the run at once: the invalid -x behind it is not reported.
    const Outcome version = run({"--version", "-x"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(VERSION_PREFIX, 0), 0u) << version.out;
    // VERSION_PREFIX holds two line feeds, its first character and its last, so exactly one more
    // may follow. This also proves that the usage is not printed here, as it is for a run without
    // words.
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 3) << version.out;
}

// The help shows the defaults without a module having to run. A variable that is set but empty
// counts as given and yields an empty default; only an unset one falls back to "orreryd" or the
// installation's file.
TEST(OrreryCtlBinary, EnvironmentGivesTheDefaults)
{
    const struct {
        QList<std::pair<QString, QString>> env;
        QStringList args;
        std::string out;
    } cases[] = {
        {{{"ORRERY_APPLICATION", "other"}}, {"-h"}, usage("other")},
        {{{"ORRERY_APPLICATION", ""}}, {"-h"}, usage("")},
        {{{"ORRERY_CONFIG_FILE", "/etc/o.ini"}}, {"-h"}, usage("orreryd", "/etc/o.ini")},
        {{{"ORRERY_CONFIG_FILE", ""}}, {"-h"}, usage("orreryd", "")},
        // Options override the environment.
        {{{"ORRERY_APPLICATION", "other"}, {"ORRERY_CONFIG_FILE", "/etc/o.ini"}},
         {"-a", "mine", "-c", "/my.ini", "-h"},
         usage("mine", "/my.ini")},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out) << c.args.join(' ').toStdString();
    }
}

// Unlike the global options, this module writes its errors to standard output, so standard error
// must stay empty in every row. Names are handled one by one: "help fleet nosuch" has already
// printed fleet's help when it fails with status 1.
TEST(OrreryCtlBinary, HelpModule)
{
    const std::string fleet_help = FLEET_HELP;
    const std::string access_help = ACCESS_HELP;
    // A "--" in first place leaves the module without a name and is an error, but after a name it
    // ends the list and may stand last.
    const struct {
        QStringList args;
        int status;
        std::string out;
    } cases[] = {
        {{"help"}, 0, HELP_HELP},
        {{"help", "-h"}, 0, HELP_HELP},
        {{"help", "help"}, 0, HELP_HELP},
        {{"help", "fleet"}, 0, fleet_help},
        {{"help", "fleet", "--"}, 0, fleet_help},
        {{"help", "fleet", "access"}, 0, fleet_help + access_help},
        // The separators are used up and the last word goes to the access module, which shows
        // its help without a command.
        {{"help", "fleet", "--", "--", "--", "access"}, 0, fleet_help + access_help},
        {{"help", "nosuch"}, 1, "\nInvalid MODULE 'nosuch'\n"},
        {{"help", "fleet", "nosuch"}, 1, fleet_help + "\nInvalid MODULE 'nosuch'\n"},
        {{"help", "-x"}, 1, "\nInvalid FLAG '-x'\n"},
        {{"help", "--"}, 1, "\nMissing MODULE\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        const std::string label = c.args.join(' ').toStdString();
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, "") << label;
    }
}

// The access module's dispatch and argument rules: every argument is checked before the database
// is opened, so a configuration file that does not exist shows only for lines that pass.
TEST(OrreryCtlBinary, AccessArgumentsAreCheckedBeforeOpening)
{
    // Opening this file must fail with a message on standard error. A refused line that got as far
    // as the opening would therefore differ from its expected text.
    const QList<std::pair<QString, QString>> env{{"ORRERY_CONFIG_FILE", "/nonexistent/orreryd.ini"}};
    // Errors in the module's own words go to standard output, those from a command onwards to
    // standard error. A list such as ",," holds no name and gets "at least one GROUP", while a
    // list left out gets "GROUP(s)". "--password=" gives an empty value, whereas "-g" at the end
    // gives none. Short flags are reported by their long names, -g as '--group'.
    const struct {
        QStringList args;
        std::string out;
        std::string err;
    } refused[] = {
        {{"access", "--"}, "\nMissing command for module 'access'\n", ""},
        {{"access", "-x"}, "\nInvalid option '-x' for module 'access'\n", ""},
        {{"access", "nope"}, "\nInvalid command 'nope' for module 'access'\n", ""},
        {{"access", "group", "--"}, "", "\nMissing subcommand for command 'group'\n"},
        {{"access", "user", "-q"}, "", "\nInvalid option '-q' for command 'user'\n"},
        {{"access", "group", "nope"}, "", "\nInvalid subcommand 'nope' for 'group'\n"},
        {{"access", "user", "disable", "-b"}, "", "\nSubcommand 'disable' requires a USER\n"},
        {{"access", "group", "disable", "--"}, "", "\nSubcommand 'disable' requires a GROUP\n"},
        {{"access", "user", "comment", "bob", "-c"}, "", "\nSubcommand 'comment' requires a COMMENT\n"},
        {{"access", "user", "add", "bob", "list"}, "", "\nInvalid flag 'list' for the subcommand 'add'\n"},
        {{"access", "user", "add", "bob", "--group", ",,"}, "", "\nThe --group flag requires at least one GROUP\n"},
        {{"access", "user", "add", "bob", "--password="}, "", "\nPassword cannot be empty\n"},
        {{"access", "user", "add", "bob", "-g"}, "", "\nOption '--group' requires a value\n"},
        {{"access", "user", "add", ""}, "", "\nUser name cannot be empty\n"},
        {{"access", "group", "add", ""}, "", "\nGroup name cannot be empty\n"},
        {{"access", "group", "add", "g", "-x"}, "", "\nInvalid flag '-x' for the subcommand 'add'\n"},
        {{"access", "group", "add", "g", "-p", "-w"}, "", "\nOption '--permissions' requires a value\n"},
        {{"access", "group", "add-user", "ops"}, "", "\nSubcommand 'add-user' requires USER(s)\n"},
        {{"access", "group", "add-user", "ops", ","}, "", "\nSubcommand 'add-user' requires at least one USER\n"},
        {{"access", "group", "remove-user", "ops", "-b"}, "", "\nSubcommand 'remove-user' requires USER(s)\n"},
        {{"access", "group", "set-permissions", "ops"}, "", "\nSubcommand 'set-permissions' requires PERMISSIONS\n"},
        {{"access", "service", "set-permissions", "jq", "r"}, "", "\nSubcommand 'set-permissions' requires GROUP(s)\n"},
        {{"access", "service", "set-permissions", "jq", "r", ",,"}, "",
         "\nSubcommand 'set-permissions' requires at least one GROUP\n"},
        {{"access", "service", "print", "-b"}, "", "\nSubcommand 'print' requires a SERVICE\n"},
        {{"access", "user", "print", "bob", "-x"}, "", "\nInvalid flag '-x' for the subcommand 'print'\n"},
        {{"access", "user", "add-group", "bob", ",,"}, "", "\nSubcommand 'add-group' requires at least one GROUP\n"},
        {{"access", "user", "password", "--"}, "", "\nSubcommand 'password' requires a USER\n"},
    };
    for (const auto& c : refused) {
        const Outcome r = run(c.args, env);
        const std::string label = c.args.join(' ').toStdString();
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.err, c.err) << label;
    }
    // A leading dash is a name for enable and the group's comment; these reach the opening.
    for (const QStringList& args : {QStringList{"access", "user", "enable", "-b"},
                                    QStringList{"access", "group", "comment", "g", "-c"},
                                    QStringList{"access", "group", "print", "-b"}}) {
        // The status is 1 here too, so only the message about the file shows that the arguments
        // were accepted.
        const Outcome r = run(args, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Failed to load '/nonexistent/orreryd.ini'"), std::string::npos) << r.err;
    }
}

// The module's text is compared with the constant once; the other ways of asking for it are then
// compared with that output.
TEST(OrreryCtlBinary, AccessHelp)
{
    const Outcome module = run({"access"});
    EXPECT_EQ(module.status, 0);
    EXPECT_EQ(module.out, ACCESS_HELP);
    EXPECT_EQ(run({"access", "--help"}).out, module.out);
    for (const char* command : {"group", "service", "user"}) {
        const Outcome help = run({"access", command, "-h"});
        EXPECT_EQ(help.status, 0);
        // Only the part up to the list of subcommands is fixed. For "group" it reads "Manages
        // Role-Based Access Control groups" and "orreryctl access group SUBCOMMAND [FLAGS]".
        EXPECT_EQ(help.out.rfind("\nManages Role-Based Access Control " + std::string(command) +
                                     "s\n\nUSAGE:\n  orreryctl access " + command + " SUBCOMMAND [FLAGS]\n\nSUBCOMMANDS:\n",
                                 0),
                  0u)
            << help.out;
        // A command without a subcommand shows its help, in contrast to "access group --", which
        // is refused.
        EXPECT_EQ(run({"access", command}).out, help.out);
    }
    EXPECT_EQ(run({"help", "access"}).out, module.out);
}
