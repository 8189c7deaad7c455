// The socket directives and -s option, and who a local peer may identify as.

#include "app_config_stub.h"

#include <QDir>
#include <ox_sock_args.h>
#include <ox_sock_peer.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using TransportTest::AppConfig;
using TransportTest::Argv;

TEST(SocketArgs, AccessLettersAreOnlyUAndG)
{
    const struct {
        const char* value;
        bool ok;
    } cases[] = {{"u", true}, {"gu", true}, {"uug", true}, {"ugo", false}, {"", false}, {"a", false}};
    for (const auto& c : cases) {
        AppConfig config({QStringLiteral("socket.access=%1").arg(QLatin1String(c.value))});
        Socket::Args args;
        Argv argv({});
        EXPECT_EQ(args.parse_option(argv.argc(), argv.argv(), &config), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(args.access, QLatin1String(c.value));
        }
    }
}

// What may wait for a reader: whole MiB from 1 to 4096, 64 without the directive.
TEST(SocketArgs, MaxUnsentSize)
{
    const struct {
        const char* value;
        qint64 bytes; // -1: refused
    } cases[] = {{"", 64 << 20}, {"1", 1 << 20}, {"4096", qint64(4096) << 20}, {"0", -1}, {"4097", -1}, {"8M", -1}};
    for (const auto& c : cases) {
        AppConfig config(*c.value ? QStringList{QStringLiteral("socket.max_unsent_size=%1").arg(QLatin1String(c.value))}
                                  : QStringList{});
        Socket::Args args;
        Argv argv({});
        EXPECT_EQ(args.parse_option(argv.argc(), argv.argv(), &config), c.bytes > 0) << c.value;
        if (c.bytes > 0) {
            EXPECT_EQ(args.output.max_bytes, c.bytes) << c.value;
        }
    }
}

TEST(SocketArgs, DefaultsOptionsAndPrintedConfig)
{
    AppConfig config({QStringLiteral("socket.interface=127.0.0.1:7001")});
    Socket::Args args;
    Argv argv({"-e", "ox_sock", "-s", "localhost:80", "--socket-interface=:7002"});
    ASSERT_TRUE(args.parse_option(argv.argc(), argv.argv(), &config));
    // Options follow the directives, and an address is not judged before the TCP server starts.
    EXPECT_EQ(args.interfaces, (QStringList{"127.0.0.1:7001", "localhost:80", ":7002"}));

    std::ostringstream out;
    args.print_config(out);
    // The installation's state folder, the build tree's when the test runs there.
    const std::string var = QDir(qEnvironmentVariable("ORRERY_BUILD_DIR")).canonicalPath().toStdString() + "/var";
    EXPECT_EQ(out.str(), "orreryd.socket.listen='" + var + "/run/orreryd.sock'\n"
                         "orreryd.socket.access='ug'\n"
                         "orreryd.socket.interface='127.0.0.1:7001'\n"
                         "orreryd.socket.interface='localhost:80'\n"
                         "orreryd.socket.interface=':7002'\n"
                         "orreryd.socket.login_timeout=1m\n"
                         "orreryd.socket.max_anonymous_per_address=128\n"
                         "orreryd.socket.max_unsent_size=64\n");

    AppConfig off({QStringLiteral("socket.listen=")});
    Argv missing({"-s"});
    EXPECT_FALSE(args.parse_option(missing.argc(), missing.argv(), &off));
    EXPECT_TRUE(args.listen_path.isEmpty());
}

TEST(SocketPeer, OnlyRootMayNameAnotherAccount)
{
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_TRUE(Socket::may_identify_as(0, QStringLiteral("alice")));
    EXPECT_TRUE(Socket::may_identify_as(nobody->pw_uid, QStringLiteral("nobody")));
    EXPECT_FALSE(Socket::may_identify_as(nobody->pw_uid, QStringLiteral("root")));
    EXPECT_FALSE(Socket::may_identify_as(nobody->pw_uid, QStringLiteral("nobody ")));
    EXPECT_FALSE(Socket::may_identify_as(nobody->pw_uid, QString()));

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(Socket::peer_uid(fds[0]), ::geteuid());
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(Socket::peer_uid(-1).has_value());
}
