#pragma once
// A compact JSON Web Token (header.payload.signature) and the check of its RS256 signature. The
// token keeps its first two parts exactly as received: they are the signing input.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>

#include <stdexcept>

typedef struct evp_pkey_st EVP_PKEY;

namespace VornPHPX {
class JsonPtr;
}

namespace OIDC::JWT {

class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class Verifier
{
public:
    virtual ~Verifier() = default;
    virtual bool verify(const QByteArray& data, const QByteArray& signature) const = 0;
};

// RSASSA-PKCS1-v1_5 with SHA-256 on a key it borrows.
class RS256 : public Verifier
{
public:
    explicit RS256(EVP_PKEY* key) : m_key(key) {}
    // False for a signature that does not match; Error for a null key or a failing library.
    bool verify(const QByteArray& data, const QByteArray& signature) const override;

private:
    EVP_PKEY* m_key;
};

class TokenData;

// Providers issue ID tokens of a few KiB; a larger text is refused before it is decoded.
inline constexpr qsizetype MAX_TOKEN_BYTES = 16 * 1024;

// Implicitly shared and never changed after parse, so copies may travel in queued signals.
class Token
{
public:
    Token();
    Token(const Token& other);
    Token& operator=(const Token& other);
    ~Token();

    // Throws Error: "Token too large" (past MAX_TOKEN_BYTES), "Invalid token format", "Invalid header", "Invalid header JSON", "Invalid
    // payload", "Invalid payload JSON", "Invalid signature".
    static Token parse(const QByteArray& compact);

    bool verify(const Verifier& verifier) const;

    // The bytes that the token holds, for bounding what waits.
    qsizetype size() const;
    // SHA-256 of the signed parts: the same for every copy of one token.
    QByteArray digest() const;

    bool has_header(const QString& name) const;
    QJsonValue header(const QString& name) const;
    bool has_claim(const QString& name) const;
    QJsonValue claim(const QString& name) const;
    // JSON null when the path selects nothing.
    QJsonValue claim(const VornPHPX::JsonPtr& pointer) const;

    const QJsonObject& claims() const;

private:
    QSharedDataPointer<TokenData> d;
};

} // namespace OIDC::JWT

Q_DECLARE_METATYPE(OIDC::JWT::Token)
