/*
 * Checks how configuration files are read and how their values are converted. The tests with files
 * write small ini files to a temporary directory, load them through ConfigFile::load and compare
 * the merged keys, or the exact error text, with what is expected. They cover prefix filtering,
 * line syntax, variables, includes and the log output. The later tests need no files: they put
 * text into a ConfigFile with add_value and read it back as a duration, boolean or integer. Error
 * messages are mostly compared in full, so changing their wording in the library breaks these
 * tests.
 */
#include <vconfigfile.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <VLogger.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using VornPHPX::ConfigFile;
using VTime::Duration;

namespace {

// GoogleTest creates a new fixture object for each test, so every test starts with its own empty
// directory, which QTemporaryDir removes at the end.
class ConfigFileTest : public ::testing::Test
{
protected:
    QTemporaryDir tmp;

    QString path(const QString& name) const { return tmp.path() + QLatin1Char('/') + name; }

    // Creates or replaces a file below the temporary directory and returns its full path, ready to
    // be passed to load.
    QString write(const QString& name, const QByteArray& content) const
    {
        const QString p = path(name);
        // Names may contain a subdirectory, as in "conf.d/b.ini", which has to exist before the
        // file can be opened.
        QDir().mkpath(QFileInfo(p).path());
        QFile f(p);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and does not compile in
        // a function that returns one.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        return p;
    }

    // Loads and returns the error text, or "" when loading succeeded.
    std::string loadError(const QString& file, const QString& app = {}) const
    {
        try {
            ConfigFile::load(file, app);
        } catch (const VException& e) {
            // Only VException is turned into text. An exception of another type passes through and
            // fails the test.
            return e.what();
        }
        return {};
    }
};

// Builds the expected value in the type get_values is compared with, so a mismatch prints both
// lists.
QStringList list(std::initializer_list<const char*> items)
{
    QStringList out;
    for (const char* i : items)
        out << QString::fromUtf8(i);
    return out;
}

// Collects log lines with their levels in a vector owned by the test. The sink keeps only a
// pointer to it, so it must be removed before the vector goes out of scope.
class CaptureSink : public VLogger::Sink
{
public:
    // The name given to the base class is the one the test later passes to removeSink.
    explicit CaptureSink(std::vector<std::pair<int, std::string>>* lines) : Sink("capture"), m_lines(lines) {}
    void write(int level, std::string_view line) override { m_lines->emplace_back(level, std::string(line)); }
    void flush() override {}

private:
    std::vector<std::pair<int, std::string>>* m_lines;
};

} // namespace

// With an application name only keys with the prefix "orrery." are kept, and they are stored
// without it. The bare word include stays a directive, while orrery.include is an ordinary key
// named "include".
TEST_F(ConfigFileTest, ApplicationPrefixFiltersKeys)
{
    write("sub.ini", "orrery.sub = from sub\nother.sub = dropped\n");
    // The CRLF line ends check that no carriage return is left in a value: x must be "2" exactly.
    const QString top = write("top.ini", "x=1\r\norrery.x=2\r\ninclude=sub.ini\r\norrery.include=f.ini\r\n");

    const ConfigFile cfg = ConfigFile::load(top, "orrery");
    // The three keys are x, sub and include. The unprefixed x=1 and other.sub are dropped, and the
    // filter applies inside the included file too.
    EXPECT_EQ(cfg.values().size(), 3);
    EXPECT_EQ(cfg.get_value("x", "none"), "2");
    EXPECT_EQ(cfg.get_value("sub", "none"), "from sub");
    EXPECT_EQ(cfg.get_value("include", "none"), "f.ini");
    EXPECT_FALSE(cfg.opt_value("orrery.x"));

    // Without an application name every key is kept as written.
    const ConfigFile plain = ConfigFile::load(write("plain.ini", "x=1\norrery.x=2\n"), {});
    EXPECT_EQ(plain.get_value("x", ""), "1");
    EXPECT_EQ(plain.get_value("orrery.x", ""), "2");
}

// Each line of the table is loaded as a file of its own, so one failing case does not affect the
// next.
TEST_F(ConfigFileTest, LineSyntaxQuotesAndErrors)
{
    struct Case {
        const char* line;
        const char* value; // expected value of key "k", or nullptr when the line is dropped
        const char* error; // expected message after "<path>:" prefix, or nullptr
    };
    // A line is split at its first equals sign, so "k = = value" gives "= value". Quotes are
    // removed only as a matching pair around the whole value, and an opening quote without its
    // partner is an error, while a quote further on is kept. Backslashes, semicolons and # within
    // a value are plain text. A ${...} stays as written when it is quoted or followed by more
    // text.
    const Case cases[] = {
        {"k = = value", "= value", nullptr},
        {"k = \"quoted value\"", "quoted value", nullptr},
        {"k=''", "", nullptr},
        {"k=it's", "it's", nullptr},
        {"k=ends with'", "ends with'", nullptr},
        {"k=a;b #c", "a;b #c", nullptr},
        {"k=\"a \\n b\"", "a \\n b", nullptr},
        {"k=\"${HOME}\"", "${HOME}", nullptr},
        {"k=${HOME}/suffix", "${HOME}/suffix", nullptr},
        {"k='abc\"", nullptr, "unterminated string literal at "},
        {"k='", nullptr, "unterminated string literal at "},
        {"=value", nullptr, "invalid line at "},
        {"no equals sign", nullptr, "invalid line at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A comment, a blank line and a second comment come first, which puts the tested line at
        // number 4. This shows that skipped lines are counted too.
        const QString file = write("line.ini", QByteArray("; comment\n\n# another\n") + c.line + "\n");
        if (c.error) {
            const std::string expected =
                fmt::format("Failed to load '{}':\n\t{}{}:4", file.toStdString(), c.error, file.toStdString());
            EXPECT_EQ(loadError(file), expected);
        } else {
            const ConfigFile cfg = ConfigFile::load(file, {});
            // The fallback "<absent>" tells a missing key from one with an empty value, as in the
            // case k=''.
            EXPECT_EQ(cfg.get_value("k", "<absent>"), QString::fromUtf8(c.value));
            // The newline at the end of the file does not count as a fifth line.
            EXPECT_EQ(cfg.lineNumber(), 4);
        }
    }

    // The reader trims each line first, so an empty key only reaches the parser directly.
    ConfigFile direct(path("none.ini"), {});
    try {
        // In a file this line would be trimmed to "= v" and reported as an invalid line. The
        // number in the message is 0 because no line has been read.
        direct.process_directive(" = v");
        FAIL() << "no exception";
    } catch (const VException& e) {
        EXPECT_EQ(std::string(e.what()), fmt::format("empty key at {}:0", path("none.ini").toStdString()));
    }
}

// Each key below exercises one rule for ${name} and ${name:-default}, where the reference makes up
// the whole value.
TEST_F(ConfigFileTest, VariablesResolveFromFileParentEnvironmentAndDefault)
{
    // The environment belongs to the whole process, so the variables set here are removed again at
    // the end to keep them from later tests.
    qputenv("ORRERY_CFG_T_VAR", "fromenv");
    qputenv("ORRERY_CFG_T_EMPTY", "");
    qputenv("orrery.envonly", "dotted");
    qputenv("ORRERY_CFG_T_QUOTED", "'q v'");
    qunsetenv("ORRERY_CFG_T_UNSET");
    // Names in a reference are looked up as written, with the prefix. So ${orrery.b} finds the
    // file's key, but ${T2} does not find orrery.T2 and falls to its default, and
    // ${ORRERY_CFG_T_VAR} takes the environment's value although the file has a prefixed key of
    // that name. The last line shows that an include whose variable has no value is skipped
    // without an error.
    const QString top = write("vars.ini",
                              "orrery.b=5\n"
                              "orrery.c=${orrery.b}\n"
                              "orrery.d=${orrery.zz:-7}\n"
                              "orrery.e=${orrery.zz}\n"
                              "orrery.f=${ORRERY_CFG_T_EMPTY:-dflt}\n"
                              "orrery.g=${orrery.zz:-}\n"
                              "orrery.ORRERY_CFG_T_VAR=fromfile\n"
                              "orrery.h=${ORRERY_CFG_T_VAR}\n"
                              "orrery.T2=fromfile\n"
                              "orrery.i=${T2:-d}\n"
                              "orrery.j=${orrery.envonly}\n"
                              "orrery.k=${ORRERY_CFG_T_QUOTED}\n"
                              "orrery.l=${ORRERY_CFG_T_UNSET:-a}}\n"
                              "include=${ORRERY_CFG_T_UNSET}\n");
    const ConfigFile cfg = ConfigFile::load(top, "orrery");
    EXPECT_EQ(cfg.get_value("c", ""), "5");
    EXPECT_EQ(cfg.get_value("d", ""), "7");
    // With neither a value nor a default the key is not stored at all, instead of being stored
    // empty.
    EXPECT_FALSE(cfg.opt_value("e"));
    // A variable that is set but empty counts as having no value, so the default applies.
    EXPECT_EQ(cfg.get_value("f", ""), "dflt");
    // An empty default is treated like none, and the key is left out.
    EXPECT_FALSE(cfg.opt_value("g"));
    EXPECT_EQ(cfg.get_value("h", ""), "fromenv");
    EXPECT_EQ(cfg.get_value("i", ""), "d");
    EXPECT_EQ(cfg.get_value("j", ""), "dotted");
    // Quotes around a value from the environment are removed just as they are for one written in
    // the file.
    EXPECT_EQ(cfg.get_value("k", ""), "q v");
    // The last brace closes the reference, so in ${...:-a}} the first one belongs to the default.
    EXPECT_EQ(cfg.get_value("l", ""), "a}");
    qunsetenv("ORRERY_CFG_T_VAR");
    qunsetenv("ORRERY_CFG_T_EMPTY");
    qunsetenv("orrery.envonly");
    qunsetenv("ORRERY_CFG_T_QUOTED");
}

// An included file sees the keys of the file that includes it, but not those one level further up.
// mid.ini finds TOPVAR, while leaf.ini finds only MIDVAR and uses its default for TOPVAR.
TEST_F(ConfigFileTest, VariablesReachOneIncludeLevelOnly)
{
    write("leaf.ini", "leaf_top=${TOPVAR:-none}\nleaf_mid=${MIDVAR}\n");
    write("mid.ini", "MIDVAR=m\nmid_top=${TOPVAR}\ninclude=leaf.ini\n");
    const QString top = write("top.ini", "TOPVAR=t\ninclude=mid.ini\n");
    const ConfigFile cfg = ConfigFile::load(top, {});
    EXPECT_EQ(cfg.get_value("mid_top", ""), "t");
    EXPECT_EQ(cfg.get_value("leaf_top", ""), "none");
    EXPECT_EQ(cfg.get_value("leaf_mid", ""), "m");
}

TEST_F(ConfigFileTest, MultiValuedKeysKeepMergeOrder)
{
    write("bc.ini", "extension=b\nextension=c\n");
    const ConfigFile before = ConfigFile::load(write("before.ini", "extension=a\ninclude=bc.ini\nextension=d\n"), {});
    // The key already has the value a when the file is included, and the included b and c then
    // come out in reverse order. The next case has no earlier value and keeps them as b, c.
    // Extensions loaded from such a list depend on this order.
    EXPECT_EQ(before.get_values("extension"), list({"a", "c", "b", "d"}));
    // A single read of a key with several values returns the last one.
    EXPECT_EQ(before.get_value("extension", ""), "d");

    const ConfigFile first = ConfigFile::load(write("first.ini", "include=bc.ini\nextension=d\n"), {});
    EXPECT_EQ(first.get_values("extension"), list({"b", "c", "d"}));

    const ConfigFile twice = ConfigFile::load(write("twice.ini", "k=1\nk=2\n"), {});
    EXPECT_EQ(twice.get_value("k", ""), "2");
    EXPECT_EQ(twice.get_values("k"), list({"1", "2"}));
    EXPECT_TRUE(twice.get_values("absent").isEmpty());
}

// Names are sorted by character code, so capitals come before small letters: A, X, a, b, link. The
// pattern itself ignores case, since *.ini also picks up X.INI.
TEST_F(ConfigFileTest, IncludePatternReadsRegularFilesInCodeOrder)
{
    for (const char* name : {"b.ini", "A.ini", "a.ini", "X.INI", ".hidden.ini", "skip.txt"})
        write(QStringLiteral("conf.d/%1").arg(QString::fromLatin1(name)), QByteArray("seen=") + name + "\n");
    // A directory whose name fits the pattern must be passed over, not opened as a file.
    QDir().mkpath(path("conf.d/dir.ini"));
    const QString target = write("elsewhere/target.conf", "seen=link.ini\n");
    // The link is followed to its target but sorted by its own name. ASSERT stops the test here,
    // because without the link the expected list could not match.
    ASSERT_TRUE(QFile::link(target, path("conf.d/link.ini")));

    const ConfigFile cfg =
        ConfigFile::load(write("top.ini", "include=conf.d/*.ini\ninclude=nowhere/*.ini\ninclude=conf.d/*.none\n"), {});
    EXPECT_EQ(cfg.get_values("seen"), list({"A.ini", "X.INI", "a.ini", "b.ini", "link.ini"}));
}

// Every include level puts its own file and line in front of the message from below, so the text
// reads from the top file down to the cause.
TEST_F(ConfigFileTest, IncludeFailuresNestTheirMessages)
{
    const std::string dir = tmp.path().toStdString();

    // A missing single file: the open failure's text inside the include message.
    const QString missing = write("missing.ini", "a=1\ninclude=nothere.ini\n");
    const std::string err = loadError(missing);
    const std::string head = fmt::format("Failed to load '{0}/missing.ini':\n\tinclude='nothere.ini' at {0}/missing.ini:2\n\t", dir);
    ASSERT_EQ(err.substr(0, head.size()), head);
    // The cause at the end comes from the failed open and its wording is not fixed, so the test
    // only checks that some text follows the head.
    EXPECT_GT(err.size(), head.size());

    // Three levels: every level adds one line.
    write("inner.ini", "ok=1\n\n=broken\n");
    write("middle.ini", "; middle\ninclude=inner.ini\n");
    const QString outer = write("outer.ini", "include=middle.ini\n");
    // Only the outermost file gets the "Failed to load" line. The numbers 1, 2 and 3 are the lines
    // of each file at which reading stopped.
    EXPECT_EQ(loadError(outer), fmt::format("Failed to load '{0}/outer.ini':\n\tinclude='middle.ini' at {0}/outer.ini:1\n\t"
                                            "include='inner.ini' at {0}/middle.ini:2\n\tinvalid line at {0}/inner.ini:3",
                                            dir));

    // A file including itself is caught one level down.
    const QString self = write("self.ini", "include=self.ini\n");
    // The top file is already being read when its include names it again, so the first level
    // reports a plain include and the second the recursion.
    EXPECT_EQ(loadError(self), fmt::format("Failed to load '{0}/self.ini':\n\tinclude='self.ini' at {0}/self.ini:1\n\t"
                                           "recursive include='self.ini' at {0}/self.ini:1",
                                           dir));

    // A includes B includes A fails at B's line; a pattern names the entry by its full path.
    write("b.ini", "x=1\ninclude=a*.ini\n");
    const QString a = write("a.ini", "include=b.ini\n");
    // The pattern a*.ini in b.ini expands to a.ini, which is still open. The message shows the
    // expanded full path there, while an include without a pattern is shown as written.
    EXPECT_EQ(loadError(a), fmt::format("Failed to load '{0}/a.ini':\n\tinclude='b.ini' at {0}/a.ini:1\n\t"
                                        "recursive include='{0}/a.ini' at {0}/b.ini:2",
                                        dir));

    // The top file itself missing.
    EXPECT_EQ(loadError(path("absent.ini")).rfind(fmt::format("Failed to load '{}/absent.ini':\n\t", dir), 0), 0u);
}

TEST_F(ConfigFileTest, LoadingLogsFileAndValues)
{
    std::vector<std::pair<int, std::string>> lines;
    // The sink is registered at Trace level because the values are logged at that level; a higher
    // one would pass only the line that names the file.
    VLogger::addSink(std::make_unique<CaptureSink>(&lines), VLogger::Trace);
    ConfigFile::load(write("log.ini", "k = v\ndatabase.password = hunter2\nws.key_passphrase = p\n"
                                      "ldap.service_user_psw = hunter2\n"),
                     {});
    // Removed right after loading, so that no later log call reaches the local vector.
    VLogger::removeSink("capture");
    // One line names the file and four show the values. ASSERT protects the indexing below.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].first, VLogger::Info);
    EXPECT_NE(lines[0].second.find("Loading configuration file " + path("log.ini").toStdString()), std::string::npos);
    EXPECT_EQ(lines[1].first, VLogger::Trace);
    EXPECT_NE(lines[1].second.find("k = 'v'"), std::string::npos);
    // Secrets are masked in the trace line.
    EXPECT_NE(lines[2].second.find("database.password = '********'"), std::string::npos);
    EXPECT_NE(lines[3].second.find("ws.key_passphrase = '********'"), std::string::npos);
    EXPECT_NE(lines[4].second.find("ldap.service_user_psw = '********'"), std::string::npos);
    // Searches every captured line, so that a masked value must not turn up in some other message
    // either.
    for (const auto& l : lines)
        EXPECT_EQ(l.second.find("hunter2"), std::string::npos);
}

// A number without a suffix is taken in the unit the caller passes, and a suffix in the text
// overrides that unit.
TEST(ConfigFileValues, Durations)
{
    using U = ConfigFile::TimeUnit;
    struct Case {
        const char* value;
        U unit;
        Duration expected;
        const char* error; // prefix of the message, or nullptr
    };
    // The limit is a 64-bit count of milliseconds. 9223372036854775807 ms just fits, but
    // 9223372036854776 s is 9223372036854776000 ms and is too large. A number that does not fit 64
    // bits at all is reported as invalid instead. Suffixes are case-sensitive, signs and fractions
    // are refused, and the unit value 9, which is outside the list, is read as milliseconds.
    const Case cases[] = {
        {"10", U::Minutes, Duration(600, 0), nullptr},
        {"10 ms", U::Hours, Duration(0, 10000000), nullptr},
        {"1500", U::Milliseconds, Duration(1, 500000000), nullptr},
        {"2h", U::Seconds, Duration(7200, 0), nullptr},
        {"3d", U::Seconds, Duration(259200, 0), nullptr},
        {"7", U::Days, Duration(604800, 0), nullptr},
        {"7", U(9), Duration(0, 7000000), nullptr},
        {"90s", U::Minutes, Duration(90, 0), nullptr},
        {"10MS", U::Seconds, {}, "Invalid duration value '10MS' for the directive 'd'"},
        {"10S", U::Seconds, {}, "Invalid duration value '10S' for the directive 'd'"},
        {"-5", U::Seconds, {}, "Invalid duration value '-5' for the directive 'd'"},
        {"+5", U::Seconds, {}, "Invalid duration value '+5' for the directive 'd'"},
        {"1.5s", U::Seconds, {}, "Invalid duration value '1.5s' for the directive 'd'"},
        {"", U::Seconds, {}, "Invalid duration value '' for the directive 'd'"},
        {"99999999999999999999", U::Milliseconds, {}, "Invalid duration value '99999999999999999999' for the directive 'd'"},
        {"9223372036854775807", U::Milliseconds, Duration(9223372036854775, 807000000), nullptr},
        {"9223372036854775807s", U::Milliseconds, {}, "Too large duration value '9223372036854775807s' for the directive 'd'"},
        {"9223372036854776", U::Seconds, {}, "Too large duration value '9223372036854776' for the directive 'd'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ConfigFile cfg("x.ini", {});
        cfg.add_value("d", QString::fromUtf8(c.value));
        if (c.error) {
            try {
                cfg.get_duration("d", c.unit, {});
                ADD_FAILURE() << "no exception";
            } catch (const VException& e) {
                // The whole message is compared, so each error text in the table is complete.
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        } else {
            EXPECT_EQ(cfg.get_duration("d", c.unit, {}), c.expected);
        }
    }
    const ConfigFile empty("x.ini", {});
    // The default comes back unchanged, including its single nanosecond, which no directive text
    // in the table can express.
    EXPECT_EQ(empty.get_duration("d", U::Seconds, Duration(42, 1)), Duration(42, 1));
}

// The duration is rounded to whole milliseconds and written in the largest unit that divides it
// evenly: 120 s is "2m", but 90 s stays "90s". Half a millisecond rounds up to "1ms", while 0.4 ms
// disappears, so 5 s and 400000 ns is "5s".
TEST(ConfigFileValues, FormatDuration)
{
    const std::pair<Duration, const char*> cases[] = {
        {Duration(0, 0), "0s"},           {Duration(86400, 0), "1d"},      {Duration(3600, 0), "1h"},
        {Duration(7200, 0), "2h"},        {Duration(61, 0), "61s"},        {Duration(90, 0), "90s"},
        {Duration(120, 0), "2m"},         {Duration(0, 400000), "0s"},     {Duration(0, 500000), "1ms"},
        {Duration(1, 500000000), "1500ms"}, {Duration(5, 400000), "5s"},   {Duration(172800, 0), "2d"},
    };
    for (const auto& [d, text] : cases)
        EXPECT_EQ(ConfigFile::fmt_duration(d), QString::fromLatin1(text)) << d.sec << "s " << d.nsec << "ns";
}

TEST(ConfigFileValues, BooleansAndIntegers)
{
    // One object serves all cases: add_value appends, and reading a key returns the value added
    // last.
    ConfigFile cfg("x.ini", {});
    const std::pair<const char*, bool> bools[] = {{"1", true},  {"TRUE", true},  {"On", true},   {"yes", true},
                                                  {"0", false}, {"nO", false},   {"off", false}, {"False", false}};
    for (const auto& [text, expected] : bools) {
        cfg.add_value("b", QString::fromLatin1(text));
        // The default is the opposite of the expected value, so falling back to it by mistake
        // cannot pass.
        EXPECT_EQ(cfg.value<bool>("b", !expected), expected) << text;
    }
    // Only the listed words and the single digits 0 and 1 are booleans; neither a shortened word
    // nor a leading zero is accepted.
    for (const char* bad : {"2", "y", "01", "t"}) {
        cfg.add_value("b", QString::fromLatin1(bad));
        try {
            (void)cfg.value<bool>("b", false);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const VException& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("Invalid value '{}' for the directive 'b'", bad));
        }
    }
    EXPECT_TRUE(cfg.value<bool>("absent", true));

    const std::pair<const char*, int> ints[] = {{"42", 42}, {"-7", -7}, {"0", 0}, {"-0", 0}, {"2147483647", 2147483647}};
    for (const auto& [text, expected] : ints) {
        cfg.add_value("i", QString::fromLatin1(text));
        EXPECT_EQ(cfg.value<int>("i", 1), expected) << text;
    }
    // Past an int the value is refused as written, not clamped; and an integer is written one way.
    for (const char* bad : {"abc", "12x", "1.5", "", "2147483648", "99999999999", "-2147483649", "+8", "010", " 64",
                            "64 ", "-", "0x10", "1e3"}) {
        cfg.add_value("i", QString::fromLatin1(bad));
        try {
            (void)cfg.value<int>("i", 0);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const VException& e) {
            // Text that is no number and a number out of range get the same message, which names
            // the full range of an int.
            EXPECT_EQ(std::string(e.what()), fmt::format("Invalid value '{}' for the directive 'i': an integer from "
                                                         "-2147483648 to 2147483647 is expected", bad));
        }
    }
    EXPECT_EQ(cfg.value<int>("absent", 5), 5);
    EXPECT_EQ(cfg.value<QString>("absent", "dflt"), "dflt");
}

// A directive with a range says what was written and the range, whatever made it wrong.
TEST(ConfigFileValues, IntegersWithinARange)
{
    ConfigFile cfg("x.ini", {});
    // The default is returned when the directive is absent, whereas an empty value, tested below,
    // is an error.
    EXPECT_EQ(cfg.int_value("absent", 64, 1, 4096), 64);
    // Both ends of the range are included.
    const std::pair<const char*, int> taken[] = {{"1", 1}, {"4096", 4096}, {"17", 17}};
    for (const auto& [text, expected] : taken) {
        cfg.add_value("n", QString::fromLatin1(text));
        EXPECT_EQ(cfg.int_value("n", 64, 1, 4096), expected) << text;
    }
    // The value 2147483648 does not even fit an int, yet the message still names the caller's
    // range of 1 to 4096. Size suffixes such as the M in "8M" are not understood.
    for (const char* bad : {"", "0", "4097", "2147483648", "-1", "+8", "010", " 64", "8M"}) {
        cfg.add_value("n", QString::fromLatin1(bad));
        try {
            (void)cfg.int_value("n", 64, 1, 4096);
            ADD_FAILURE() << "no exception for '" << bad << "'";
        } catch (const VException& e) {
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("Invalid value '{}' for the directive 'n': an integer from 1 to 4096 is expected", bad));
        }
    }
}
