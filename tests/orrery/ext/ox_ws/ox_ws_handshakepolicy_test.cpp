// Which opening requests become connections: the Host must name this daemon, the Origin must be the
// page's own or a listed one. The attack is a page whose name its owner points at our address.

#include <ox_ws_handshakepolicy.h>

#include <gtest/gtest.h>

namespace {

using Refused = WS::HandshakePolicy::Verdict::Refused;

QByteArray request(const QList<QByteArray>& headers)
{
    QByteArray r = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    for (const QByteArray& h : headers)
        r += h + "\r\n";
    return r + "\r\n";
}

TEST(WsHandshakePolicy, HostAndOriginMustNameThisDaemon)
{
    const QStringList none;
    const QStringList console = {QStringLiteral("https://console.example.com/")};
    const struct {
        QStringList origins;
        QStringList hosts;
        const char* local;
        bool secure;
        QList<QByteArray> headers;
        Refused refused;
    } cases[] = {
        // Loopback listeners take the loopback names and addresses; programs send no Origin.
        {none, none, "127.0.0.1", false, {"Host: 127.0.0.1:10094"}, Refused::Nothing},
        {none, none, "127.0.0.1", false, {"Host: LocalHost:10094"}, Refused::Nothing},
        {none, none, "::1", false, {"Host: [::1]:10094"}, Refused::Nothing},
        {none, none, "::ffff:127.0.0.1", false, {"Host: 127.0.0.1:10094"}, Refused::Nothing},
        // A name pointed at 127.0.0.1: both headers carry it, and the Host alone refuses it.
        {none, none, "127.0.0.1", false, {"Host: evil.test:10094", "Origin: http://evil.test:10094"}, Refused::Host},
        {none, none, "127.0.0.1", false, {"Host: evil.test:10094"}, Refused::Host},
        {none, none, "127.0.0.1", false, {"Host: 127.0.0.1.evil.test"}, Refused::Host},
        {{QStringLiteral("*")}, none, "127.0.0.1", false, {"Host: evil.test", "Origin: http://evil.test"},
         Refused::Host},
        // Elsewhere the listener's own address, and the listed names.
        {none, none, "192.0.2.10", false, {"Host: 192.0.2.10:10094"}, Refused::Nothing},
        {none, none, "192.0.2.10", false, {"Host: localhost:10094"}, Refused::Host},
        {none, none, "192.0.2.10", false, {"Host: 127.0.0.1:10094"}, Refused::Host},
        {none, {QStringLiteral("console.example.com")}, "192.0.2.10", true, {"Host: Console.Example.com"},
         Refused::Nothing},
        // Malformed, missing or repeated Host headers.
        {none, none, "127.0.0.1", false, {"Host: 127.0.0.1:10094@evil.test"}, Refused::Host},
        {none, none, "127.0.0.1", false, {"Host: 127.0.0.1:99999"}, Refused::Host},
        {none, none, "127.0.0.1", false, {"Host: [::1"}, Refused::Host},
        {none, none, "127.0.0.1", false, {"Host:"}, Refused::Host},
        {none, none, "127.0.0.1", false, {}, Refused::Host},
        {none, none, "127.0.0.1", false, {"Host: 127.0.0.1", "Host: evil.test"}, Refused::Host},
        // The page's own origin: scheme of the listener, host and port of the request.
        {none, none, "127.0.0.1", false, {"Host: 127.0.0.1:10094", "Origin: http://127.0.0.1:10094"}, Refused::Nothing},
        {none, none, "127.0.0.1", false, {"Host: 127.0.0.1:10094", "Origin: http://127.0.0.1:3000"}, Refused::Origin},
        {none, none, "127.0.0.1", false, {"Host: 127.0.0.1:10094", "Origin: https://127.0.0.1:10094"}, Refused::Origin},
        {none, none, "127.0.0.1", false, {"Host: localhost:10094", "Origin: http://127.0.0.1:10094"}, Refused::Origin},
        {none, none, "127.0.0.1", true, {"Host: localhost", "Origin: https://localhost"}, Refused::Nothing},
        {none, none, "127.0.0.1", true, {"Host: localhost:443", "Origin: https://localhost"}, Refused::Nothing},
        {none, none, "127.0.0.1", false, {"Host: 127.0.0.1:10094", "Origin: null"}, Refused::Origin},
        // Listed origins are the rule: the page's own origin no longer counts.
        {console, none, "127.0.0.1", false, {"Host: 127.0.0.1:10094", "Origin: https://console.example.com"},
         Refused::Nothing},
        {console, none, "127.0.0.1", false, {"Host: 127.0.0.1:10094", "Origin: http://127.0.0.1:10094"},
         Refused::Origin},
        {console, none, "127.0.0.1", false, {"Host: 127.0.0.1:10094", "Origin: https://console.example.com:8443"},
         Refused::Origin},
        {console, none, "127.0.0.1", false,
         {"Host: 127.0.0.1:10094", "Origin: https://console.example.com", "Origin: https://evil.test"},
         Refused::Origin},
        {{QStringLiteral("*")}, none, "127.0.0.1", false, {"Host: 127.0.0.1", "Origin: https://evil.test"},
         Refused::Nothing},
    };
    for (const auto& c : cases) {
        const WS::HandshakePolicy policy(c.origins, c.hosts);
        const auto verdict = policy.judge(request(c.headers), QHostAddress(QLatin1String(c.local)), c.secure);
        EXPECT_EQ(verdict.refused, c.refused) << c.local << " " << c.headers.join(" | ").toStdString();
    }
}

// A listed host matches the Host header by name (or address) and, when the entry gives one, by port:
// the Host's, or the scheme's default when it gives none. One trailing dot is dropped on both sides.
TEST(WsHandshakePolicy, ListedHostsMatchByNameAndPort)
{
    const struct {
        const char* entry;
        bool secure;
        const char* host;
        bool allowed;
    } cases[] = {
        {"console.example.com", false, "console.example.com", true},
        {"console.example.com", true, "console.example.com:8443", true},
        {"console.example.com", false, "Console.Example.com.", true},
        {"console.example.com.", false, "console.example.com", true},
        {"console.example.com.", true, "console.example.com.:443", true},
        {"console.example.com", false, "console.example.com..", false},
        {"console.example.com", false, "other.example.com", false},
        {"console.example.com:443", true, "console.example.com", true},
        {"console.example.com:443", true, "console.example.com:443", true},
        {"console.example.com:443", true, "console.example.com:8443", false},
        {"console.example.com:443", false, "console.example.com", false},
        {"console.example.com:80", false, "console.example.com", true},
        {"192.0.2.20:10094", false, "192.0.2.20:10094", true},
        {"192.0.2.20:10094", false, "192.0.2.20:10095", false},
        {"192.0.2.20", false, "192.0.2.20.:10095", true},
        {"[2001:db8::1]:8443", true, "[2001:DB8::1]:8443", true},
        {"[2001:db8::1]:8443", true, "[2001:db8::1]", false},
        {"2001:db8::1", true, "[2001:db8::1]:8443", true},
    };
    for (const auto& c : cases) {
        const WS::HandshakePolicy policy({}, {QLatin1String(c.entry)});
        const QByteArray host = QByteArray("Host: ") + c.host;
        const auto verdict = policy.judge(request({host}), QHostAddress(QStringLiteral("192.0.2.10")), c.secure);
        EXPECT_EQ(verdict.allowed(), c.allowed) << c.entry << " / " << c.host << (c.secure ? " (TLS)" : "");
    }

    // On loopback, the loopback name with a trailing dot; its page's origin carries the dot too.
    const WS::HandshakePolicy none;
    const QHostAddress loopback(QHostAddress::LocalHost);
    EXPECT_TRUE(none.judge(request({"Host: localhost.:10094", "Origin: http://localhost.:10094"}), loopback, false)
                    .allowed());
    EXPECT_EQ(none.judge(request({"Host: evil.test.:10094"}), loopback, false).refused, Refused::Host);
}

TEST(WsHandshakePolicy, ListedEntriesAreNormalised)
{
    const struct {
        const char* origin;
        const char* normalized; // empty: no origin
    } origins[] = {
        {"http://host:8080/", "http://host:8080"},
        {"HTTPS://Host:443", "https://host"},
        {"http://[::1]:80/", "http://[::1]"},
        {"wss://h:443", "wss://h"},
        {"http://h/app", ""},
        {"http://h?x", ""},
        {"http://u@h", ""},
        {"h:80", ""},
        {"null", ""},
    };
    for (const auto& c : origins)
        EXPECT_EQ(WS::HandshakePolicy::normalized_origin(QLatin1String(c.origin)), QLatin1String(c.normalized))
            << c.origin;
    const struct {
        const char* host;
        const char* normalized; // empty: no host
    } hosts[] = {
        {"[::FFFF:127.0.0.1]", "127.0.0.1"},
        {"Api.Example.COM", "api.example.com"},
        {"api.example.com.", "api.example.com"},
        {"api.example.com:443", "api.example.com:443"},
        {"api.example.com.:443", "api.example.com:443"},
        {"[::1]:8080", "[::1]:8080"},
        {"::1", "::1"},
        {"192.0.2.1:80", "192.0.2.1:80"},
        {"api.example.com:0", ""},
        {"api.example.com:65536", ""},
        {"api.example.com:", ""},
        {"*", ""},
        {"*.example.com", ""},
        {"api example", ""},
        {".", ""},
    };
    for (const auto& c : hosts)
        EXPECT_EQ(WS::HandshakePolicy::normalized_host(QLatin1String(c.host)), QLatin1String(c.normalized)) << c.host;
}

} // namespace
