// Listen addresses, the WebSocket directives and -w option, and the TLS configuration built from
// certificates and keys that the openssl tool makes at test time.

#include "../ox_sock/app_config_stub.h"

#include <QDir>
#include <ox_listen_address.h>
#include <ox_ws_args.h>
#include <ox_ws_server.h>
#include <vexception.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QProcess>
#include <QSslKey>

#include <sstream>

using TransportTest::AppConfig;
using TransportTest::Argv;

namespace {

// An IPv6 host is written in brackets: "::1:8080" names two places.
TEST(WsListenAddress, PortFollowsTheLastColonOrTheBrackets)
{
    // Rows with valid false leave address and port unchecked, so their last two values are
    // fillers. The port rows mark the edges: 0 and 65535 are taken, 65536 is not. "+80" and " 80"
    // must be refused although common number parsers accept a sign or a leading blank.
    const struct {
        const char* text;
        bool valid;
        const char* address; // null: every interface
        quint16 port;
    } cases[] = {
        {"8080", true, nullptr, 8080},
        {"*:8080", true, nullptr, 8080},
        {":8080", true, nullptr, 8080},
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"[::1]:8080", true, "::1", 8080},
        {"[2001:db8::7]:443", true, "2001:db8::7", 443},
        {"::1:8080", false, nullptr, 0},
        {"::1", false, nullptr, 0},
        {"[::1]", false, nullptr, 0},
        {"[::1]8080", false, nullptr, 0},
        {"[127.0.0.1]:8080", false, nullptr, 0},
        {"::ffff:127.0.0.1:8080", false, nullptr, 0},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"localhost:8080", false, nullptr, 0},
        {"127.0.0.1:", false, nullptr, 0},
        {"127.0.0.1:70000", false, nullptr, 0},
        {"127.0.0.1:65536", false, nullptr, 0},
        {"127.0.0.1:+80", false, nullptr, 0},
        {"127.0.0.1: 80", false, nullptr, 0},
        {"", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        QHostAddress address;
        quint16 port = 1;
        EXPECT_EQ(VornPHPX::parse_listen_address(QLatin1String(c.text), address, port), c.valid) << c.text;
        if (!c.valid)
            continue;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(address, c.address ? QHostAddress(QLatin1String(c.address)) : QHostAddress(QHostAddress::Any))
            << c.text;
    }
    // Written back, and in the URLs that the start-up lines print, as they can be used again.
    EXPECT_EQ(VornPHPX::listen_address_text(QHostAddress(QStringLiteral("::1")), 9002), "[::1]:9002");
    EXPECT_EQ(VornPHPX::listen_address_text(QHostAddress(QStringLiteral("127.0.0.1")), 9002), "127.0.0.1:9002");
    WS::Interface v6;
    v6.address = QHostAddress(QStringLiteral("::1"));
    v6.port = 9002;
    EXPECT_EQ(WS::listen_url(v6), "ws://[::1]:9002");
    // The scheme follows from whether tls holds a value, not from what is in it: empty settings,
    // with no certificate named, already turn ws into wss.
    v6.tls = WS::TlsSettings{};
    EXPECT_EQ(WS::listen_url(v6), "wss://[::1]:9002");
}

TEST(WsArgs, DirectiveErrorsStopTheStart)
{
    // The prefix of the directives for the interface named api; .listen hangs on it as well as the
    // TLS ones.
    const QString tls = QStringLiteral("websocket.interface.api");
    const QStringList base = {QStringLiteral("websocket.interface=api"), tls + ".listen=127.0.0.1:9000",
                              tls + ".tls=on"};
    // Each row's directives are added to base. Past the first two rows they name a certificate and
    // a key, so that those checks pass and the error comes from the directive under test. Nothing
    // here creates c.pem or k.pem: the expected messages show that their absence is not what gets
    // reported. The last row gives .listen a second time, and the error must be about that second
    // value.
    const struct {
        QStringList extra;
        const char* message;
    } cases[] = {
        {{tls + ".tls.certificate_file=", tls + ".tls.private_key_file="},
         "Empty websocket interface 'api' TLS certificate file name"},
        {{tls + ".tls.certificate_file=c.pem"}, "Empty websocket interface 'api' TLS private key file name"},
        {{tls + ".tls.certificate_file=c.pem", tls + ".tls.private_key_file=k.pem", tls + ".tls.minimum_protocol=tls1.3"},
         "Invalid lowest TLS protocol version 'tls1.3'"},
        {{tls + ".tls.certificate_file=c.pem", tls + ".tls.private_key_file=k.pem",
          "websocket.allowed_origins=https://console.example.com, console.example.com/app"},
         "Invalid websocket allowed origin 'console.example.com/app'"},
        {{tls + ".tls.certificate_file=c.pem", tls + ".tls.private_key_file=k.pem",
          "websocket.allowed_origins=https://console.example.com/app/"},
         "Invalid websocket allowed origin 'https://console.example.com/app/'"},
        {{tls + ".tls.certificate_file=c.pem", tls + ".tls.private_key_file=k.pem", "websocket.allowed_hosts=*"},
         "Invalid websocket allowed host '*': an entry is a host name, an IPv4 address or an IPv6 address in "
         "brackets, each with an optional :port; wildcards are not taken"},
        {{tls + ".tls.certificate_file=c.pem", tls + ".tls.private_key_file=k.pem",
          "websocket.allowed_hosts=console.example.com:443 *.example.com"},
         "Invalid websocket allowed host '*.example.com': an entry is a host name, an IPv4 address or an IPv6 "
         "address in brackets, each with an optional :port; wildcards are not taken"},
        {{tls + ".tls.certificate_file=c.pem", tls + ".tls.private_key_file=k.pem", "websocket.login_timeout=90s"},
         "Invalid value '90s' for the directive 'websocket.login_timeout'"},
        {{tls + ".tls.certificate_file=c.pem", tls + ".tls.private_key_file=k.pem", "websocket.max_unsent_size=0"},
         "Invalid value '0' for the directive 'websocket.max_unsent_size': an integer from 1 to 4096 is expected"},
        {{tls + ".tls.certificate_file=c.pem", tls + ".tls.private_key_file=k.pem", "websocket.max_unsent_size="},
         "Invalid value '' for the directive 'websocket.max_unsent_size': an integer from 1 to 4096 is expected"},
        {{tls + ".tls.certificate_file=c.pem", tls + ".tls.private_key_file=k.pem", "websocket.max_unsent_size=64M"},
         "Invalid value '64M' for the directive 'websocket.max_unsent_size': an integer from 1 to 4096 is expected"},
        {{tls + ".tls.certificate_file=c.pem", tls + ".tls.private_key_file=k.pem", tls + ".listen=::1:9000"},
         "Invalid websocket listen address '::1:9000': an IPv6 address is written in brackets, as '[::1]:9000'"},
    };
    for (const auto& c : cases) {
        // A new Args for each row, so that nothing read from one faulty configuration reaches the
        // next.
        WS::Args args;
        // The inner catch compares the text and throws again, because EXPECT_THROW must still see
        // the exception. With the catch alone, a configuration that was accepted would pass
        // without any comparison.
        EXPECT_THROW(
            {
                try {
                    args.read_config(AppConfig(base + c.extra).configFile());
                } catch (const VException& e) {
                    EXPECT_STREQ(e.what(), c.message);
                    throw;
                }
            },
            VException)
            << c.message;
    }
    WS::Args args;
    // Here the exception's type is checked, not its text.
    EXPECT_THROW(args.read_config(AppConfig({QStringLiteral("websocket.interface=localhost:80")}).configFile()),
                 VException);
    AppConfig badBool({QStringLiteral("websocket.interface=x"), QStringLiteral("websocket.interface.x.listen=80"),
                       QStringLiteral("websocket.interface.x.tls=maybe")});
    Argv none({});
    // The command line is empty, so it is the directive tls=maybe that must make the call fail.
    // parse_option reads the configuration too, and reports a bad directive by returning false
    // where read_config throws.
    EXPECT_FALSE(args.parse_option(none.argc(), none.argv(), &badBool));
}

// Each entry of allowed_hosts as it is kept, or the start's error line. A bare IPv6 address whose
// last group could be a port names two places: the entry must say which one it means.
TEST(WsArgs, AllowedHostsTakeOnlyEntriesThatNameOnePlace)
{
    // The text shared by entries that are plainly malformed. An address that could also be read as
    // address and port gets its own message, which shows both ways to write it.
    const char* const generic = "an entry is a host name, an IPv4 address or an IPv6 address in brackets, each "
                                "with an optional :port; wildcards are not taken";
    // An unbracketed entry is ambiguous when it is an address as a whole and also one without its
    // last group. "::1:8080" is both, so it is refused. "2001:DB8::8080" is not: without the last
    // group "2001:DB8:" remains, which is no address. "2001:db8:0:0:0:0:1:443" has its full eight
    // groups, and seven without "::" are no address either. "::1:65536" fails both readings, as
    // 65536 is too long for a group and too large for a port, so it gets the generic text.
    const struct {
        const char* entry;
        const char* kept;  // null: refused
        const char* error; // the text after "Invalid websocket allowed host '<entry>': "
    } cases[] = {
        {"console.example.com", "console.example.com", nullptr},
        {"console.example.com:8443", "console.example.com:8443", nullptr},
        {"127.0.0.1:8080", "127.0.0.1:8080", nullptr},
        {"[::1]:8080", "[::1]:8080", nullptr},
        {"[::1]", "::1", nullptr},
        {"::1", "::1", nullptr},
        {"[2001:db8::1:443]", "2001:db8::1:443", nullptr},
        {"2001:DB8::8080", "2001:db8::8080", nullptr},
        {"2001:db8:0:0:0:0:1:443", "2001:db8::1:443", nullptr},
        {"::1:8080", nullptr,
         "an IPv6 address with a port is written in brackets, as '[::1]:8080' ('[::1:8080]' for the address alone)"},
        {"2001:db8::1:443", nullptr,
         "an IPv6 address with a port is written in brackets, as '[2001:db8::1]:443' ('[2001:db8::1:443]' for the "
         "address alone)"},
        {"::1:65536", nullptr, generic},
        {"[::1]:0", nullptr, generic},
        {"[::1", nullptr, generic},
        {"[127.0.0.1]:80", nullptr, generic},
        {"console.example.com:65536", nullptr, generic},
        {"*.example.com", nullptr, generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        WS::Args args;
        const AppConfig config({QStringLiteral("websocket.allowed_hosts=") + QLatin1String(c.entry)});
        if (c.kept) {
            // A fatal failure leaves the whole test, so the rows after a wrongly refused entry do
            // not run.
            ASSERT_NO_THROW(args.read_config(config.configFile()));
            // Entries are kept in one normal form: lower case, the longest run of zero groups
            // shortened, and brackets only where a port follows. "[::1]" becomes "::1", while
            // "[::1]:8080" stays as it is.
            EXPECT_EQ(args.allowed_hosts, QStringList{QLatin1String(c.kept)});
            continue;
        }
        try {
            args.read_config(config.configFile());
            // Reached only when nothing was thrown; it shows what the entry was taken for.
            ADD_FAILURE() << "taken as " << args.allowed_hosts.join(' ').toStdString();
        } catch (const VException& e) {
            // A row whose kept is null must give an error text, since it is formatted here as a
            // string.
            EXPECT_EQ(std::string(e.what()), fmt::format("Invalid websocket allowed host '{}': {}", c.entry, c.error));
        }
    }
}

TEST(WsArgs, InterfacesOptionsAndPrintedConfig)
{
    // One configuration for the whole test: an interface given by its address, one given by name
    // with its own directives, and lists with duplicates that differ in spelling. login_timeout is
    // left out so that its default is printed.
    AppConfig config({
        QStringLiteral("websocket.server_name=Probe"),
        // A bare address: its .tls directive is never read.
        QStringLiteral("websocket.interface=127.0.0.1:9001"),
        QStringLiteral("websocket.interface.127.0.0.1:9001.tls=garbage"),
        QStringLiteral("websocket.interface=secure"),
        QStringLiteral("websocket.interface.secure.listen=:9443"),
        QStringLiteral("websocket.interface.secure.tls=yes"),
        QStringLiteral("websocket.interface.secure.tls.certificate_file=/c.pem"),
        QStringLiteral("websocket.interface.secure.tls.private_key_file=k.pem"),
        QStringLiteral("websocket.interface.secure.tls.private_key_passphrase="),
        QStringLiteral("websocket.interface.secure.tls.minimum_protocol=TLSv1.3"),
        // Origins as a browser's address bar shows them, written twice; hosts in brackets or cases.
        QStringLiteral("websocket.allowed_origins=HTTPS://Console.Example.com:443/ http://127.0.0.1:8080/"),
        QStringLiteral("websocket.allowed_origins=https://console.example.com"),
        QStringLiteral("websocket.allowed_hosts=Console.Example.com, [::1] console.example.com. api.example.com.:443"),
        QStringLiteral("websocket.max_anonymous_per_address=32"),
        QStringLiteral("websocket.max_unsent_size=16"),
    });
    WS::Args args;
    // Both spellings of the option, each with an address form of its own. The parser has to get
    // past "-s 1" to reach them.
    Argv argv({"-s", "1", "-w", "[::1]:9002", "--websocket-interface=9003"});
    ASSERT_TRUE(args.parse_option(argv.argc(), argv.argv(), &config));
    // Two interfaces from the configuration, then two from the command line, in that order. The
    // check is fatal because the lines below index up to 3.
    ASSERT_EQ(args.interfaces.size(), 4);
    EXPECT_FALSE(args.interfaces[0].tls.has_value());
    ASSERT_TRUE(args.interfaces[1].tls.has_value());
    // The passphrase directive is present but empty, which must count as no passphrase rather than
    // as an empty one.
    EXPECT_FALSE(args.interfaces[1].tls->passphrase.has_value());
    EXPECT_EQ(args.interfaces[1].tls->minimum_protocol, QSsl::TlsV1_3OrLater);
    // An interface given by its address has that address as its name, which is why the printed
    // directives below contain "[::1]:9002" where "secure" has its name.
    EXPECT_EQ(args.interfaces[2].name, QLatin1String("[::1]:9002"));
    EXPECT_EQ(args.interfaces[3].port, 9003);

    std::ostringstream out;
    args.print_config(out);
    const std::string text = out.str();
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with these lines. The first interface prints tls=no although its directive says
    // garbage.
    EXPECT_EQ(text.rfind("orreryd.websocket.server_name='Probe'\n"
                         "orreryd.websocket.interface='127.0.0.1:9001'\n"
                         "orreryd.websocket.interface.127.0.0.1:9001.listen=127.0.0.1:9001\n"
                         "orreryd.websocket.interface.127.0.0.1:9001.tls=no\n"
                         "orreryd.websocket.interface='secure'\n",
                         0),
              0u)
        << text;
    // The two lines must be adjacent: a passphrase line between them would break the match. The
    // search for "<hidden>" below likewise checks that the unset passphrase leaves no trace.
    EXPECT_NE(text.find("orreryd.websocket.interface.secure.tls.private_key_file='k.pem'\n"
                        "orreryd.websocket.interface.secure.tls.minimum_protocol=TLSv1.3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("orreryd.websocket.interface.[::1]:9002.listen=[::1]:9002\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("<hidden>"), std::string::npos);
    const std::string tail = "orreryd.websocket.allowed_origins='https://console.example.com'\n"
                             "orreryd.websocket.allowed_origins='http://127.0.0.1:8080'\n"
                             "orreryd.websocket.allowed_hosts='console.example.com'\n"
                             "orreryd.websocket.allowed_hosts='::1'\n"
                             "orreryd.websocket.allowed_hosts='api.example.com:443'\n"
                             "orreryd.websocket.login_timeout=1m\n"
                             "orreryd.websocket.max_anonymous_per_address=32\n"
                             "orreryd.websocket.max_unsent_size=16\n";
    // Fatal, because the subtraction below is unsigned: a text shorter than the tail would wrap to
    // a huge position and make substr throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

    // A bad address on the command line makes the call return false, just as a bad directive does.
    for (const char* bad : {"localhost:80", "::1:9002"}) {
        Argv argv_bad({"-w", bad});
        EXPECT_FALSE(args.parse_option(argv_bad.argc(), argv_bad.argv(), &config)) << bad;
    }
    // The option is the last argument, so its value is missing.
    Argv missing({"-w"});
    EXPECT_FALSE(args.parse_option(missing.argc(), missing.argv(), &config));
}

// A fixture that works with real files. makeCertificate writes a key, a request and a certificate
// under one base name into a temporary directory, settings points at the same names, and failure
// turns the exception from loading them into text. The directory belongs to the fixture object, so
// each test has its own and the keys go when it ends.
class WsTls : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running without a directory to write to.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Returns void because the fatal assertions need it. Such a failure leaves this function but
    // not its caller, so later steps still run and may fail in turn; the first message is the one
    // to read.
    static void openssl(const QStringList& args)
    {
        QProcess p;
        p.start(QStringLiteral("openssl"), args);
        // Also false when the tool could not be started, so a machine without openssl fails here.
        ASSERT_TRUE(p.waitForFinished(60000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    // A self-signed certificate "<name>.crt" for the key "<name>.key", valid for the given days
    // (negative: expired).
    void makeCertificate(const QString& name, const QStringList& keyArgs, int days = 30,
                         const QString& passphrase = {})
    {
        QStringList genkey = QStringList{QStringLiteral("genpkey")} + keyArgs +
                             QStringList{QStringLiteral("-out"), path(name + ".key")};
        // Encrypts the key file. From here on, each command that reads the key needs the
        // passphrase on its command line, or the tool would ask for it.
        if (!passphrase.isEmpty())
            genkey += {QStringLiteral("-aes256"), QStringLiteral("-pass"), QStringLiteral("pass:") + passphrase};
        openssl(genkey);
        QStringList req = {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), path(name + ".key"),
                           QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-out"),
                           path(name + ".csr")};
        if (!passphrase.isEmpty())
            req += {QStringLiteral("-passin"), QStringLiteral("pass:") + passphrase};
        openssl(req);
        // Signs the request with the key that made it, which makes the certificate self-signed.
        // With days at -1 the end date lies a day before the signing, so the certificate has
        // expired from the start.
        QStringList x509 = {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), path(name + ".csr"),
                            QStringLiteral("-signkey"), path(name + ".key"), QStringLiteral("-days"),
                            QString::number(days), QStringLiteral("-out"), path(name + ".crt")};
        if (!passphrase.isEmpty())
            x509 += {QStringLiteral("-passin"), QStringLiteral("pass:") + passphrase};
        openssl(x509);
        QFile::setPermissions(path(name + ".key"), QFile::ReadOwner | QFile::WriteOwner);
    }

    WS::TlsSettings settings(const QString& name) const
    {
        WS::TlsSettings tls;
        tls.certificate_file = path(name + ".crt");
        tls.private_key_file = path(name + ".key");
        return tls;
    }

    // The error text of loading these settings, or an empty string when they load. A comparison
    // with an expected message therefore also fails when nothing was thrown.
    static std::string failure(const WS::TlsSettings& tls)
    {
        try {
            WS::tls_configuration(tls);
        } catch (const VException& e) {
            return e.what();
        }
        return {};
    }

    QTemporaryDir m_dir;
};

TEST_F(WsTls, RsaEcAndEncryptedKeysLoad)
{
    makeCertificate(QStringLiteral("rsa"), {QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                                            QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:2048")});
    makeCertificate(QStringLiteral("ec"), {QStringLiteral("-algorithm"), QStringLiteral("EC"), QStringLiteral("-pkeyopt"),
                                           QStringLiteral("ec_paramgen_curve:P-256")});
    makeCertificate(QStringLiteral("enc"),
                    {QStringLiteral("-algorithm"), QStringLiteral("RSA"), QStringLiteral("-pkeyopt"),
                     QStringLiteral("rsa_keygen_bits:2048")},
                    30, QStringLiteral("open sesame"));

    // The settings name no protocol, so this checks the default of TLS 1.2 or later. VerifyNone
    // means that clients are not asked for a certificate.
    const QSslConfiguration rsa = WS::tls_configuration(settings(QStringLiteral("rsa")));
    EXPECT_EQ(rsa.privateKey().algorithm(), QSsl::Rsa);
    EXPECT_EQ(rsa.protocol(), QSsl::TlsV1_2OrLater);
    EXPECT_EQ(rsa.peerVerifyMode(), QSslSocket::VerifyNone);

    EXPECT_EQ(WS::tls_configuration(settings(QStringLiteral("ec"))).privateKey().algorithm(), QSsl::Ec);

    // The chain file's certificates follow the leaf.
    WS::TlsSettings chained = settings(QStringLiteral("rsa"));
    // The EC certificate did not sign the RSA one; it merely serves as a second certificate. The
    // count of 2, one leaf and one from the chain file, shows that the file is appended, not that
    // the chain verifies.
    chained.chain_file = path(QStringLiteral("ec.crt"));
    EXPECT_EQ(WS::tls_configuration(chained).localCertificateChain().size(), 2);

    WS::TlsSettings enc = settings(QStringLiteral("enc"));
    enc.passphrase = QByteArray("open sesame");
    enc.minimum_protocol = QSsl::TlsV1_3OrLater;
    const QSslConfiguration encrypted = WS::tls_configuration(enc);
    EXPECT_FALSE(encrypted.privateKey().isNull());
    EXPECT_EQ(encrypted.protocol(), QSsl::TlsV1_3OrLater);

    // The same settings loaded a moment ago, so the passphrase alone causes this failure.
    enc.passphrase = QByteArray("wrong");
    EXPECT_EQ(failure(enc), "could not load private key from '" + path("enc.key").toStdString() +
                                "' (unsupported algorithm, corrupt file, or wrong passphrase)");
}

TEST_F(WsTls, FileAndValidityFailures)
{
    makeCertificate(QStringLiteral("old"), {QStringLiteral("-algorithm"), QStringLiteral("EC"),
                                            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256")},
                    -1);
    // Only the beginning is compared, because the dates in the brackets change with each run; the
    // search for " to " then checks that a range is given.
    const std::string expired = failure(settings(QStringLiteral("old")));
    EXPECT_EQ(expired.rfind("certificate in '" + path("old.crt").toStdString() + "' is not within its validity period (",
                            0),
              0u)
        << expired;
    EXPECT_NE(expired.find(" to "), std::string::npos);

    // Each case starts from the expired pair and changes one path. The error must name the absent
    // file and not the expiry, so the existence of the files is checked before the validity
    // period.
    WS::TlsSettings missing = settings(QStringLiteral("old"));
    // A relative name, which the message must repeat as it was written and not as the resolved
    // path.
    missing.certificate_file = QStringLiteral("no-such-orrery-test.crt");
    EXPECT_EQ(failure(missing), "certificate file 'no-such-orrery-test.crt' does not exist");
    missing = settings(QStringLiteral("old"));
    missing.private_key_file = path(QStringLiteral("none.key"));
    EXPECT_EQ(failure(missing), "private key file '" + path("none.key").toStdString() + "' does not exist");
    missing = settings(QStringLiteral("old"));
    missing.chain_file = path(QStringLiteral("none.crt"));
    EXPECT_EQ(failure(missing), "chain file '" + path("none.crt").toStdString() + "' does not exist");

    // A key where the certificate should be.
    WS::TlsSettings swapped = settings(QStringLiteral("old"));
    // This file exists and is PEM, so it passes the existence check and fails for holding no
    // certificate.
    swapped.certificate_file = path(QStringLiteral("old.key"));
    EXPECT_EQ(failure(swapped), "no PEM certificate found in '" + path("old.key").toStdString() + "'");

    // A relative name is looked up in the etc directory of the build tree, an absolute one is left
    // alone. The expected path needs ORRERY_BUILD_DIR in the environment, and canonicalPath
    // resolves symbolic links in it.
    EXPECT_EQ(WS::resolve_config_path(QStringLiteral("tls/a.pem")), QDir(qEnvironmentVariable("ORRERY_BUILD_DIR")).canonicalPath() + QStringLiteral("/etc/tls/a.pem"));
    EXPECT_EQ(WS::resolve_config_path(QStringLiteral("/a.pem")), QLatin1String("/a.pem"));
}

} // namespace
