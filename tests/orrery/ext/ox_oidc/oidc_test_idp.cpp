/*
 * Plays the identity provider for the tests: RSA keys sign tokens, and an HTTPS server hands out
 * the discovery document and the key set that publishes the public halves. A token from mint()
 * verifies against the matching entry of jwks() because both come from the same TestKey and share
 * its kid. Idp must report ok() before its URLs or routes are used, since those calls go through a
 * server that exists only after the certificate was issued.
 */
#include "oidc_test_idp.h"

#include <QDateTime>
#include <QJsonDocument>

#include <map>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace OidcTest {

TestKey::TestKey(const QString& kid) : m_kid(kid), m_key(EVP_RSA_gen(2048)) {}

TestKey::~TestKey()
{
    EVP_PKEY_free(m_key);
}

namespace {

// Returns the number as big-endian bytes without leading zeros, the form a JWK wants for n and e.
// A null key or an unknown parameter gives an empty array.
QByteArray bn_param(EVP_PKEY* key, const char* name)
{
    // Has to start as null: OpenSSL then allocates the number itself, and this function owns it
    // and frees it below.
    BIGNUM* bn = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return {};
    QByteArray bytes(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return bytes;
}

} // namespace

QByteArray TestKey::modulus() const
{
    return bn_param(m_key, OSSL_PKEY_PARAM_RSA_N);
}

QByteArray TestKey::exponent() const
{
    return bn_param(m_key, OSSL_PKEY_PARAM_RSA_E);
}

QJsonObject TestKey::jwk() const
{
    return QJsonObject{{"kty", "RSA"},
                       {"use", "sig"},
                       {"alg", "RS256"},
                       {"kid", m_kid},
                       {"n", QString::fromLatin1(b64url(modulus()))},
                       {"e", QString::fromLatin1(b64url(exponent()))}};
}

QByteArray TestKey::sign(const QByteArray& data) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t size = 0;
    QByteArray signature;
    // The first EVP_DigestSign has no buffer and only reports the size needed, 256 bytes for a
    // 2048-bit key. The second one writes the signature into the buffer sized from it.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, m_key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.constData()),
                       size_t(data.size())) == 1) {
        signature.resize(qsizetype(size));
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size())) != 1)
            signature.clear();
        signature.resize(qsizetype(size));
    }
    EVP_MD_CTX_free(ctx);
    return signature;
}

const TestKey& shared_key(const QString& kid)
{
    // The map holds pointers, and entries are not removed, so a returned reference stays valid
    // while further keys are added. Asking twice for one kid gives the same key pair.
    static std::map<QString, std::unique_ptr<TestKey>> keys;
    std::unique_ptr<TestKey>& key = keys[kid];
    if (!key)
        key = std::make_unique<TestKey>(kid);
    return *key;
}

// JOSE uses the URL alphabet without padding. The usual exponent 65537, bytes 1, 0, 1, becomes
// AQAB.
QByteArray b64url(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray b64url_json(const QJsonObject& object)
{
    return b64url(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QByteArray mint(const TestKey& key, const QJsonObject& claims, const QJsonObject& header)
{
    QJsonObject h{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key.kid()}};
    // Runs after the defaults are set, so a test can swap alg or drop kid and still get a
    // signature that matches the changed header.
    for (auto it = header.begin(); it != header.end(); ++it) {
        if (it.value().isNull())
            h.remove(it.key());
        else
            h.insert(it.key(), it.value());
    }
    // The signature covers the encoded text, not the JSON, so the same bytes must go into the
    // token unchanged.
    const QByteArray input = b64url_json(h) + '.' + b64url_json(claims);
    return input + '.' + b64url(key.sign(input));
}

// The signature is not encoded here; the caller passes base64url text, or anything else to build a
// malformed token.
QByteArray assemble(const QJsonObject& header, const QJsonObject& claims, const QByteArray& signature)
{
    return b64url_json(header) + '.' + b64url_json(claims) + '.' + signature;
}

QByteArray jwks(const QList<const TestKey*>& keys)
{
    QJsonArray array;
    for (const TestKey* key : keys)
        array.append(key->jwk());
    return QJsonDocument(QJsonObject{{"keys", array}}).toJson(QJsonDocument::Compact);
}

Idp::Idp() : m_ca(m_dir.path())
{
    m_ca_file = m_ca.ca_file();
    const httptest::TlsFiles files = m_ca.issue(QStringLiteral("idp"));
    if (m_ca.ok() && !files.certificate.isEmpty())
        m_server = std::make_unique<httptest::Server>(files);
}

QJsonObject Idp::discovery(const QJsonObject& overrides) const
{
    QJsonObject doc{{"issuer", issuer()},
                    {"authorization_endpoint", url(QStringLiteral("/authorize"))},
                    {"token_endpoint", url(QStringLiteral("/token"))},
                    {"jwks_uri", url(QStringLiteral("/jwks"))},
                    {"response_types_supported", QJsonArray{"code"}}};
    // A null override stays in the document as a JSON null; unlike in mint(), it does not remove
    // the member.
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        doc.insert(it.key(), it.value());
    return doc;
}

void Idp::serve_discovery(const QJsonObject& overrides)
{
    serve(QStringLiteral("/.well-known/openid-configuration"), 200,
          QJsonDocument(discovery(overrides)).toJson(QJsonDocument::Compact));
}

void Idp::serve_keys(const QList<const TestKey*>& keys)
{
    serve(QStringLiteral("/jwks"), 200, jwks(keys));
}

void Idp::serve(const QString& path, int status, const QByteArray& body)
{
    httptest::Response response;
    response.status = status;
    response.body = body;
    response.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/json"));
    m_server->route(path, response);
}

// The times come from the system clock, not from a clock the test moves. The sub differs from the
// user name on purpose of comparison: user admin gives sub admin-id, so mixing up the two claims
// shows.
QJsonObject Idp::claims(const QString& audience, const QString& user) const
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return QJsonObject{{"iss", issuer()},         {"aud", audience}, {"sub", user + QStringLiteral("-id")},
                       {"exp", double(now + 3600)}, {"iat", double(now)}, {"nbf", double(now)},
                       {"preferred_username", user}};
}

} // namespace OidcTest
