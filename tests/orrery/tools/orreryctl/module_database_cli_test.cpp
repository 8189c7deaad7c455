// "orreryctl database": its help, and how it hands words to its commands (options, unknown and
// differently cased names, the "--" rules, one command after another).

#include "database_cli_support.h"

#include <QMap>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
    // Two "--" end the module's words: what follows is not a command of it but a module, here none,
    // which refuses the line before the test runs.
    r = ctl({"database", "test", "--", "--", "backup"}, "y\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(r.err.toStdString(), "Invalid MODULE 'backup'\n");
}

// A daemon that is busy or hung still writes its databases: a socket that accepts the connection
// counts as a running daemon even when nothing answers the handshake.
TEST_P(ModuleCli, CommandsThatWriteRefuseBesideADaemonThatAcceptsAndStaysSilent)
{
    make_databases();
    CtlRun r = ctl({"database", "export", "-f", path("seed.txt")});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    QMap<QString, QByteArray> before;
    for (const QFileInfo& db : QDir(path("db")).entryInfoList(QDir::Files))
        before.insert(db.fileName(), read_file(db.filePath()));

    // The kernel queues the connections; nobody accepts or answers them.
    const QByteArray socket_path = QFile::encodeName(m_daemon->socketPath());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(size_t(socket_path.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.constData(), size_t(socket_path.size()));
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);

    const std::string silent =
        "The Orrery daemon accepted the connection but did not answer (Timed out waiting for the Orrery daemon); "
        "it counts as running.\n";
    const struct {
        QStringList args;
        const char* refusal;
    } cases[] = {
        {{"database", "import", "-y", "-f", path("seed.txt")}, "The Orrery daemon must be stopped before importing the database!\n"},
        {{"database", "drop", "-y"}, "Orrery daemon is running. Stop the daemon before dropping the tables.\n"},
        {{"database", "migrate", "-y", m_daemon->configPath()},
         "Orrery daemon is running. Stop the daemon before migrating the database.\n"},
        {{"database", "export", "-f", path("out.txt")}, "The Orrery daemon must be stopped before exporting the database!\n"},
    };
    for (const auto& c : cases) {
        r = ctl(c.args);
        EXPECT_EQ(r.status, 1) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.out, QByteArray()) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err.toStdString(), silent + c.refusal);
    }
    ::close(listener);
    ::unlink(socket_path.constData());

    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_EQ(read_file(path("db") + QLatin1Char('/') + it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(QDir(path("db")).entryList(QDir::Files).size(), before.size());
    EXPECT_FALSE(QFile::exists(path("out.txt")));
}

INSTANTIATE_TEST_SUITE_P(Engines, ModuleCli, ::testing::Values(VDb::Type::Sqlite), engine_param_name);
