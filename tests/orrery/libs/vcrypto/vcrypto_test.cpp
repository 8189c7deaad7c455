/*
 * Exercises password hashing from key derivation and salts to the stored text and the check of a
 * password against it. The stored text carries its own iteration count and salt, and
 * verify_password works from those, so most texts here are built with small counts instead of the
 * 600000 that hash_password uses. Malformed texts and legacy values go through the same entry
 * point, where a refusal is a plain false.
 */
#include <vcrypto.h>

#include <VUtils.h>
#include <gtest/gtest.h>

#include <regex>

using namespace VCrypto;

namespace {

std::string b64(std::string_view bytes)
{
    return VUtils::base64Encode(bytes.data(), bytes.size());
}

// A stored text with a cheap iteration count, so that malformed variants are quick to check.
std::string stored(const std::string& password, const std::string& salt, int iterations, size_t keyLength = 32)
{
    // The key is dereferenced below without a check, so pass only counts and lengths from 1 up;
    // the derivation yields no key for 0.
    const auto key = pbkdf2_hmac_sha256(password, salt, iterations, keyLength);
    return "$pbkdf2-sha256$" + std::to_string(iterations) + "$" + b64(salt) + "$" + b64(*key);
}

} // namespace

TEST(Pbkdf2, KnownAnswerAndLimits)
{
    const auto key = pbkdf2_hmac_sha256("password", "salt", 1, 32);
    ASSERT_TRUE(key);
    EXPECT_EQ(VUtils::toHexStr(key->data(), key->size()),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");

    EXPECT_FALSE(pbkdf2_hmac_sha256("p", "s", 0, 32));
    EXPECT_FALSE(pbkdf2_hmac_sha256("p", "s", -1, 32));
    EXPECT_FALSE(pbkdf2_hmac_sha256("p", "s", 1, 0));
    // 2147483648 is one more than a 32-bit int can hold; such a length is refused and not wrapped
    // to a negative one.
    EXPECT_FALSE(pbkdf2_hmac_sha256("p", "s", 1, size_t(1) << 31));
    // An empty password is valid input, and a key may be shorter than the 32 bytes of one SHA-256
    // digest.
    EXPECT_EQ(pbkdf2_hmac_sha256({}, "s", 1, 5)->size(), 5u);

    EXPECT_EQ(random_salt(16)->size(), 16u);
    EXPECT_NE(*random_salt(16), *random_salt(16));
    EXPECT_FALSE(random_salt(size_t(1) << 31));
}

TEST(HashPassword, StoredFormAndRoundTrip)
{
    const auto a = hash_password("secret");
    const auto b = hash_password("secret");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b); // a fresh salt each time
    // 16-byte salt and 32-byte key in padded standard base64.
    const std::regex shape(R"(\$pbkdf2-sha256\$600000\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=)");
    // Base64 turns 3 bytes into 4 characters, so 16 bytes give 22 characters and "==", and 32
    // bytes give 43 and "=". The count is part of the shape, so a change of the default cost fails
    // here.
    EXPECT_TRUE(std::regex_match(*a, shape)) << *a;

    EXPECT_TRUE(verify_password(*a, "secret"));
    EXPECT_TRUE(verify_password(*b, "secret"));
    EXPECT_FALSE(verify_password(*a, "Secret"));
    EXPECT_FALSE(verify_password(*a, "secret "));
    EXPECT_FALSE(verify_password(*a, ""));

    const auto empty = hash_password("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(verify_password(*empty, ""));
    EXPECT_FALSE(verify_password(*empty, "x"));
}

TEST(VerifyPassword, IterationCountOfTheStoredTextGoverns)
{
    EXPECT_TRUE(verify_password(stored("pw", "saltsalt", 1), "pw"));
    EXPECT_TRUE(verify_password(stored("pw", "s", 1000), "pw")); // a one-byte salt is enough
    EXPECT_FALSE(verify_password(stored("pw", "s", 1000), "pW"));
    // The upper bound, checked against a key derived elsewhere.
    const std::string max = "$pbkdf2-sha256$10000000$AAECAwQFBgcICQoLDA0ODw==$KizH+Zt2Ti7ukRGapJcgJGw9Qb9wF+q0R8HPUlcPEK4=";
    EXPECT_TRUE(verify_password(max, "right"));
}

TEST(VerifyPassword, MalformedStoredTextsAreRefused)
{
    const std::string salt = "0123456789abcdef";
    const std::string s64 = b64(salt);
    const std::string k64 = b64(*pbkdf2_hmac_sha256("pw", salt, 5, 32));
    const std::string prefix = "$pbkdf2-sha256$";
    // The counts 0 and 10000001 lie just outside the accepted range, and the 20-digit one does not
    // fit in 64 bits. Keys of 31 and 33 bytes miss the required 32 by one, and the "!!!=" variant
    // keeps the length of 44 characters so that only its characters are wrong.
    const std::string cases[] = {
        prefix + "0$" + s64 + "$" + k64,
        prefix + "10000001$" + s64 + "$" + k64,
        prefix + "99999999999999999999$" + s64 + "$" + k64,
        prefix + "+5$" + s64 + "$" + k64,
        prefix + "-5$" + s64 + "$" + k64,
        prefix + "5a$" + s64 + "$" + k64,
        prefix + " 5$" + s64 + "$" + k64,
        prefix + "$" + s64 + "$" + k64,                     // no count
        prefix + "5$$" + k64,                               // no salt
        prefix + "5$" + s64 + "$",                          // no key
        prefix + "5$" + s64,                                // two fields
        prefix + "5$" + s64 + "$" + k64 + "$" + k64,        // four fields
        prefix + "5$" + s64 + "$" + k64 + "$",
        prefix + "5$not*base64$" + k64,
        prefix + "5$" + s64 + "$" + b64(std::string(31, 'k')),
        prefix + "5$" + s64 + "$" + b64(std::string(33, 'k')),
        prefix + "5$" + s64 + "$" + k64.substr(0, 40) + "!!!=",
        prefix,
        "$pbkdf2-sha512$5$" + s64 + "$" + k64,
    };
    // The well-formed text passes, so every refusal below is the malformation's doing.
    ASSERT_TRUE(verify_password(prefix + "5$" + s64 + "$" + k64, "pw"));
    for (const auto& text : cases)
        EXPECT_FALSE(verify_password(text, "pw")) << text;
}

TEST(VerifyPassword, LegacyValues)
{
    // A stored text of exactly 64 characters without the "$" form is compared directly with what
    // is offered. Lengths 63 and 65 are refused even when both sides are equal.
    const std::string hex64(64, 'a');
    EXPECT_TRUE(verify_password(hex64, hex64));
    EXPECT_FALSE(verify_password(hex64, std::string(63, 'a') + "b"));
    EXPECT_FALSE(verify_password(hex64, std::string(63, 'a')));
    EXPECT_FALSE(verify_password(std::string(63, 'a'), std::string(63, 'a')));
    EXPECT_FALSE(verify_password(std::string(65, 'a'), std::string(65, 'a')));
    // Short texts are refused, whatever they hold and whatever is offered.
    for (const char* text : {"0123456789", "", "$pbkdf2-sha256"})
        for (const char* password : {"0123456789", "", "$pbkdf2-sha256"})
            EXPECT_FALSE(verify_password(text, password)) << text << " / " << password;
}

TEST(PasswordDigest, LowerCaseHexOfSha256)
{
    // The 32 bytes of a SHA-256 digest make 64 hex characters, the same length as the legacy
    // values above.
    EXPECT_EQ(VCrypto::password_digest(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
    EXPECT_EQ(VCrypto::password_digest("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}
