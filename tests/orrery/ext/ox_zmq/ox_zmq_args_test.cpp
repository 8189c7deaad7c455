// The node link's directives, options and printed configuration, and the peer allow-list.

#include "ox_zmq_args.h"

#include "../ox_sock/app_config_stub.h"
#include "log_capture.h"
#include "vconfigfile.h"
#include "vexception.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using VornPHPX::ConfigFile;

ConfigFile configWith(const QList<QPair<QString, QString>>& values)
{
    // Keys are passed without the application prefix; the settings under test come from the list,
    // not from a file at this path.
    ConfigFile config(QStringLiteral("/nonexistent/orreryd.ini"), QStringLiteral("orreryd"));
    for (const auto& [key, value] : values)
        config.add_value(key, value);
    return config;
}

// The text of the VException that readConfig throws, or empty when it accepts.
std::string readError(ZMQ::Args& args, const QList<QPair<QString, QString>>& values)
{
    // The caller owns args, so it can still inspect what was stored before the exception. An
    // exception of another type is not caught here and fails the test.
    try {
        args.readConfig(configWith(values));
    } catch (const VException& e) {
        return e.what();
    }
    return {};
}

TEST(NodeLinkArgs, DefaultsPrinted)
{
    ZMQ::Args args;
    // Set by hand because nothing is parsed here; it becomes the prefix of each printed directive.
    args.applicationName = QStringLiteral("orreryd");
    std::ostringstream out;
    args.printConfig(out);
    EXPECT_EQ(out.str(), "orreryd.daemon_uri='tcp://127.0.0.1:10090'\n"
                         "orreryd.daemon_pub_uri='tcp://127.0.0.1:10092'\n"
                         "orreryd.php_request_timeout=10m\n"
                         "orreryd.php_request_idle_timeout=30s\n"
                         "orreryd.node_data.active_timeout=5m\n"
                         "orreryd.node_data.idle_timeout=10m\n"
                         "orreryd.node_data.remove_timeout=1d\n"
                         "orreryd.daemon_allowed_peers='127.0.0.0/8,::1/128'\n");
}

TEST(NodeLinkArgs, DirectiveChecks)
{
    struct Case {
        QList<QPair<QString, QString>> values;
        // The exact message expected, or empty when the values must be accepted.
        std::string error;
    };
    // The three node_data limits must strictly increase: active, then idle, then remove. An
    // active_timeout of 5 means 5 minutes, or 300 s, so an idle_timeout of 300s is refused as
    // equal and 301s passes. Likewise a remove_timeout of 10 fails against an idle_timeout of 10.
    const Case cases[] = {
        {{{"php_request_timeout", "0"}}, "Invalid value for php_request_timeout"},
        {{{"php_request_timeout", "0ms"}}, "Invalid value for php_request_timeout"},
        {{{"php_request_idle_timeout", "0"}},
         "Invalid value '0' for the directive 'php_request_idle_timeout': a duration from 1s to 1d is expected"},
        {{{"php_request_idle_timeout", "x"}},
         "Invalid value 'x' for the directive 'php_request_idle_timeout': a duration from 1s to 1d is expected"},
        {{{"node_data.active_timeout", "0s"}}, "Invalid value for node_data.active_timeout"},
        {{{"node_data.active_timeout", "5"}, {"node_data.idle_timeout", "300s"}},
         "Invalid value for node_data.idle_timeout"},
        {{{"node_data.active_timeout", "5"}, {"node_data.idle_timeout", "301s"}}, ""},
        {{{"node_data.active_timeout", "5"}, {"node_data.idle_timeout", "10"}}, ""},
        {{{"node_data.active_timeout", "5"}, {"node_data.idle_timeout", "10"}, {"node_data.remove_timeout", "10"}},
         "Invalid value for node_data.remove_timeout"},
        {{{"daemon_allowed_peers", "10.0.0.0/8, 300.1.1.1"}}, "Invalid value for daemon_allowed_peers"},
        {{{"daemon_allowed_peers", ""}}, "Invalid value for daemon_allowed_peers"},
    };
    for (const Case& c : cases) {
        // A fresh object per case, so directives a case leaves out are checked at their defaults
        // and not at values from the case before.
        ZMQ::Args args;
        // The failure label is the first key of the case, so the list of values must not be empty.
        EXPECT_EQ(readError(args, c.values), c.error) << c.values.first().first.toStdString();
    }

    // Bare numbers are minutes; values accepted before a failing one stay.
    ZMQ::Args args;
    EXPECT_EQ(readError(args, {{"daemon_uri", "tcp://0.0.0.0:5000"}, {"php_request_timeout", "2"},
                               {"node_data.active_timeout", "0"}}),
              "Invalid value for node_data.active_timeout");
    // The endpoint and the request time-out were read before the refused directive and are kept:
    // "2" became 2 × 60 = 120 s. The refused active_timeout of 0 is not stored, so its default of
    // 5 minutes, 300 s, remains.
    EXPECT_EQ(args.endpoint, "tcp://0.0.0.0:5000");
    EXPECT_EQ(args.phpRequestTimeout, VTime::Duration(120, 0));
    EXPECT_EQ(args.activeTimeout, VTime::Duration(300, 0));

    // The idle time-out's bare numbers are seconds.
    ZMQ::Args quiet;
    EXPECT_EQ(readError(quiet, {{"php_request_idle_timeout", "5"}}), "");
    EXPECT_EQ(quiet.phpRequestIdleTimeout, VTime::Duration(5, 0));
}

TEST(NodeLinkArgs, CommandLineOverridesDirectives)
{
    ZMQ::Args args;
    // The directives are read first, so the options parsed below have values to replace.
    ASSERT_EQ(readError(args, {{"daemon_uri", "tcp://127.0.0.1:1"}, {"daemon_pub_uri", "tcp://127.0.0.1:2"}}), "");

    // The strings are named variables because argv needs writable char pointers that stay valid
    // during parsing. The options -c and -v are not this parser's own: it must pass over them, and
    // over the path after -c, without a complaint. The endpoints come once as a separate argument
    // and once joined with "=".
    std::string argv0 = "orreryd", c = "-c", path = "/etc/orreryd.ini", z = "-z", ep = "tcp://127.0.0.1:7",
                Z = "--zeromq-pub-endpoint=tcp://127.0.0.1:8", v = "-v";
    char* argv[] = {argv0.data(), c.data(), path.data(), z.data(), ep.data(), Z.data(), v.data()};
    std::ostringstream err;
    EXPECT_TRUE(args.parseCommandLine(7, argv, err));
    EXPECT_EQ(args.endpoint, "tcp://127.0.0.1:7");
    EXPECT_EQ(args.pubEndpoint, "tcp://127.0.0.1:8");
    EXPECT_TRUE(err.str().empty());

    // The option stands last, so no value follows it. The same stream is reused; it was checked to
    // be empty, so the comparison covers the whole output of this call.
    std::string last = "--zeromq-pub-endpoint";
    char* missing[] = {argv0.data(), v.data(), last.data()};
    EXPECT_FALSE(args.parseCommandLine(3, missing, err));
    EXPECT_EQ(err.str(), "Command line option --zeromq-pub-endpoint requires an argument.\n\n");
}

// libzmq would take the host of "tcp://::1:5555" for an interface's name and say "No such device":
// such an endpoint stops the start with what to write, from a directive or an option.
TEST(NodeLinkArgs, AnIpv6EndpointIsWrittenInBrackets)
{
    // Each refused row carries its address through one source only, a directive or an option. The
    // last two rows must be taken: brackets, a "*" host, and an ipc path whose colons are not a
    // host and port.
    const struct {
        QStringList directives;
        std::vector<const char*> options;
        const char* refused; // null: taken
    } cases[] = {
        {{QStringLiteral("daemon_uri=tcp://::1:5555")}, {}, "tcp://::1:5555"},
        {{QStringLiteral("daemon_pub_uri=tcp://fd00::7:5556")}, {}, "tcp://fd00::7:5556"},
        {{}, {"-z", "tcp://::1:5557"}, "tcp://::1:5557"},
        {{QStringLiteral("daemon_uri=tcp://[::1]:5555"), QStringLiteral("daemon_pub_uri=tcp://[::1]:5556")}, {}, nullptr},
        {{QStringLiteral("daemon_uri=tcp://*:5555"), QStringLiteral("daemon_pub_uri=ipc:///tmp/x:y:z")}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives.join(' ').toStdString());
        // Created before parse runs, because the refusal is looked for in the log, and anew for
        // each row so that an earlier row's message cannot satisfy a later one.
        OxZmqTest::LogCapture log;
        TransportTest::AppConfig config(c.directives);
        QStringList options;
        for (const char* o : c.options)
            options << QLatin1String(o);
        TransportTest::Argv argv(options);
        ZMQ::Args args;
        EXPECT_EQ(args.parse(argv.argc(), argv.argv(), &config), c.refused == nullptr);
        if (c.refused) {
            const QString address = QString::fromLatin1(c.refused).mid(6);
            const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
            EXPECT_TRUE(log.contains(QStringLiteral("Invalid 0MQ endpoint '%1': an IPv6 address is written in brackets, "
                                                    "as 'tcp://[%2]:%3'")
                                         .arg(QLatin1String(c.refused), address.left(colon), address.mid(colon + 1))));
        }
    }
}

TEST(PeerFilter, AllowsConfiguredNetworksOnly)
{
    const ZMQ::PeerFilter loopback = ZMQ::PeerFilter::loopback();
    // One string may hold several entries separated by a space, and an entry without a prefix
    // length stands for that single address.
    const auto custom = ZMQ::PeerFilter::parse({QStringLiteral("10.1.0.0/16 192.168.5.7"), QStringLiteral("fd00::/8")});
    ASSERT_TRUE(custom);

    struct Case {
        const char* address;
        bool loopback;
        bool custom;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false},  {"127.200.1.1", true, false},      {"::1", true, false},
        {"::ffff:127.0.0.1", true, false}, {"10.1.2.3", false, true},   {"10.2.0.1", false, false},
        {"192.168.5.7", false, true}, {"192.168.5.8", false, false},    {"fd12::1", false, true},
        {"not-an-address", false, false}, {"::ffff:10.1.9.9", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loopback.allows(QString::fromLatin1(c.address)), c.loopback) << c.address;
        EXPECT_EQ(custom->allows(QString::fromLatin1(c.address)), c.custom) << c.address;
    }
}

// An IPv4 peer matches an entry written in either of its forms: the refusal line names it as
// libzmq does, ::ffff:a.b.c.d on a socket that takes IPv6, and that form must then let it in.
TEST(PeerFilter, MappedAndPlainIpv4FormsAreOnePeer)
{
    const struct {
        const char* entry;
        const char* peer;
        bool allowed;
    } cases[] = {
        {"::ffff:127.0.0.1/128", "::ffff:127.0.0.1", true},
        {"::ffff:127.0.0.1/128", "127.0.0.1", true},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::ffff:127.0.0.1/128", "127.0.0.2", false},
        {"::ffff:10.0.0.0/104", "10.9.8.7", true},
        {"::ffff:10.0.0.0/104", "::ffff:11.0.0.1", false},
        {"::ffff:0:0/96", "192.0.2.1", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"::/0", "::ffff:192.0.2.1", true},
        {"::/0", "192.0.2.1", true},
        {"0.0.0.0/0", "::1", false},
        {"::1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        const auto filter = ZMQ::PeerFilter::parse({QLatin1String(c.entry)});
        // Stops the test when the entry does not parse, since the filter is dereferenced next.
        ASSERT_TRUE(filter) << c.entry;
        EXPECT_EQ(filter->allows(QLatin1String(c.peer)), c.allowed) << c.entry << " " << c.peer;
    }
}

} // namespace
