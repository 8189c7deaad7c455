// The code-tracing directives: defaults, the trace folder's trailing slashes, the refusals of bad
// numbers (the first one ends the parse) and the printed configuration.

#include <QDir>
#include <ox_ct_args.h>

#include "log_capture.h"

#include <vconfigfile.h>
#include <vexception.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Puts directives into a configuration as text, in the order listed, so a test states just the
// values it is about and whatever it leaves out must come from the defaults of CT::Args. Keys and
// values are read as Latin-1.
VornPHPX::ConfigFile config(std::initializer_list<std::pair<const char*, const char*>> values)
{
    VornPHPX::ConfigFile c{QString(), QString()};
    for (const auto& [key, value] : values)
        c.add_value(QString::fromLatin1(key), QString::fromLatin1(value));
    return c;
}

TEST(CtArgs, DefaultsAndPrintedConfiguration)
{
    CT::Args args;
    // The name is set before dump() because it becomes the prefix of each printed directive.
    args.application_name = QStringLiteral("orreryd");
    args.parse(config({}));
    std::ostringstream out;
    args.dump(out);
    // The installation's state folder, the build tree's when the test runs there.
    const QString traces = QDir(qEnvironmentVariable("ORRERY_BUILD_DIR")).canonicalPath() + QStringLiteral("/var/codetracing");
    // The whole text is compared, so adding, renaming or reordering a printed directive means
    // changing this list too. Sizes are printed in the directive's own unit, not in bytes.
    EXPECT_EQ(out.str(), "orreryd.codetracing.database_prefix='codetracing'\n"
                         "orreryd.codetracing.path='" + traces.toStdString() + "'\n"
                         "orreryd.codetracing.cleanup_frequency=10\n"
                         "orreryd.codetracing.history_time=30\n"
                         "orreryd.codetracing.history_traces=100\n"
                         "orreryd.codetracing.history_size=500\n"
                         "orreryd.codetracing.max_open_dumps=1000\n"
                         "orreryd.codetracing.max_open_dumps_per_node=200\n"
                         "orreryd.codetracing.max_open_dumps_per_address=100\n"
                         "orreryd.codetracing.max_dump_size=1024\n"
                         "orreryd.codetracing.max_pending_size=256\n"
                         "orreryd.codetracing.dump_idle_timeout=60\n"
                         "orreryd.codetracing.dump_life_timeout=300\n");
    // The intake works in bytes while the directives are in MiB: 1024 becomes 1073741824 and 256
    // becomes 268435456.
    const VornPHPX::CodeTraceIntakeLimits limits = args.intakeLimits();
    EXPECT_EQ(limits.max_dump_size, int64_t(1024) << 20);
    EXPECT_EQ(limits.max_pending_size, int64_t(256) << 20);
    // The request id alone names both files of a trace, which differ in their extension. The
    // folder carries no trailing slash, so the join supplies the only one.
    EXPECT_EQ(args.dumpPath(42), traces + QStringLiteral("/42.dump"));
    EXPECT_EQ(args.jsonPath(42), traces + QStringLiteral("/42.json"));
}

// The share of open dumps was once named after the connection: that name still sets it, the new one
// wins.
TEST(CtArgs, TheOldNameOfTheAddressShareStillSetsIt)
{
    CT::Args args;
    args.parse(config({{"codetracing.max_open_dumps_per_connection", "7"}}));
    EXPECT_EQ(args.intakeLimits().max_open_dumps_per_address, 7);
    // The same object is parsed again, so the 9 has to replace the 7 left by the first parse as
    // well as beat the 7 given beside it.
    args.parse(config({{"codetracing.max_open_dumps_per_connection", "7"}, {"codetracing.max_open_dumps_per_address", "9"}}));
    EXPECT_EQ(args.intakeLimits().max_open_dumps_per_address, 9);
}

TEST(CtArgs, TrailingSlashesOfThePathGo)
{
    // Spelling out std::pair once fixes the element type, and the bare braces after it convert to
    // that. A path of slashes alone ends up empty, not as the root, and a relative path stays
    // relative.
    for (const auto& [value, expected] : {std::pair{"/data/ct///", "/data/ct"}, {"///", ""}, {"rel/ct", "rel/ct"}}) {
        CT::Args args;
        args.parse(config({{"codetracing.path", value}}));
        EXPECT_EQ(args.path.toStdString(), expected) << value;
    }
}

TEST(CtArgs, BadNumbersEndTheParse)
{
    // The list does not own its pairs. They live as long as the array of cases because that is
    // brace-initialised in place; a Case built and returned by a function would be left pointing
    // at dead storage.
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> values;
        const char* message;
    };
    // Text that is no number gets the same message as a number out of range. 2048 is the first
    // size above its bound of 2047. A bad value under the old name of the address share is
    // reported under that old name, so users find the line they wrote.
    const Case cases[] = {
        {{{"codetracing.cleanup_frequency", "-2"}},
         "Invalid value '-2' for the directive 'codetracing.cleanup_frequency'"
         ": an integer from 0 to 2147483647 is expected"},
        {{{"codetracing.history_time", "-1"}},
         "Invalid value '-1' for the directive 'codetracing.history_time'"
         ": an integer from 0 to 2147483647 is expected"},
        {{{"codetracing.history_traces", "-7"}},
         "Invalid value '-7' for the directive 'codetracing.history_traces'"
         ": an integer from 0 to 2147483647 is expected"},
        {{{"codetracing.history_size", "-1"}},
         "Invalid value '-1' for the directive 'codetracing.history_size'"
         ": an integer from 0 to 2147483647 is expected"},
        {{{"codetracing.history_size", "abc"}},
         "Invalid value 'abc' for the directive 'codetracing.history_size'"
         ": an integer from 0 to 2147483647 is expected"},
        // Bounds of the intake: none may be 0, and a dump stays below the 2 GiB of its size column.
        {{{"codetracing.max_open_dumps", "0"}},
         "Invalid value '0' for the directive 'codetracing.max_open_dumps': an integer from 1 to 100000 is expected"},
        {{{"codetracing.max_dump_size", "2048"}},
         "Invalid value '2048' for the directive 'codetracing.max_dump_size': an integer from 1 to 2047 is expected"},
        {{{"codetracing.dump_idle_timeout", "-5"}},
         "Invalid value '-5' for the directive 'codetracing.dump_idle_timeout'"
         ": an integer from 1 to 86400 is expected"},
        {{{"codetracing.dump_life_timeout", "0"}},
         "Invalid value '0' for the directive 'codetracing.dump_life_timeout': an integer from 1 to 86400 is expected"},
        {{{"codetracing.max_open_dumps_per_address", "0"}},
         "Invalid value '0' for the directive 'codetracing.max_open_dumps_per_address'"
         ": an integer from 1 to 100000 is expected"},
        {{{"codetracing.max_open_dumps_per_connection", "0"}},
         "Invalid value '0' for the directive 'codetracing.max_open_dumps_per_connection'"
         ": an integer from 1 to 100000 is expected"},
    };
    for (const Case& c : cases) {
        CT::Args args;
        try {
            args.parse(config(c.values));
            // Reached when the parse accepts the bad value. It records the failure without leaving
            // the test, so the remaining cases still run.
            ADD_FAILURE() << c.message;
        } catch (const VException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The directives after the failing one keep their defaults; 0 is a valid value.
    CT::Args args;
    // A parse that throws is not rolled back: cleanup_frequency has already gone from 10 to 0 when
    // history_time fails, and the 7 for history_size is not taken.
    EXPECT_THROW(args.parse(config({{"codetracing.cleanup_frequency", "0"},
                                    {"codetracing.history_time", "-1"},
                                    {"codetracing.history_size", "7"}})),
                 VException);
    EXPECT_EQ(args.cleanup_frequency, 0);
    EXPECT_EQ(args.history_size, 500);
}

TEST(CtArgs, ObsoleteDatabasePathWarnsAndIsKept)
{
    // The capture has to exist before the parse, which logs the first of the two warnings.
    OrreryTest::LogCapture log(VLogger::Warning);
    CT::Args args;
    args.application_name = QStringLiteral("orreryd");
    args.parse(config({{"codetracing.database_path", "/var/old/ct.db"}}));
    EXPECT_EQ(args.database_path, "/var/old/ct.db");
    EXPECT_TRUE(log.contains("The 'orreryd.codetracing.database_path' directive is obsolete and should be removed"));
    std::ostringstream out;
    args.dump(out);
    // The obsolete value is held for the later comparison but is left out of the printed
    // configuration.
    EXPECT_EQ(out.str().find("database_path"), std::string::npos);
    EXPECT_FALSE(args.checkObsoleteDbPath(QStringLiteral("/var/db/codetracing.db")));
    EXPECT_TRUE(log.contains("'orreryd.codetracing.database_path' directive is obsolete and no more in use."));
    // The two names are compared as paths, not as text: with the .. resolved, this one is the same
    // file as the argument, so the check passes.
    args.database_path = QStringLiteral("/var/db/../db/codetracing.db");
    EXPECT_TRUE(args.checkObsoleteDbPath(QStringLiteral("/var/db/codetracing.db")));
}

// The largest value of the directive's range must be stored unreduced and without a warning. In
// milliseconds it is 128849018820000, far beyond an int, so code that turns the period into a
// timer interval has to calculate in 64 bits.
TEST(CtArgs, LongCleanupPeriodsAreKept)
{
    OrreryTest::LogCapture log(VLogger::Warning);
    CT::Args args;
    args.application_name = QStringLiteral("orreryd");
    args.parse(config({{"codetracing.cleanup_frequency", "2147483647"}}));
    EXPECT_EQ(args.cleanup_frequency, 2147483647);
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
