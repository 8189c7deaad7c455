// "orreryctl database import" as users run it: the real binary over the databases that
// "orreryd --init-only" made, on SQLite and the test servers; a file or standard input (in pieces,
// through a decompressor), the question and its defaults, the dry run, retained ids, the flags and
// the refusals.

#include "database_cli_support.h"

#include <QFile>
#include <QMap>
#include <QRegularExpression>

using namespace DbCliTest;

namespace {

// Rows of three of the databases, in the export's layout.
const char* const k_seed = ">>>HEADER\nVERSION:1.0\n<<<END:HEADER\n"
                           ">>>DATABASE:user\nSCHEMA:2.1\n"
                           ">>>TABLE:services\n|4|'svc'|'a service'|\n<<<END:TABLE\n"
                           ">>>TABLE:groups\n|3|false|false|'ops'||\n<<<END:TABLE\n"
                           ">>>TABLE:users\n|5|false|false|'ann'|'h5'||false||0|\n"
                           "|9|false|true|'bob'|'h9'|'away'|false||2|\n<<<END:TABLE\n"
                           ">>>TABLE:user_groups\n|5|3|\n|9|3|\n<<<END:TABLE\n"
                           ">>>TABLE:permissions\n|3|4|7|\n<<<END:TABLE\n<<<END:DATABASE\n"
                           ">>>DATABASE:conf\nSCHEMA:2.1\n"
                           ">>>TABLE:properties\n|'id'|'77'|\n<<<END:TABLE\n"
                           ">>>TABLE:namespaces\n|2|'app'|\n<<<END:TABLE\n"
                           ">>>TABLE:values\n|1|2|'k'|'dmFsdWU='|'{}'|\n<<<END:TABLE\n<<<END:DATABASE\n"
                           ">>>DATABASE:codetracing\nSCHEMA:2.1\n"
                           ">>>TABLE:targets\n|3|'h'|'http://x/'|\n<<<END:TABLE\n"
                           ">>>TABLE:nodes\n|4|'node-a'|\n<<<END:TABLE\n"
                           ">>>TABLE:traces\n|1|5|1|8|2|7|1|1|'GET'|3|4|0|'f'|1||0|\n<<<END:TABLE\n<<<END:DATABASE\n"
                           "<<<END:FILE\n";

// "database.table" with its row count, for every table section of an export.
QMap<QByteArray, int> row_counts(const QByteArray& file)
{
    QMap<QByteArray, int> counts;
    QByteArray database;
    QByteArray table;
    for (const QByteArray& line : file.split('\n')) {
        if (line.startsWith(">>>DATABASE:"))
            database = line.mid(12);
        else if (line.startsWith(">>>TABLE:"))
            counts[table = database + '.' + line.mid(9)] += 0;
        else if (line.startsWith('|'))
            ++counts[table];
    }
    return counts;
}

class ImportCli : public DatabaseCli
{
protected:
    void SetUp() override
    {
        DatabaseCli::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        make_databases();
        write_file(path("seed.txt"), k_seed, k_0644);
    }

    CtlRun import(const QStringList& more, const QByteArray& input = QByteArray(), const QString& shell = QString())
    {
        return ctl(QStringList{QStringLiteral("database"), QStringLiteral("import")} + more, input, shell);
    }

    QByteArray exported()
    {
        const CtlRun r = ctl({QStringLiteral("database"), QStringLiteral("export")});
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        return without_instants(r.out);
    }

};

} // namespace

TEST_P(ImportCli, FromAFileStandardInputInPiecesAndADecompressor)
{
    CtlRun r = import({QStringLiteral("-y"), QStringLiteral("-f"), path("seed.txt")});
    ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(r.err, QByteArray());
    const QByteArray prefix = GetParam() == VDb::Type::Sqlite ? QByteArray("<undef>") : "'" + m_prefix.toUtf8() + "'";
    EXPECT_TRUE(r.out.startsWith("Importing Orrery database to '"));
    EXPECT_TRUE(r.out.contains("' with global prefix " + prefix + "\nfrom the file '" + path("seed.txt").toUtf8() +
                               "'.\nAll the existing data in the database will be lost!\n\n* importing database 'user'...\n"
                               "*\timporting table 'user.services'...\n"))
        << r.out.toStdString();
    const QByteArray seeded = exported();
    const QMap<QByteArray, int> counts = row_counts(seeded);
    EXPECT_EQ(counts.value("user.users"), 2);
    EXPECT_EQ(counts.value("user.user_groups"), 2);
    EXPECT_EQ(counts.value("conf.values"), 1);
    EXPECT_EQ(counts.value("codetracing.traces"), 1);
    EXPECT_TRUE(seeded.contains("|'bob'|'h9'|'away'|false||2|")) << seeded.toStdString();

    // The export of those rows, back in: from a writer that pauses inside a line, and through gzip.
    const QByteArray& file = seeded;
    write_file(path("export.txt"), file, k_0644);
    const qsizetype cut = file.indexOf("|'bob'") + 3;
    write_file(path("head.txt"), file.left(cut), k_0644);
    write_file(path("tail.txt"), file.mid(cut), k_0644);
    r = import({}, QByteArray(),
               QStringLiteral("{ cat '%1'; sleep 0.3; cat '%2'; } | \"$@\"").arg(path("head.txt"), path("tail.txt")));
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("from the standard input.\nAll the existing data in the database will be lost!\n\n"
                               "Importing database from the standard input (Ctrl+C to cancel)...\n"))
        << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("Are you sure"));
    EXPECT_EQ(row_counts(exported()), counts);

    r = import({}, QByteArray(), QStringLiteral("gzip -c '%1' | gzip -d | \"$@\"").arg(path("export.txt")));
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(row_counts(exported()), counts);
}

TEST_P(ImportCli, RetainedIdsAndAFailingRowThatChangesNothing)
{
    CtlRun r = import({QStringLiteral("-r"), QStringLiteral("-y"), QStringLiteral("-f"), path("seed.txt")});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    const QByteArray retained = exported();
    EXPECT_TRUE(retained.contains("\n|5|false|false|'ann'|") && retained.contains("\n|9|false|true|'bob'|"))
        << retained.toStdString();
    EXPECT_TRUE(retained.contains("\n|3|false|false|'ops'||\n")) << retained.toStdString();

    // A row of a wrong field count in the last section: status 1 and every database as it was.
    QByteArray broken = retained;
    broken.insert(broken.indexOf("<<<END:TABLE", broken.indexOf(">>>TABLE:traces")), "|1|2|\n");
    write_file(path("broken.txt"), broken, k_0644);
    r = import({QStringLiteral("-y"), QStringLiteral("-f"), path("broken.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.contains("Invalid number of fields 2 in the 'traces' table record; expected 16"))
        << r.err.toStdString();
    EXPECT_EQ(exported(), retained);
}

INSTANTIATE_TEST_SUITE_P(Engines, ImportCli, ::testing::Values(VDb::Type::Sqlite, VDb::Type::Psql, VDb::Type::Mysql),
                         engine_param_name);

// What does not depend on the engine, on SQLite.
class ImportCliSqlite : public ImportCli
{
};

TEST_P(ImportCliSqlite, TheQuestionItsDefaultsAndTheDryRun)
{
    const QByteArray before = exported();
    const struct {
        QStringList flags;
        QByteArray answer;
        int status;
        const char* question;
        bool cancelled;
    } cases[] = {
        // A dry run takes an empty answer as yes, an import as no.
        {{"-n"}, "\n", 0, "Are you sure you want to continue? [Y/n]: ", false},
        {{}, "\n", 1, "Are you sure you want to continue? [y/N]: ", true},
        {{}, "n\n", 1, "Are you sure you want to continue? [y/N]: ", true},
        {{"-n"}, "no\n", 1, "Are you sure you want to continue? [Y/n]: ", true},
        {{}, "", 1, "Are you sure you want to continue? [y/N]: ", true},
    };
    for (const auto& c : cases) {
        const CtlRun r = import(c.flags + QStringList{QStringLiteral("-f"), path("seed.txt")}, c.answer);
        const std::string what = c.flags.join(' ').toStdString() + " answer " + c.answer.toStdString();
        EXPECT_EQ(r.status, c.status) << what << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(c.question)) << what << r.out.toStdString();
        EXPECT_EQ(r.out.contains("This is a dry run. No data will be imported.\n\n"), c.flags.contains("-n")) << what;
        EXPECT_EQ(r.out.endsWith("\nImport cancelled!\n"), c.cancelled) << what << r.out.toStdString();
        EXPECT_EQ(r.out.contains("* importing database"), !c.cancelled) << what;
        EXPECT_EQ(exported(), before) << what;
    }
}

// The restore line that the operator's guide gives, run as a script runs it: no terminal, nothing
// on the standard input. Without -y the question cannot be answered there, and the tool says so.
TEST_P(ImportCliSqlite, TheGuidesRestoreLineWorksFromAScript)
{
    QFile guide(QStringLiteral(ORRERY_TEST_SOURCE_DIR "/docs/guide/backup.md"));
    ASSERT_TRUE(guide.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(guide.readAll()).simplified();
    const qsizetype at = text.indexOf(QLatin1String("later `orreryctl database import "));
    ASSERT_GE(at, 0);
    const qsizetype from = text.indexOf(QLatin1Char('`'), at) + 1;
    const QStringList line = text.mid(from, text.indexOf(QLatin1Char('`'), from) - from).split(QLatin1Char(' '));
    ASSERT_EQ(line.mid(0, 3), (QStringList{"orreryctl", "database", "import"}));
    ASSERT_TRUE(line.contains(QStringLiteral("backup.txt"))) << line.join(' ').toStdString();
    QStringList args = line.mid(3);
    args.replaceInStrings(QRegularExpression(QStringLiteral("^backup\\.txt$")), path("seed.txt"));

    CtlRun r = import(args);
    ASSERT_EQ(r.status, 0) << line.join(' ').toStdString() << "\n" << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(row_counts(exported()).value("user.users"), 2);

    args.removeAll(QStringLiteral("-y"));
    r = import(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.endsWith("\nImport cancelled!\n")) << r.out.toStdString();
    EXPECT_EQ(r.err, "No answer from a terminal: add -y to import without the question\n");
}

TEST_P(ImportCliSqlite, FlagsInAnyOrderRepeatedAndWithEquals)
{
    const QByteArray before = exported();
    const QStringList forms[] = {
        {"-n", "-r", "-y", "-f", path("seed.txt")},
        {"--file=" + path("seed.txt"), "--yes", "--retain-id-values", "--dry-run"},
        {"-f=" + path("missing.txt"), "-y", "-n", "-y", "--file", path("seed.txt"), "-r"},
    };
    QByteArray first;
    for (const QStringList& flags : forms) {
        const CtlRun r = import(flags);
        EXPECT_EQ(r.status, 0) << flags.join(' ').toStdString() << r.err.toStdString();
        EXPECT_FALSE(r.out.contains("Are you sure")) << flags.join(' ').toStdString();
        if (first.isEmpty())
            first = r.out;
        EXPECT_EQ(r.out, first) << flags.join(' ').toStdString();
    }
    EXPECT_TRUE(first.contains("This is a dry run. No data will be imported.\n\n")) << first.toStdString();
    EXPECT_EQ(exported(), before);

    const struct {
        QStringList args;
        const char* out;
        const char* err;
    } refusals[] = {
        {{"-x"}, "\nInvalid flag '-x' for the command 'import'\n", ""},
        {{"-y", "--dry"}, "\nInvalid flag '--dry' for the command 'import'\n", ""},
        {{"-f"}, "", "\nOption '--file' requires a value\n"},
        {{"-f", "--"}, "", "\nOption '--file' requires a value\n"},
    };
    for (const auto& c : refusals) {
        const CtlRun r = import(c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out.toStdString(), c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err.toStdString(), c.err) << c.args.join(' ').toStdString();
    }
    EXPECT_EQ(exported(), before);
}

TEST_P(ImportCliSqlite, RefusalsBeforeAnythingIsOpened)
{
    // A missing file is refused before the configuration is read.
    CtlRun r = ctl({QStringLiteral("-c"), path("missing.ini"), QStringLiteral("database"), QStringLiteral("import"),
                    QStringLiteral("-f"), path("none.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(r.err.toStdString(), "The file '" + path("none.txt").toStdString() + "' does not exist!\n");

    r = ctl({QStringLiteral("-c"), path("missing.ini"), QStringLiteral("database"), QStringLiteral("import"),
             QStringLiteral("-y"), QStringLiteral("-f"), path("seed.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("Failed to load configuration file '%1': ").arg(path("missing.ini")).toUtf8()))
        << r.err.toStdString();

    const QByteArray before = exported();
    start_daemon();
    r = import({QStringLiteral("-y"), QStringLiteral("-f"), path("seed.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(r.err.toStdString(), "The Orrery daemon must be stopped before importing the database!\n");
    // Stopped; the configuration stays.
    m_daemon = std::make_unique<Daemon>(m_dir.path());
    EXPECT_EQ(exported(), before);
}

TEST_P(ImportCliSqlite, HelpText)
{
    const CtlRun r = ctl({QStringLiteral("database"), QStringLiteral("import"), QStringLiteral("--help")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.startsWith("\nImport the Orrery database from the standard input or from the specified file.\n\n"
                                 "USAGE:\n\n    orreryctl database import [-y,--yes] [-f,--file PATH][-n,--dry-run] "
                                 "[-r,--retain-id-values]\n"))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("\n    '%1'.\n").arg(m_daemon->configPath()).toUtf8()));
    EXPECT_TRUE(r.out.endsWith("> gzip -d < orrery_db_export.txt.gz | orreryctl database import\n"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ImportCliSqlite, ::testing::Values(VDb::Type::Sqlite), engine_param_name);
