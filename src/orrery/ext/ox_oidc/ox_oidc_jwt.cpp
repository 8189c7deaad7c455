/*
 * Splits a compact token into its three parts, decodes them and checks the signature over the
 * first two. Parsing proves only that the token is well formed; a caller must still call verify
 * with a key before relying on its claims. The encoded text of header and payload is kept beside
 * the decoded objects, since signature check and digest work on the received bytes while the
 * lookups read the objects. Malformed input and library failures surface as Error, a mismatching
 * signature as false.
 */
#include "ox_oidc_jwt.h"

#include "ox_oidc_jsonptr.h"
#include "ox_oidc_rsa.h"
#include "ox_oidc_values.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSharedData>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

namespace OIDC::JWT {

// Reached through a QSharedDataPointer, so copying a token only raises a reference count. The
// texts are still base64url, the signature is already decoded.
class TokenData : public QSharedData
{
public:
    QByteArray header_text;
    QByteArray payload_text;
    QByteArray signature;
    QJsonObject header;
    QJsonObject claims;
};

Token::Token() : d(new TokenData) {}
Token::Token(const Token& other) = default;
Token& Token::operator=(const Token& other) = default;
Token::~Token() = default;

namespace {

// The two messages tell a part that is not base64url from one that decodes but holds no JSON
// object; a valid JSON array fails with the second.
QJsonObject decode_object(const QByteArray& part, const char* invalid, const char* invalid_json)
{
    const std::optional<QByteArray> bytes = base64url_decode(part);
    if (!bytes)
        throw Error(invalid);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw Error(invalid_json);
    return doc.object();
}

} // namespace

Token Token::parse(const QByteArray& compact)
{
    if (compact.size() > MAX_TOKEN_BYTES)
        throw Error("Token too large");
    const QList<QByteArray> parts = compact.split('.');
    if (parts.size() != 3)
        throw Error("Invalid token format");
    Token token;
    TokenData& t = *token.d;
    t.header_text = parts[0];
    t.payload_text = parts[1];
    t.header = decode_object(parts[0], "Invalid header", "Invalid header JSON");
    t.claims = decode_object(parts[1], "Invalid payload", "Invalid payload JSON");
    const std::optional<QByteArray> signature = base64url_decode(parts[2]);
    if (!signature)
        throw Error("Invalid signature");
    t.signature = *signature;
    return token;
}

bool Token::verify(const Verifier& verifier) const
{
    // Joined again from the stored text, because JSON serialized anew could differ in spacing or
    // key order and would no longer match the signature.
    return verifier.verify(d->header_text + '.' + d->payload_text, d->signature);
}

qsizetype Token::size() const
{
    // The 2 stands for the dots. The signature counts in decoded form, so the sum is less than the
    // length of the received text: 256 signature bytes arrive as 342 characters.
    return d->header_text.size() + d->payload_text.size() + d->signature.size() + 2;
}

// The signature is left out, so two tokens that differ only there share a digest.
QByteArray Token::digest() const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(d->header_text);
    hash.addData(QByteArrayView("."));
    hash.addData(d->payload_text);
    return hash.result();
}

bool Token::has_header(const QString& name) const
{
    return d->header.contains(name);
}

QJsonValue Token::header(const QString& name) const
{
    return d->header.value(name);
}

bool Token::has_claim(const QString& name) const
{
    return d->claims.contains(name);
}

QJsonValue Token::claim(const QString& name) const
{
    return d->claims.value(name);
}

QJsonValue Token::claim(const VornPHPX::JsonPtr& pointer) const
{
    return pointer.resolve(d->claims);
}

const QJsonObject& Token::claims() const
{
    return d->claims;
}

bool RS256::verify(const QByteArray& data, const QByteArray& signature) const
{
    if (!m_key)
        throw Error("No RSA public key");
    // The context is freed on each way out, including the throws below.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    try {
        if (!context || EVP_DigestInit(context.get(), EVP_sha256()) != 1)
            throw ssl::Error("Failed to initialize verification context");
        if (EVP_DigestUpdate(context.get(), data.constData(), size_t(data.size())) != 1)
            throw ssl::Error("Failed to update verification context");
        const int result = EVP_VerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                           unsigned(signature.size()), m_key);
        // EVP_VerifyFinal gives 1 for a match, 0 for a mismatch and a negative value for an error;
        // testing for non-zero would take an error for a valid signature.
        if (result < 0)
            throw ssl::Error("Failed to finalize verification context");
        return result == 1;
    } catch (const ssl::Error& e) {
        // Callers of a Verifier thus need to catch one error type only, with the library's text
        // kept in the message.
        throw Error(fmt::format("Signature verification failed: {}", e.what()));
    }
}

} // namespace OIDC::JWT
