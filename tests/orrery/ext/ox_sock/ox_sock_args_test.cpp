// The socket directives and -s option, and who a local peer may identify as.

#include "app_config_stub.h"

#include <QDir>
#include <ox_sock_args.h>
#include <ox_sock_peer.h>
#include <vexception.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using TransportTest::AppConfig;
using TransportTest::Argv;

// The value passes through the ini file into parse_option with an argv of the program name alone,
// so the result is the directive's. Letters may repeat and stand in any order, but one other
// letter refuses the whole value, as "ugo" shows.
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
            // The accepted text is kept as written, neither sorted nor stripped of repeats: "uug"
            // stays "uug".
            EXPECT_EQ(args.access, QLatin1String(c.value));
        }
    }
}

// What may wait for a reader: whole MiB from 1 to 4096, 64 without the directive; anything else,
// an empty value included, stops the start with the value as written and the range.
TEST(SocketArgs, MaxUnsentSize)
{
    // A default-built Args already holds the limit, before any configuration is read, and holds it
    // in bytes: 64 << 20 is 67108864.
    EXPECT_EQ(Socket::Args().output.max_bytes, 64 << 20);
    const struct {
        const char* line; // written after "socket.max_unsent_size="
        // The directive counts MiB and max_bytes counts bytes, so "4096" becomes 4294967296, which
        // no longer fits 32 bits; hence the 64-bit type.
        qint64 bytes;     // -1: refused
        // The value as the error text quotes it. For "' 64'" the ini quotes are gone but the space
        // they protected remains, and that space is what gets it refused.
        const char* shown;
    } cases[] = {
        {"1", 1 << 20, ""},
        {"4096", qint64(4096) << 20, ""},
        {"", -1, ""},
        {"0", -1, "0"},
        {"4097", -1, "4097"},
        {"8M", -1, "8M"},
        {"+8", -1, "+8"},
        {"010", -1, "010"},
        {"' 64'", -1, " 64"},
        {"2147483648", -1, "2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        AppConfig config({QStringLiteral("socket.max_unsent_size=%1").arg(QLatin1String(c.line))});
        Socket::Args args;
        if (c.bytes > 0) {
            args.read_config(config.configFile());
            EXPECT_EQ(args.output.max_bytes, c.bytes);
            continue;
        }
        // read_config is called directly because it throws with the text to compare, whereas
        // parse_option answers a refusal with false.
        try {
            args.read_config(config.configFile());
            ADD_FAILURE() << "taken as " << args.output.max_bytes;
        } catch (const VException& e) {
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("Invalid value '{}' for the directive 'socket.max_unsent_size': an integer from 1 "
                                  "to 4096 is expected",
                                  c.shown));
        }
    }
}

// A TCP interface is judged with the directives, so that -C refuses what the start would; an IPv6
// address is written in brackets, and the text says so.
TEST(SocketArgs, InterfacesAreJudgedWithTheDirectives)
{
    const struct {
        const char* text;
        const char* error; // null: taken
    } cases[] = {
        {"127.0.0.1:7001", nullptr},
        {"[::1]:7001", nullptr},
        {":7001", nullptr},
        {"::1:7001", "Invalid TCP/IP socket server interface '::1:7001': an IPv6 address is written in brackets, as "
                     "'[::1]:7001'"},
        {"::1", "Invalid TCP/IP socket server interface '::1': an IPv6 address is written in brackets and followed "
                "by the port, as '[::1]:7000'"},
        {"localhost:80", "Invalid TCP/IP socket server interface 'localhost:80': expected [host:]port, the host a "
                         "numeric address (IPv6 in brackets, as '[::1]:7000'), empty or '*', and the port from 0 to "
                         "65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AppConfig config({QStringLiteral("socket.interface=%1").arg(QLatin1String(c.text))});
        Socket::Args args;
        try {
            args.read_config(config.configFile());
            // Reached only when nothing was thrown, so a case that expects an error fails here
            // instead of passing silently.
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(args.interfaces, QStringList{QLatin1String(c.text)});
        } catch (const VException& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // The same judgement for -s.
        AppConfig none({});
        // With no directives in the configuration, only the option can cause a refusal. The Args
        // object was already used by read_config above, so just the return value is compared, not
        // its list of interfaces.
        Argv argv({"-s", c.text});
        EXPECT_EQ(args.parse_option(argv.argc(), argv.argv(), &none), c.error == nullptr);
    }
}

TEST(SocketArgs, DefaultsOptionsAndPrintedConfig)
{
    AppConfig config({QStringLiteral("socket.interface=127.0.0.1:7001")});
    Socket::Args args;
    // Both spellings of the interface option add to the list, with the value as the next argument
    // or after "=". The -e pair is accepted too and leaves no trace in the printout below.
    Argv argv({"-e", "ox_sock", "-s", "[::1]:80", "--socket-interface=:7002"});
    ASSERT_TRUE(args.parse_option(argv.argc(), argv.argv(), &config));
    // Options follow the directives.
    EXPECT_EQ(args.interfaces, (QStringList{"127.0.0.1:7001", "[::1]:80", ":7002"}));

    std::ostringstream out;
    args.print_config(out);
    // The installation's state folder, the build tree's when the test runs there.
    const std::string var = QDir(qEnvironmentVariable("ORRERY_BUILD_DIR")).canonicalPath().toStdString() + "/var";
    // Directives that were never set are printed with their defaults, and the interface line
    // repeats once per entry in list order. The unsent size is printed in MiB again, 64 and not
    // the byte count.
    EXPECT_EQ(out.str(), "orreryd.socket.listen='" + var + "/run/orreryd.sock'\n"
                         "orreryd.socket.access='ug'\n"
                         "orreryd.socket.interface='127.0.0.1:7001'\n"
                         "orreryd.socket.interface='[::1]:80'\n"
                         "orreryd.socket.interface=':7002'\n"
                         "orreryd.socket.login_timeout=1m\n"
                         "orreryd.socket.max_anonymous_per_address=128\n"
                         "orreryd.socket.max_unsent_size=64\n");

    AppConfig off({QStringLiteral("socket.listen=")});
    Argv missing({"-s"});
    // The -s without a value fails the parse, yet the empty socket.listen has already replaced the
    // default path printed above: directives are applied before the options are judged.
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
    // Names must match exactly; a trailing space already makes it another name.
    EXPECT_FALSE(Socket::may_identify_as(nobody->pw_uid, QStringLiteral("nobody ")));
    EXPECT_FALSE(Socket::may_identify_as(nobody->pw_uid, QString()));

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // This process made both ends of the pair, so the peer's uid is its own effective one.
    EXPECT_EQ(Socket::peer_uid(fds[0]), ::geteuid());
    ::close(fds[0]);
    ::close(fds[1]);
    // A failed lookup gives an empty optional rather than a number, since a fallback of 0 would
    // count as root in may_identify_as.
    EXPECT_FALSE(Socket::peer_uid(-1).has_value());
}
