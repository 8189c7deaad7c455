// "orreryctl database": its help, and how it hands words to its commands (options, unknown and
// differently cased names, the "--" rules, one command after another).

#include "database_cli_support.h"

using namespace DbCliTest;

namespace {

class ModuleCli : public DatabaseCli
{
};

} // namespace

TEST_P(ModuleCli, HelpListsTheCommandsInOrder)
{
    QFile golden(QStringLiteral(ORRERY_TEST_GOLDEN_DIR "/database_module_help.txt"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    const QByteArray help = golden.readAll().replace("{0}", "orreryctl");
    for (const QStringList& args : {QStringList{"database"}, QStringList{"database", "-h"}, QStringList{"database", "--help"}}) {
        const CtlRun r = ctl(args);
        EXPECT_EQ(r.status, 0) << args.join(' ').toStdString();
        EXPECT_EQ(r.out.toStdString(), help.toStdString()) << args.join(' ').toStdString();
        EXPECT_EQ(r.err, QByteArray());
    }
}

TEST_P(ModuleCli, DispatchErrorsOnStandardOutput)
{
    const struct {
        QStringList args;
        const char* out;
    } cases[] = {
        {{"database", "-x"}, "\nInvalid option '-x' for module 'database'\n"},
        {{"database", "-x", "export"}, "\nInvalid option '-x' for module 'database'\n"},
        {{"database", "backup"}, "\nInvalid command or flag 'backup' for module 'database'\n"},
        {{"database", "Export"}, "\nInvalid command or flag 'Export' for module 'database'\n"},
        {{"database", "--", "export"}, "\nMissing command for module 'database'\n"},
    };
    for (const auto& c : cases) {
        const CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out.toStdString(), c.out) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, QByteArray()) << c.args.join(' ').toStdString();
    }
}

TEST_P(ModuleCli, CommandsFollowOneAnother)
{
    make_databases();
    // "--" between two commands, and a command name right after a command that succeeded.
    CtlRun r = ctl({"database", "export", "-f", path("out.txt"), "--", "drop", "-n", "-y"});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(read_file(path("out.txt")).endsWith("<<<END:FILE\n"));
    EXPECT_TRUE(r.out.startsWith("Dropping Orrery tables...\n")) << r.out.toStdString();
    r = ctl({"database", "test", "drop", "-n", "-y"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("Database connection test OK.\nDropping Orrery tables...\n")) << r.out.toStdString();
    // Two "--" end the module's words: what follows is not a command of it.
    r = ctl({"database", "test", "--", "--", "backup"}, "y\n");
    EXPECT_TRUE(r.out.contains("Database connection test OK.\n")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("for module 'database'")) << r.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, ModuleCli, ::testing::Values(VDb::Type::Sqlite), engine_param_name);
