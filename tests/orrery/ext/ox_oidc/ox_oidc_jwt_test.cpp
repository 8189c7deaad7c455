// Compact tokens: parse failures, the signing input as received, RS256 outcomes and keys from JWK
// members.

#include "oidc_test_idp.h"
#include "ox_oidc_jsonptr.h"
#include "ox_oidc_jwt.h"
#include "ox_oidc_rsa.h"

#include <QJsonArray>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

using namespace OIDC;
using OidcTest::b64url;
using OidcTest::b64url_json;

namespace {

// Exercises the token code without a daemon or a network: tokens are minted with a shared test key
// or pieced together as text, then parsed and verified. The two steps fail in different ways.
// Parsing throws JWT::Error for malformed text, while verifying returns false for a signature that
// does not match and throws only when there is no key. A parsed token has therefore proved nothing
// about who signed it.
const OidcTest::TestKey& signer()
{
    return OidcTest::shared_key(QStringLiteral("k1"));
}

const OidcTest::TestKey& other()
{
    return OidcTest::shared_key(QStringLiteral("k2"));
}

// Turns success and failure into one string, so that both fit in the same table. An exception of
// another type passes through and fails the test.
std::string parse_error(const QByteArray& compact)
{
    try {
        JWT::Token::parse(compact);
    } catch (const JWT::Error& e) {
        return e.what();
    }
    return "parsed";
}

} // namespace

TEST(OidcJwt, ParseFailures)
{
    const QByteArray header = b64url_json({{"alg", "RS256"}});
    const QByteArray payload = b64url_json({{"sub", "x"}});
    // A token needs exactly two dots. An empty payload decodes but is no JSON, hence the JSON
    // error, and valid JSON that is not an object gets the same one. An empty signature still
    // parses; refusing it is left to verify, as Rs256Outcomes shows.
    const std::pair<QByteArray, const char*> cases[] = {
        {header + "." + payload, "Invalid token format"},
        {header + "." + payload + ".sig.", "Invalid token format"},
        {"", "Invalid token format"},
        {"a+b." + payload + ".", "Invalid header"},
        {"a/b." + payload + ".", "Invalid header"},
        {"ey=J." + payload + ".", "Invalid header"},
        {b64url("[]") + "." + payload + ".", "Invalid header JSON"},
        {b64url("{\"alg\":") + "." + payload + ".", "Invalid header JSON"},
        {header + ".." + "sig", "Invalid payload JSON"},
        {header + ".e*." + "sig", "Invalid payload"},
        {header + "." + b64url("\"text\"") + ".", "Invalid payload JSON"},
        {header + "." + payload + ".ab+c", "Invalid signature"},
        {header + "." + payload + ".", "parsed"},
        {header + "=." + payload + ".", "Invalid header"},
    };
    for (const auto& [compact, expected] : cases)
        EXPECT_EQ(parse_error(compact), expected) << compact.toStdString();

    // Correct padding decodes.
    const QByteArray padded = QByteArray("{\"a\":1}").toBase64(QByteArray::Base64UrlEncoding);
    // Seven bytes encode to ten characters and two '='. The check makes sure that the case below
    // really has padding.
    ASSERT_TRUE(padded.endsWith('='));
    EXPECT_EQ(parse_error(padded + "." + padded + "."), "parsed");
}

TEST(OidcJwt, HeaderClaimsAndPointers)
{
    const QByteArray compact =
        OidcTest::mint(signer(), {{"sub", "x"}, {"roles", QJsonArray{"admin", "ops"}}, {"n", 5}});
    const JWT::Token token = JWT::Token::parse(compact);
    EXPECT_TRUE(token.has_header("kid"));
    EXPECT_EQ(token.header("kid").toString(), "k1");
    // An absent header is Undefined, whereas a pointer that leads nowhere gives Null, and Qt keeps
    // the two apart.
    EXPECT_TRUE(token.header("nope").isUndefined());
    EXPECT_TRUE(token.has_claim("roles"));
    EXPECT_EQ(token.claim(VornPHPX::JsonPtr("/roles/0")).toString(), "admin");
    // The array has two entries, so index 2 is past its end; the next line steps into a string,
    // which has no members.
    EXPECT_TRUE(token.claim(VornPHPX::JsonPtr("/roles/2")).isNull());
    EXPECT_TRUE(token.claim(VornPHPX::JsonPtr("/sub/0")).isNull());
    EXPECT_EQ(token.claim(VornPHPX::JsonPtr("/n")).toInt(), 5);
}

TEST(OidcJwt, Rs256Outcomes)
{
    const QByteArray good = OidcTest::mint(signer(), {{"sub", "x"}, {"admin", false}});
    // Header, payload and signature, so that the cases below can swap one part and keep the others
    // byte for byte.
    const QList<QByteArray> parts = good.split('.');
    const JWT::RS256 right(signer().key());
    const JWT::RS256 wrong(other().key());

    EXPECT_TRUE(JWT::Token::parse(good).verify(right));
    EXPECT_FALSE(JWT::Token::parse(good).verify(wrong));

    // The signing input is the text as received: an equal object written otherwise fails.
    const QByteArray tampered_payload = parts[0] + "." + b64url_json({{"sub", "x"}, {"admin", true}}) + "." + parts[2];
    const QByteArray reencoded_header =
        b64url("{ \"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"k1\"}") + "." + parts[1] + "." + parts[2];
    EXPECT_FALSE(JWT::Token::parse(tampered_payload).verify(right));
    EXPECT_FALSE(JWT::Token::parse(reencoded_header).verify(right));
    EXPECT_FALSE(JWT::Token::parse(parts[0] + "." + parts[1] + ".").verify(right));

    // A missing key must be told apart from a bad signature: returning at all, even with false,
    // counts as a failure here.
    const JWT::RS256 none(nullptr);
    try {
        JWT::Token::parse(good).verify(none);
        ADD_FAILURE() << "a null key verified";
    } catch (const JWT::Error& e) {
        EXPECT_STREQ(e.what(), "No RSA public key");
    }
}

TEST(OidcJwt, RsaPublicKeyFromJwkMembers)
{
    // The caller owns the returned key, so the pointer frees it. The token is signed with the
    // original key, which shows that modulus and exponent were read correctly.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        ssl::rsa_public_key(signer().modulus(), signer().exponent()), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    const JWT::RS256 rebuilt(key.get());
    EXPECT_TRUE(JWT::Token::parse(OidcTest::mint(signer(), {{"sub", "y"}})).verify(rebuilt));

    try {
        // EVP_PKEY_free accepts null, so the call holds for whatever is returned.
        EVP_PKEY_free(ssl::rsa_public_key(QByteArray(), QByteArray()));
        // Some library builds take an empty key; a signature never verifies with it then.
    } catch (const ssl::Error& e) {
        // OpenSSL keeps errors in a queue per thread. One left behind could be mistaken for the
        // failure of a later, unrelated call.
        EXPECT_EQ(ERR_peek_error(), 0UL) << e.what();
    }
}
