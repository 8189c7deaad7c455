#pragma once
// The identity provider of the OpenID Connect tests: the HTTPS test server with a certificate of
// the test CA, serving a discovery document, a key set and a token endpoint per path, and RSA keys
// made at test time that sign ID tokens to order. Routes are swapped to rotate keys or to serve
// hostile documents.

#include <http_test_server.h>
#include <test_ca.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

namespace OidcTest {

// An RSA key pair with its key id.
class TestKey
{
public:
    explicit TestKey(const QString& kid);
    ~TestKey();
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    const QString& kid() const { return m_kid; }
    EVP_PKEY* key() const { return m_key; }
    // The public JSON Web Key: kty RSA, use sig, alg RS256, kid, n, e.
    QJsonObject jwk() const;
    QByteArray modulus() const;
    QByteArray exponent() const;
    // RS256 signature of the bytes.
    QByteArray sign(const QByteArray& data) const;

private:
    QString m_kid;
    EVP_PKEY* m_key = nullptr;
};

// Keys kept for the whole test program (making one takes a while): "k1", "k2" and so on.
const TestKey& shared_key(const QString& kid);

QByteArray b64url(const QByteArray& bytes);
QByteArray b64url_json(const QJsonObject& object);

// header.payload signed by the key; the header gets alg RS256, typ JWT and the key's kid unless
// `header` sets them (a null value removes one).
QByteArray mint(const TestKey& key, const QJsonObject& claims, const QJsonObject& header = {});
// A token whose signature part is given as it stands.
QByteArray assemble(const QJsonObject& header, const QJsonObject& claims, const QByteArray& signature);

// {"keys": [jwk, ...]}
QByteArray jwks(const QList<const TestKey*>& keys);

class Idp
{
public:
    // The CA files and the server's certificate go to a folder of its own.
    Idp();

    bool ok() const { return m_ca.ok() && m_server && m_server->port() != 0; }
    httptest::Server& server() { return *m_server; }
    const QString& ca_file() const { return m_ca_file; }
    QString url(const QString& path) const { return m_server->url(path); }
    // The issuer: the server's origin.
    QString issuer() const { return m_server->url(QString()); }
    QString discovery_url() const { return url(QStringLiteral("/.well-known/openid-configuration")); }

    // The discovery document naming this server's endpoints; `override` members replace them.
    QJsonObject discovery(const QJsonObject& overrides = {}) const;
    void serve_discovery(const QJsonObject& overrides = {});
    void serve_keys(const QList<const TestKey*>& keys);
    void serve(const QString& path, int status, const QByteArray& body);

    // Standard claims for this issuer: iss, aud, exp in an hour, iat, nbf now, preferred_username.
    QJsonObject claims(const QString& audience, const QString& user) const;

private:
    QTemporaryDir m_dir;
    httptest::TestCa m_ca;
    QString m_ca_file;
    std::unique_ptr<httptest::Server> m_server;
};

} // namespace OidcTest
