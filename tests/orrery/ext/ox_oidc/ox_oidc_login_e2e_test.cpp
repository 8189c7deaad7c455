// OpenID Connect logins through the real orreryd (configuration store, sessions, OpenID Connect,
// socket and WebSocket transports) against the HTTPS test identity provider: the oauth2 steps, the
// login with the ID token, permissions from roles, refusals, key rotation and what reaches the log.

#include "oidc_test_idp.h"

#include <json_line_client.h>
#include <transport_daemon.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using OidcTest::Idp;
using OidcTest::shared_key;
using OidcTest::TestKey;
using TransportTest::Daemon;
using TransportTest::JsonLineClient;

namespace {

const QString Redirect = QStringLiteral("https://orrery.example.com/callback");
// Logins that wait for the provider's keys at most (OIDC::Provider::MAX_WAITING).
constexpr int MAX_WAITING_FOR_KEYS = 64;

QByteArray public_pem(const TestKey& key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key.key());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(size));
    BIO_free(bio);
    return pem;
}

QString error_message(const QJsonObject& reply)
{
    return reply.value("error").toObject().value("message").toString();
}

int error_code(const QJsonObject& reply)
{
    return reply.value("error").toObject().value("code").toInt();
}

// A TCP connection with blocking writes: a message of megabytes goes out in a few system calls,
// where an event-driven client takes hundreds of turns (each a wake-up on a busy machine).
class RawConnection
{
public:
    explicit RawConnection(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    RawConnection(RawConnection&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    RawConnection& operator=(RawConnection&&) = delete;
    ~RawConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Sends the text and answers the message that comes back, up to its empty line; empty when the
    // connection failed or nothing whole came within the time.
    QJsonObject call(const QByteArray& text, int timeout_ms)
    {
        for (qsizetype sent = 0; m_fd >= 0 && sent < text.size();) {
            const ssize_t n = ::send(m_fd, text.constData() + sent, size_t(text.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return {};
            sent += n;
        }
        QByteArray reply;
        QElapsedTimer clock;
        clock.start();
        while (m_fd >= 0 && !reply.endsWith("\n\n") && clock.elapsed() < timeout_ms) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, int(std::max<qint64>(1, timeout_ms - clock.elapsed()))) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return {};
            reply.append(buffer, n);
        }
        return reply.endsWith("\n\n") ? QJsonDocument::fromJson(reply).object() : QJsonObject();
    }

private:
    int m_fd = -1;
};

class OidcLogin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(idp.ok());
        idp.serve_discovery();
        idp.serve_keys({&shared_key("k1")});
        tcp_port = TransportTest::freePort();
        ws_port = TransportTest::freePort();
        const QString roles = dir.filePath("roles.map");
        QFile f(roles);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("# provider groups\n^readers$  orrery.conf.read\nops team\n    orrery.conf\n");
        f.close();
        daemon.writeConfig({"ox_conf", "ox_sess", "ox_oidc", "ox_sock", "ox_ws"},
                           {QStringLiteral("socket.interface=127.0.0.1:%1").arg(tcp_port),
                            // The bound tests keep some 200 refused logins open from this one address.
                            "socket.max_anonymous_per_address=512",
                            QStringLiteral("websocket.interface=127.0.0.1:%1").arg(ws_port),
                            QStringLiteral("oidc.ca_file=%1").arg(idp.ca_file()),
                            "oidc.provider=corp", "oidc.corp.client_id=orrery-app",
                            QStringLiteral("oidc.corp.config_uri=%1").arg(idp.discovery_url()),
                            QStringLiteral("oidc.corp.redirect_uri=%1").arg(Redirect),
                            QStringLiteral("oidc.corp.roles_map=%1").arg(roles),
                            "oidc.provider=vault", "oidc.vault.client_id=vault-app",
                            "oidc.vault.client_secret=vault-s3cret-value", "oidc.vault.name=Vault",
                            QStringLiteral("oidc.vault.config_uri=%1").arg(idp.discovery_url())});
        daemon.start({"-v"});
        ASSERT_TRUE(daemon.waitReady()) << daemon.output().toStdString();
        ASSERT_TRUE(daemon.waitOutput("Loaded Vault JWKS keys")) << daemon.output().toStdString();
        ASSERT_TRUE(daemon.waitOutput("Loaded corp JWKS keys"));
        // The local admin still logs in with the password, and stores the value the others read.
        JsonLineClient admin = client();
        ASSERT_TRUE(admin.login("admin", TransportTest::ADMIN_PASSWORD).contains("result"));
        ASSERT_TRUE(admin.call("conf.set", QJsonObject{{"ns", "a"}, {"key", "b"}, {"value", 1}}).contains("result"));
    }

    JsonLineClient client()
    {
        JsonLineClient c;
        EXPECT_TRUE(c.connect_tcp(tcp_port));
        return c;
    }

    QJsonObject claims(const QString& user, const QJsonArray& roles = {}) const
    {
        QJsonObject c = idp.claims("orrery-app", user);
        c["roles"] = roles;
        return c;
    }

    // Logs the client in with the token; the reply of session.create.
    static QJsonObject login(JsonLineClient& c, const QByteArray& id_token, const QString& provider = "corp")
    {
        return c.call("session.create", QJsonObject{{"oauth2", QJsonObject{{"provider", provider}, {"id_token", QString::fromLatin1(id_token)}}}});
    }

    // Sends the login without waiting for its answer.
    static void send_login(JsonLineClient& c, const QByteArray& id_token)
    {
        const QJsonObject params{{"oauth2", QJsonObject{{"provider", "corp"}, {"id_token", QString::fromLatin1(id_token)}}}};
        c.write(QJsonDocument(QJsonObject{{"id", 1}, {"method", "session.create"}, {"params", params}})
                    .toJson(QJsonDocument::Compact) +
                "\n\n");
    }

    // Serves a token response whose ID token carries the nonce of the authorization URL.
    QJsonObject token_response(const QUrlQuery& url, const QJsonObject& more_claims = {})
    {
        QJsonObject c = claims("alice", {"orrery.conf.read"});
        c["nonce"] = url.queryItemValue("nonce");
        for (auto it = more_claims.begin(); it != more_claims.end(); ++it)
            c[it.key()] = it.value();
        const QJsonObject response{{"access_token", "at+secret/value=="},
                                   {"id_token", QString::fromLatin1(OidcTest::mint(shared_key("k1"), c))},
                                   {"refresh_token", "rt-secret-1"},
                                   {"token_type", "Bearer"}};
        idp.serve("/token", 200, QJsonDocument(response).toJson(QJsonDocument::Compact));
        return response;
    }

    Idp idp;
    QTemporaryDir dir;
    Daemon daemon{dir.path()};
    quint16 tcp_port = 0;
    quint16 ws_port = 0;
};

} // namespace

TEST_F(OidcLogin, AuthorizeGrantLoginAndPermissions)
{
    JsonLineClient c = client();
    EXPECT_EQ(c.call("oauth2.version").value("result").toObject(), (QJsonObject{{"major", 1}, {"minor", 1}}));
    EXPECT_EQ(c.call("oauth2.providers", QJsonObject{{"full", true}}).value("result").toArray(),
              (QJsonArray{QJsonObject{{"name", "corp"}, {"pretty_name", "corp"}},
                          QJsonObject{{"name", "vault"}, {"pretty_name", "Vault"}}}));

    const QJsonObject authorized = c.call("oauth2.authorize", QJsonObject{{"provider", "corp"}}).value("result").toObject();
    const QUrl url(authorized.value("url").toString(), QUrl::StrictMode);
    EXPECT_EQ(url.toString(QUrl::RemoveQuery), idp.url("/authorize"));
    const QUrlQuery query(url);
    QStringList names;
    for (const auto& item : query.queryItems())
        names << item.first;
    EXPECT_EQ(names, (QStringList{"client_id", "response_type", "scope", "redirect_uri", "state", "code_challenge",
                                  "code_challenge_method", "nonce"}));
    EXPECT_EQ(query.queryItemValue("client_id"), "orrery-app");
    EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded), Redirect);
    EXPECT_EQ(query.queryItemValue("code_challenge_method"), "S256");
    EXPECT_EQ(query.queryItemValue("state"), authorized.value("session").toString());
    EXPECT_NE(query.queryItemValue("state").toUtf8(), c.sid);
    EXPECT_EQ(query.queryItemValue("nonce").size(), 43);

    // The code comes back to a new connection, with the state.
    const QJsonObject response = token_response(query);
    JsonLineClient back = client();
    const QJsonObject granted = back.call("oauth2.grant_access", QJsonObject{{"provider", "corp"},
                                                                           {"authorization_code", "code+with space"},
                                                                           {"session", authorized.value("session")}});
    ASSERT_EQ(granted.value("result").toObject(), response) << QJsonDocument(granted).toJson().toStdString();
    const QList<httptest::Request> posted = idp.server().requests("/token");
    ASSERT_EQ(posted.size(), 1);
    const auto form = posted[0].form();
    EXPECT_EQ(form.value("code"), "code+with space");
    EXPECT_EQ(form.value("grant_type"), "authorization_code");
    EXPECT_EQ(form.value("redirect_uri"), Redirect.toUtf8());
    EXPECT_EQ(form.value("client_id"), "orrery-app");
    EXPECT_FALSE(form.contains("client_secret"));
    EXPECT_EQ(QCryptographicHash::hash(form.value("code_verifier"), QCryptographicHash::Sha256)
                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
              query.queryItemValue("code_challenge").toUtf8());

    // A state is used once.
    EXPECT_EQ(error_message(back.call("oauth2.grant_access", QJsonObject{{"provider", "corp"},
                                                                        {"authorization_code", "x"},
                                                                        {"session", authorized.value("session")}})),
              "Invalid session");

    // Read on conf, directly from the token's roles.
    const QJsonObject session = login(back, response.value("id_token").toString().toLatin1());
    ASSERT_TRUE(session.contains("result")) << QJsonDocument(session).toJson().toStdString();
    EXPECT_EQ(session.value("result").toObject().value("user").toObject().value("name").toString(), "alice");
    const QJsonObject read = back.call("conf.get", QJsonObject{{"ns", "a"}, {"key", "b"}});
    EXPECT_TRUE(read.contains("result")) << QJsonDocument(read).toJson().toStdString();
    EXPECT_EQ(error_message(back.call("conf.set", QJsonObject{{"ns", "a"}, {"key", "b"}, {"value", 1}})),
              "Not authorized");

    // Through the roles map: a pattern with a blank, and one anchored.
    for (const auto& [role, may_write] : {std::pair<const char*, bool>{"ops team", true}, {"readers", false}}) {
        JsonLineClient m = client();
        ASSERT_TRUE(login(m, OidcTest::mint(shared_key("k1"), claims("bob", {role}))).contains("result")) << role;
        EXPECT_TRUE(m.call("conf.get", QJsonObject{{"ns", "a"}, {"key", "b"}}).contains("result")) << role;
        EXPECT_EQ(m.call("conf.set", QJsonObject{{"ns", "a"}, {"key", "b"}, {"value", 1}}).contains("result"), may_write)
            << role;
    }

    // None of the run's secrets reached the log.
    daemon.stop();
    const QString log = daemon.output();
    for (const QString& secret :
         {authorized.value("session").toString(), query.queryItemValue("nonce"), QString::fromUtf8(form.value("code_verifier")),
          QStringLiteral("code+with"), response.value("id_token").toString(), QStringLiteral("at+secret"),
          QStringLiteral("rt-secret-1"), QStringLiteral("vault-s3cret-value"), QString::fromUtf8(c.sid),
          session.value("result").toObject().value("sid").toString()})
        EXPECT_FALSE(!secret.isEmpty() && log.contains(secret)) << secret.toStdString();
}

TEST_F(OidcLogin, RefusedTokensLeaveTheSessionTemporary)
{
    const TestKey& k1 = shared_key("k1");
    const QJsonObject base = claims("mallory", {"orrery.conf"});
    auto with = [&](const char* name, const QJsonValue& value) {
        QJsonObject c = base;
        c[name] = value;
        return c;
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QByteArray hs_input = OidcTest::b64url_json({{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "k1"}}) + '.' +
                                OidcTest::b64url_json(base);
    // The same claims signed by another key under the known key id.
    const TestKey& foreign = shared_key("foreign");
    const std::pair<const char*, QByteArray> refused[] = {
        {"alg none", OidcTest::assemble({{"alg", "none"}, {"typ", "JWT"}, {"kid", "k1"}}, base, "")},
        {"HS256 keyed with the public key",
         hs_input + '.' +
             OidcTest::b64url(QMessageAuthenticationCode::hash(hs_input, public_pem(k1), QCryptographicHash::Sha256))},
        {"foreign signature", OidcTest::mint(foreign, base, {{"kid", "k1"}})},
        {"issuer", OidcTest::mint(k1, with("iss", "https://evil.example.com"))},
        {"audience", OidcTest::mint(k1, with("aud", "someone-else"))},
        {"audience array", OidcTest::mint(k1, with("aud", QJsonArray{"a", "b"}))},
        {"authorized party", OidcTest::mint(k1, with("azp", "other-client"))},
        {"expired beyond the skew", OidcTest::mint(k1, with("exp", double(now - 200)))},
        {"typ", OidcTest::mint(k1, base, {{"typ", "jwt"}})},
        {"no user name", OidcTest::mint(k1, with("preferred_username", 42))},
    };
    for (const auto& [what, token] : refused) {
        JsonLineClient c = client();
        const QJsonObject reply = login(c, token);
        EXPECT_EQ(error_code(reply), -32001) << what;
        EXPECT_EQ(error_message(c.call("conf.get", QJsonObject{{"ns", "a"}, {"key", "b"}})), "Temporary session") << what;
    }
    // Just inside the skew, and with the audience among others, it passes.
    JsonLineClient ok = client();
    QJsonObject inside = with("exp", double(now - 100));
    inside["aud"] = QJsonArray{"x", "orrery-app"};
    inside["azp"] = "orrery-app";
    EXPECT_TRUE(login(ok, OidcTest::mint(k1, inside)).contains("result"));
    // The standards let a provider leave out the header's "typ".
    JsonLineClient untyped = client();
    const QJsonObject no_typ = login(untyped, OidcTest::mint(k1, claims("trent"), {{"typ", QJsonValue::Null}}));
    EXPECT_TRUE(no_typ.contains("result")) << QJsonDocument(no_typ).toJson().toStdString();

    // The ID token of a grant must carry the authorization's nonce.
    JsonLineClient c = client();
    const QJsonObject authorized = c.call("oauth2.authorize", QJsonObject{{"provider", "corp"}}).value("result").toObject();
    token_response(QUrlQuery(QUrl(authorized.value("url").toString())), {{"nonce", "not-the-nonce"}});
    const QJsonObject granted = c.call("oauth2.grant_access", QJsonObject{{"provider", "corp"}, {"authorization_code", "x"}});
    EXPECT_EQ(error_code(granted), -32603);
    EXPECT_EQ(error_message(granted), "Invalid OIDC token nonce");
    EXPECT_FALSE(granted.contains("result"));
}

TEST_F(OidcLogin, OAuth2Errors)
{
    JsonLineClient c = client();
    struct Case {
        const char* method;
        QJsonValue params;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"oauth2.authorize", QJsonValue(QJsonValue::Undefined), -32602, "Missing 'params' element"},
        {"oauth2.authorize", QJsonArray{1}, -32602, "Invalid 'params' element; expected an object"},
        {"oauth2.grant_access", QJsonObject{{"x", 1}}, -32602, "Missing 'provider' element"},
        {"oauth2.refresh_access", QJsonObject{{"provider", "nope"}}, -32602, "Unknown provider"},
        {"oauth2.authorize", QJsonObject{{"provider", 5}}, -32602, "Unknown provider"},
        {"oauth2.authorize", QJsonObject{{"provider", "corp"}, {"redirect_uri", "https://evil.example.com/cb"}}, -32602,
         "Invalid 'redirect_uri' element"},
        {"oauth2.grant_access", QJsonObject{{"provider", "corp"}, {"session", "made-up"}, {"authorization_code", "x"}},
         -32602, "Invalid session"},
        {"oauth2.refresh_access", QJsonObject{{"provider", "corp"}}, -32602, "Missing 'refresh_token' element"},
        {"oauth2.Version", QJsonValue(QJsonValue::Undefined), -32601, "Method not found"},
    };
    for (const Case& k : cases) {
        const QJsonObject reply = c.call(k.method, k.params);
        EXPECT_EQ(error_code(reply), k.code) << k.method << " " << k.message;
        EXPECT_EQ(error_message(reply), k.message) << k.method;
    }
    // The record is used up even when the code is missing.
    c.call("oauth2.authorize", QJsonObject{{"provider", "corp"}});
    EXPECT_EQ(error_message(c.call("oauth2.grant_access", QJsonObject{{"provider", "corp"}})),
              "Missing 'authorization_code' element");
    EXPECT_EQ(error_message(c.call("oauth2.grant_access", QJsonObject{{"provider", "corp"}, {"authorization_code", "x"}})),
              "Invalid session");

    // The identity provider's own error, and a confidential refresh with its secret.
    idp.serve("/token", 400, R"({"error":"invalid_grant","error_description":"refresh token expired"})");
    const QJsonObject refused = c.call("oauth2.refresh_access", QJsonObject{{"provider", "vault"}, {"refresh_token", "r+1"}});
    EXPECT_EQ(error_code(refused), -32603);
    EXPECT_EQ(error_message(refused), "invalid_grant");
    EXPECT_EQ(refused.value("error").toObject().value("data").toString(), "refresh token expired");
    const auto form = idp.server().requests("/token").last().form();
    // Control characters of the provider's texts reach neither the client nor the log as they are.
    idp.serve("/token", 400, R"({"error":"invalid_grant\u001b[2J","error_description":"gone\u001b]0;pwned\u0007"})");
    const QJsonObject escaped = c.call("oauth2.refresh_access", QJsonObject{{"provider", "corp"}, {"refresh_token", "r"}});
    EXPECT_EQ(error_message(escaped), "invalid_grant\\x1b[2J");
    EXPECT_EQ(escaped.value("error").toObject().value("data").toString(), "gone\\x1b]0;pwned\\x07");
    EXPECT_FALSE(daemon.output().contains(QChar(0x1b)));
    EXPECT_EQ(form.value("refresh_token"), "r+1");
    EXPECT_EQ(form.value("grant_type"), "refresh_token");
    // A success that is no JSON object.
    idp.serve("/token", 200, "<html>");
    EXPECT_EQ(error_message(c.call("oauth2.refresh_access", QJsonObject{{"provider", "corp"}, {"refresh_token", "r"}})),
              "Invalid response from OIDC provider");
    // A token answer past 1 MiB is cut off, not handed on.
    idp.serve("/token", 200, QJsonDocument(QJsonObject{{"id_token", QString(2 * 1024 * 1024, QLatin1Char('x'))}}).toJson());
    const QJsonObject huge = c.call("oauth2.refresh_access", QJsonObject{{"provider", "corp"}, {"refresh_token", "r"}});
    EXPECT_EQ(error_code(huge), -32603) << QJsonDocument(huge).toJson().left(300).toStdString();
    EXPECT_FALSE(huge.contains("result"));
    httptest::Response packed;
    packed.body = qCompress(QJsonDocument(QJsonObject{{"id_token", QString(2 * 1024 * 1024, QLatin1Char('x'))}}).toJson()).mid(4);
    packed.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "deflate"}};
    idp.server().route("/token", packed);
    const QJsonObject unpacked = c.call("oauth2.refresh_access", QJsonObject{{"provider", "corp"}, {"refresh_token", "r"}});
    EXPECT_FALSE(unpacked.contains("result")) << QJsonDocument(unpacked).toJson().left(300).toStdString();
}

TEST_F(OidcLogin, KeyRotationAndBurstsOfUnknownKeys)
{
    const int jwks_before = int(idp.server().requests("/jwks").size());
    // A burst of unknown key ids: one key download at most, and a good token still logs in.
    std::vector<JsonLineClient> burst;
    for (int i = 0; i < 4; ++i) {
        burst.push_back(client());
        const QByteArray token = OidcTest::mint(shared_key("k1"), claims("eve"), {{"kid", QStringLiteral("unknown-%1").arg(i)}});
        const QJsonObject reply = login(burst.back(), token);
        EXPECT_EQ(error_code(reply), -32001);
    }
    EXPECT_LE(idp.server().requests("/jwks").size(), jwks_before + 1);
    JsonLineClient good = client();
    EXPECT_TRUE(login(good, OidcTest::mint(shared_key("k1"), claims("alice"))).contains("result"));
}

TEST_F(OidcLogin, ANewKeyLogsInAfterOneDownload)
{
    const int jwks_before = int(idp.server().requests("/jwks").size());
    idp.serve_keys({&shared_key("k1"), &shared_key("k3")});
    JsonLineClient c = client();
    EXPECT_TRUE(login(c, OidcTest::mint(shared_key("k3"), claims("carol"))).contains("result"));
    EXPECT_EQ(idp.server().requests("/jwks").size(), jwks_before + 1);
}

TEST_F(OidcLogin, OverWebSocket)
{
    const QString script =
        qEnvironmentVariable("ORRERY_SOURCE_DIR", QStringLiteral(ORRERY_TEST_SOURCE_DIR)) + "/tests/orrery/ext/ox_ws/ws_client.py";
    QProcess check;
    check.start("/usr/bin/python3", {"-c", "import websockets"});
    if (!check.waitForFinished(20000) || check.exitCode() != 0)
        GTEST_SKIP() << "python3-websockets is not installed";
    QProcess relay;
    relay.start("/usr/bin/python3", {script, "relay", QStringLiteral("ws://127.0.0.1:%1").arg(ws_port)});
    ASSERT_TRUE(relay.waitForStarted());
    auto call = [&relay](const QJsonObject& request) {
        relay.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
        QByteArray line;
        while (!line.endsWith('\n') && relay.waitForReadyRead(10000))
            line += relay.readLine();
        return QJsonDocument::fromJson(line).object();
    };
    const QJsonObject authorized =
        call({{"id", 1}, {"method", "oauth2.authorize"}, {"params", QJsonObject{{"provider", "corp"}}}}).value("result").toObject();
    const QJsonObject response = token_response(QUrlQuery(QUrl(authorized.value("url").toString())));
    const QJsonObject granted = call({{"id", 2},
                                      {"method", "oauth2.grant_access"},
                                      {"params", QJsonObject{{"provider", "corp"}, {"authorization_code", "ws-code"}}}});
    ASSERT_EQ(granted.value("result").toObject(), response);
    const QJsonObject session =
        call({{"id", 3},
              {"method", "session.create"},
              {"params", QJsonObject{{"oauth2", QJsonObject{{"provider", "corp"}, {"id_token", response.value("id_token")}}}}}});
    EXPECT_EQ(session.value("result").toObject().value("user").toObject().value("name").toString(), "alice");
    EXPECT_TRUE(call({{"id", 4}, {"method", "conf.get"}, {"params", QJsonObject{{"ns", "a"}, {"key", "b"}}}}).contains("result"));
    relay.closeWriteChannel();
    relay.waitForFinished(10000);
}

TEST_F(OidcLogin, AnIdTokenLogsInOnceAndItsNonceMustBeOurs)
{
    const QByteArray token = OidcTest::mint(shared_key("k1"), claims("alice", {"orrery.conf.read"}));
    JsonLineClient first = client();
    ASSERT_TRUE(login(first, token).contains("result"));
    for (int i = 0; i < 3; ++i) {
        JsonLineClient again = client();
        EXPECT_EQ(error_code(login(again, token)), -32001) << i;
        EXPECT_EQ(error_message(again.call("conf.get", QJsonObject{{"ns", "a"}, {"key", "b"}})), "Temporary session");
    }
    // A nonce that no token response to this daemon carried.
    QJsonObject foreign = claims("alice");
    foreign["nonce"] = "chosen-by-someone-else";
    JsonLineClient c = client();
    EXPECT_EQ(error_code(login(c, OidcTest::mint(shared_key("k1"), foreign))), -32001);

    // Through the grant: the token with our nonce logs in once.
    const QJsonObject authorized = c.call("oauth2.authorize", QJsonObject{{"provider", "corp"}}).value("result").toObject();
    const QUrlQuery query(QUrl(authorized.value("url").toString()));
    const QJsonObject granted_response = token_response(query);
    const QJsonObject granted = c.call("oauth2.grant_access", QJsonObject{{"provider", "corp"}, {"authorization_code", "x"}});
    ASSERT_EQ(granted.value("result").toObject(), granted_response);
    const QByteArray granted_token = granted_response.value("id_token").toString().toLatin1();
    EXPECT_TRUE(login(c, granted_token).contains("result"));
    JsonLineClient replay = client();
    EXPECT_EQ(error_code(login(replay, granted_token)), -32001);

    // Refreshed tokens log in, with or without the nonce of the grant (providers differ).
    for (const bool with_nonce : {true, false}) {
        QJsonObject refreshed_claims = claims("alice", {"orrery.conf.read"});
        refreshed_claims["iat"] = double(QDateTime::currentSecsSinceEpoch() + (with_nonce ? 1 : 2));
        if (with_nonce)
            refreshed_claims["nonce"] = query.queryItemValue("nonce");
        const QJsonObject response{{"id_token", QString::fromLatin1(OidcTest::mint(shared_key("k1"), refreshed_claims))},
                                   {"refresh_token", "rt-secret-2"}};
        idp.serve("/token", 200, QJsonDocument(response).toJson(QJsonDocument::Compact));
        JsonLineClient r = client();
        const QJsonObject refreshed = r.call("oauth2.refresh_access", QJsonObject{{"provider", "corp"}, {"refresh_token", "rt-secret-1"}});
        ASSERT_EQ(refreshed.value("result").toObject(), response);
        const QJsonObject session = login(r, response.value("id_token").toString().toLatin1());
        EXPECT_TRUE(session.contains("result")) << with_nonce << QJsonDocument(session).toJson().toStdString();
        JsonLineClient r2 = client();
        EXPECT_EQ(error_code(login(r2, response.value("id_token").toString().toLatin1())), -32001) << with_nonce;
    }
    daemon.stop();
    EXPECT_TRUE(daemon.output().contains("Invalid corp OIDC token: it has logged in before"));
    EXPECT_TRUE(daemon.output().contains("Invalid corp OIDC token: its nonce was not issued by this daemon"));
}

// RS256 is deterministic: a refresh in the grant's second may answer with the very same bytes.
TEST_F(OidcLogin, ARefreshedTokenLogsInOncePerRefreshEvenWithTheSameBytes)
{
    JsonLineClient c = client();
    const QJsonObject authorized = c.call("oauth2.authorize", QJsonObject{{"provider", "corp"}}).value("result").toObject();
    const QJsonObject response =
        token_response(QUrlQuery(QUrl(authorized.value("url").toString())), {{"aud", QJsonArray{"orrery-app", "vault-app"}}});
    ASSERT_EQ(c.call("oauth2.grant_access", QJsonObject{{"provider", "corp"}, {"authorization_code", "x"}})
                  .value("result").toObject(),
              response);
    const QByteArray token = response.value("id_token").toString().toLatin1();
    ASSERT_TRUE(login(c, token).contains("result"));

    // The token endpoint still serves the same answer.
    for (int refresh = 0; refresh < 2; ++refresh) {
        JsonLineClient r = client();
        ASSERT_EQ(r.call("oauth2.refresh_access", QJsonObject{{"provider", "corp"}, {"refresh_token", "rt-secret-1"}})
                      .value("result").toObject(),
                  response);
        const QJsonObject session = login(r, token);
        EXPECT_TRUE(session.contains("result")) << refresh << QJsonDocument(session).toJson().toStdString();
        JsonLineClient replay = client();
        EXPECT_EQ(error_code(login(replay, token)), -32001) << refresh;
    }

    // The vault entry shares the provider (and this token's audience) but did not issue its nonce.
    JsonLineClient v = client();
    EXPECT_EQ(error_code(login(v, token, "vault")), -32001);
    EXPECT_TRUE(daemon.waitOutput("Invalid Vault OIDC token: its nonce was issued for the OIDC provider corp"))
        << daemon.output().toStdString();
}

// The login that a refresh with the same bytes leaves belongs to the connection that received the
// refresh's answer: another connection that holds the token cannot spend it.
TEST_F(OidcLogin, ARefreshedTokensLoginBelongsToTheConnectionThatReceivedIt)
{
    JsonLineClient c = client();
    const QJsonObject authorized = c.call("oauth2.authorize", QJsonObject{{"provider", "corp"}}).value("result").toObject();
    const QJsonObject response = token_response(QUrlQuery(QUrl(authorized.value("url").toString())));
    ASSERT_EQ(c.call("oauth2.grant_access", QJsonObject{{"provider", "corp"}, {"authorization_code", "x"}})
                  .value("result").toObject(),
              response);
    const QByteArray token = response.value("id_token").toString().toLatin1();
    ASSERT_TRUE(login(c, token).contains("result"));

    JsonLineClient r = client();
    ASSERT_EQ(r.call("oauth2.refresh_access", QJsonObject{{"provider", "corp"}, {"refresh_token", "rt-secret-1"}})
                  .value("result").toObject(),
              response);
    JsonLineClient other = client();
    const QJsonObject stolen = login(other, token);
    EXPECT_EQ(error_code(stolen), -32001) << QJsonDocument(stolen).toJson().toStdString();
    EXPECT_EQ(error_message(stolen), "Invalid OIDC token");
    EXPECT_EQ(error_message(other.call("conf.get", QJsonObject{{"ns", "a"}, {"key", "b"}})), "Temporary session");
    const QJsonObject session = login(r, token);
    EXPECT_TRUE(session.contains("result")) << QJsonDocument(session).toJson().toStdString();
}

// A connection that is logged in stays logged in as it was: a refreshed token's further login is
// answered "Session is already created" there, and is taken once the session was destroyed and the
// refresh asked again (the further login belongs to the session that asked for it).
TEST_F(OidcLogin, ARefreshedTokenLogsInAgainOnlyAfterTheSessionEnded)
{
    JsonLineClient c = client();
    const QJsonObject authorized = c.call("oauth2.authorize", QJsonObject{{"provider", "corp"}}).value("result").toObject();
    const QJsonObject response = token_response(QUrlQuery(QUrl(authorized.value("url").toString())));
    ASSERT_EQ(c.call("oauth2.grant_access", QJsonObject{{"provider", "corp"}, {"authorization_code", "x"}})
                  .value("result").toObject(),
              response);
    const QByteArray token = response.value("id_token").toString().toLatin1();
    ASSERT_TRUE(login(c, token).contains("result"));

    const QJsonObject refresh{{"provider", "corp"}, {"refresh_token", "rt-secret-1"}};
    ASSERT_EQ(c.call("oauth2.refresh_access", refresh).value("result").toObject(), response);
    const QJsonObject again = login(c, token);
    EXPECT_EQ(error_code(again), -32000) << QJsonDocument(again).toJson().toStdString();
    EXPECT_EQ(error_message(again), "Session is already created");

    ASSERT_EQ(c.call("session.destroy").value("result").toString(), "OK");
    ASSERT_EQ(c.call("oauth2.refresh_access", refresh).value("result").toObject(), response);
    const QJsonObject session = login(c, token);
    EXPECT_TRUE(session.contains("result")) << QJsonDocument(session).toJson().toStdString();
}

// While the provider's key download hangs, tokens of unknown keys cost no memory of their size:
// few small ones wait for the keys, and a large one is refused before it is decoded. The test
// counts what the daemon did (its log lines, the replies) and waits for each with a deadline fit
// for a busy machine.
TEST_F(OidcLogin, LoginsAwaitingKeysAreBounded)
{
    httptest::Response hang;
    hang.mode = httptest::Response::Hang;
    idp.server().route("/.well-known/openid-configuration", hang);
    idp.server().route("/jwks", hang);
    const qint64 pid = daemon.pid();
    const qint64 rss_before = TransportTest::procStatusKiB(pid, "VmRSS");
    ASSERT_GT(rss_before, 0);

    // One small token starts the download, which then hangs (for 30 s, the daemon's transfer time).
    const QString discovery = "/.well-known/openid-configuration";
    const QString unknown_key = "RSA public key 'unknown' not found";
    const int downloads = int(idp.server().requests(discovery).size());
    std::vector<JsonLineClient> waiting;
    waiting.push_back(client());
    send_login(waiting.back(), OidcTest::mint(shared_key("k1"), claims("eve"), {{"kid", "unknown"}}));
    ASSERT_TRUE(idp.server().wait_for_requests(downloads + 1, 60000, discovery));
    ASSERT_TRUE(daemon.waitOutput(unknown_key, 60000, 1)) << daemon.output().right(2000).toStdString();

    // Small tokens wait, up to the bound (the first one waits already); past it they are refused at
    // once. The unknown key is told once, the others counted: which logins are refused depends on
    // the order the daemon takes them in, their number does not.
    constexpr int LOGINS = MAX_WAITING_FOR_KEYS + 5;
    for (int i = 1; i < LOGINS; ++i) {
        waiting.push_back(client());
        send_login(waiting.back(), OidcTest::mint(shared_key("k1"), claims(QStringLiteral("w%1").arg(i)), {{"kid", "unknown"}}));
    }
    std::vector<bool> refused(size_t(LOGINS), false);
    int refusals = 0;
    QElapsedTimer waited;
    waited.start();
    while (refusals < LOGINS - MAX_WAITING_FOR_KEYS && waited.elapsed() < 60000) {
        for (int i = 1; i < LOGINS; ++i) {
            if (refused[size_t(i)])
                continue;
            // A reply's first line, if one came; then the rest of it.
            QByteArray text = waiting[size_t(i)].line(1);
            if (text.isEmpty())
                continue;
            for (QByteArray more; (more = waiting[size_t(i)].line(60000)) != "\n" && !more.isEmpty();)
                text += more;
            const QJsonObject reply = QJsonDocument::fromJson(text).object();
            EXPECT_EQ(error_code(reply), -32001) << i;
            refused[size_t(i)] = true;
            ++refusals;
        }
        daemon.output();
    }
    ASSERT_EQ(refusals, LOGINS - MAX_WAITING_FOR_KEYS) << daemon.output().right(2000).toStdString();
    // The ones that wait have no reply, though the refusals of the others have come.
    for (int i = 0; i < LOGINS; ++i) {
        if (!refused[size_t(i)]) {
            EXPECT_TRUE(waiting[size_t(i)].line(1).isEmpty()) << i << " answered before the keys";
        }
    }
    EXPECT_EQ(daemon.output().count(unknown_key), 1);
    EXPECT_EQ(daemon.output().count("logins already wait for the provider's keys"), 1);

    // Tokens of 3 MiB, far past what may wait for the keys, on connections left open. Their
    // messages cost under the 16 MiB a message may before a login, so the login sees them.
    QJsonObject big_claims = claims("eve");
    big_claims["padding"] = QString(2304 * 1024, QLatin1Char('p'));
    const QByteArray big = OidcTest::mint(shared_key("k1"), big_claims, {{"kid", "unknown"}});
    ASSERT_GT(big.size(), 3 * 1024 * 1024);
    const QByteArray big_login =
        QJsonDocument(QJsonObject{{"id", 1},
                                  {"method", "session.create"},
                                  {"params", QJsonObject{{"oauth2", QJsonObject{{"provider", "corp"}, {"id_token", QString::fromLatin1(big)}}}}}})
            .toJson(QJsonDocument::Compact) +
        "\n\n";
    std::vector<RawConnection> open;
    qint64 slowest_ms = 0;
    QElapsedTimer clock;
    clock.start();
    // 50 tokens: 150 MiB if each stayed, half again the growth allowed, at a third of the time of more
    // on a busy machine.
    constexpr int BIG_TOKENS = 50;
    for (int i = 0; i < BIG_TOKENS; ++i) {
        open.emplace_back(tcp_port);
        QElapsedTimer one;
        one.start();
        const QJsonObject reply = open.back().call(big_login, 60000);
        slowest_ms = std::max(slowest_ms, one.elapsed());
        // Reading the log keeps the daemon from blocking on a full pipe.
        const QString log = daemon.output();
        ASSERT_EQ(error_code(reply), -32001) << i << " " << log.right(2000).toStdString();
        if (i % 10 == 9) {
            const qint64 grown = TransportTest::procStatusKiB(pid, "VmRSS") - rss_before;
            ASSERT_LT(grown, 100 * 1024) << "after " << i + 1 << " tokens: " << grown << " KiB";
        }
    }
    const qint64 grown = TransportTest::procStatusKiB(pid, "VmRSS") - rss_before;
    EXPECT_LT(grown, 100 * 1024) << grown << " KiB";
    std::cout << "RSS growth after " << BIG_TOKENS << " tokens of 3 MiB: " << grown / 1024 << " MiB; " << clock.elapsed()
              << " ms for them, the slowest answered after " << slowest_ms << " ms\n";

    // The counts of the unknown key and of the refusals are told, at the latest at the stop.
    daemon.stop();
    const QString out = daemon.output();
    for (const char* kind : {"Invalid corp OIDC token: RSA public key not found", "Refused corp OIDC token: logins wait for the provider's keys"}) {
        const QRegularExpression counted(QRegularExpression::escape(kind) + ": [1-9][0-9,]* more since the last warning");
        EXPECT_TRUE(counted.match(out).hasMatch()) << kind << "\n" << out.right(3000).toStdString();
    }
}
