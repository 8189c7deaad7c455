/*
 * Turns passwords into stored texts and checks them again. hash_password draws a salt, derives a
 * key from it and writes both beside the iteration count; verify_password splits such a text,
 * derives again with the salt and count found there, and compares the keys. A text without the
 * prefix takes a direct comparison instead. password_digest is called by neither, so a caller that
 * digests the password before hashing must do so before verifying too.
 */
#include "vcrypto.h"

#include <VUtils.h>
#include <climits>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace VCrypto {

namespace {

constexpr std::string_view kPrefix = "$pbkdf2-sha256$";
// Used for new texts only, since verification reads the count from the text. It must not exceed
// kMaxIterations, or parseIterations would refuse what hash_password writes.
constexpr int kIterations = 600000;
constexpr int kMaxIterations = 10000000;
constexpr size_t kSaltLength = 16;
constexpr size_t kKeyLength = 32;
constexpr size_t kLegacyLength = 64;

// Digits only; a sign or any other character, or a value outside 1..10,000,000, refuses.
std::optional<int> parseIterations(std::string_view field)
{
    long value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked at each digit, so value is at most 10,000,000 before the next multiplication and
        // 100,000,009 after it, which fits even a 32-bit long.
        if (value > kMaxIterations)
            return std::nullopt;
    }
    // Catches "0" and also an empty field, for which the loop never runs.
    if (value < 1)
        return std::nullopt;
    return int(value);
}

// The bytes of a standard base64 field; empty when it does not decode.
std::string decodeBase64(std::string_view field)
{
    // Base64 decodes four characters to at most three bytes, so the field's own length is room
    // enough; the resize below cuts it to what was written.
    std::string out(field.size(), '\0');
    const int64_t n = VUtils::base64Decode(field, out.data(), out.size());
    if (n < 0)
        return {};
    out.resize(size_t(n));
    return out;
}

// Takes what follows the prefix: in "600000$salt$key" the separators are at 6 and 11, and a third
// one is refused.
bool verifyPbkdf2(std::string_view fields, std::string_view password)
{
    const size_t first = fields.find('$');
    if (first == std::string_view::npos)
        return false;
    const size_t second = fields.find('$', first + 1);
    if (second == std::string_view::npos)
        return false;
    const std::string_view iterationField = fields.substr(0, first);
    const std::string_view saltField = fields.substr(first + 1, second - first - 1);
    const std::string_view keyField = fields.substr(second + 1);
    if (keyField.find('$') != std::string_view::npos || iterationField.empty() || saltField.empty() ||
        keyField.empty())
        return false;

    const auto iterations = parseIterations(iterationField);
    if (!iterations)
        return false;
    const std::string salt = decodeBase64(saltField);
    const std::string key = decodeBase64(keyField);
    // The salt may have any length but zero; the key must have exactly kKeyLength bytes, because
    // the comparison below reads that many from both sides.
    if (salt.empty() || key.size() != kKeyLength)
        return false;

    const auto derived = pbkdf2_hmac_sha256(password, salt, *iterations, kKeyLength);
    if (!derived)
        return false;
    return CRYPTO_memcmp(derived->data(), key.data(), kKeyLength) == 0;
}

} // namespace

std::optional<std::string> random_salt(size_t n)
{
    // RAND_bytes takes its count as an int, which 2^31 would overflow.
    if (n >= (size_t(1) << 31))
        return std::nullopt;
    std::string salt(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(n)) != 1)
        return std::nullopt;
    return salt;
}

std::optional<std::string> pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, int iterations,
                                              size_t length)
{
    // The lengths are bounded before the casts to int below.
    if (length == 0 || length > size_t(INT_MAX) || iterations < 1 || password.size() > size_t(INT_MAX) ||
        salt.size() > size_t(INT_MAX))
        return std::nullopt;
    // An empty view may carry no pointer at all; OpenSSL wants one.
    const char* pass = password.data() ? password.data() : "";
    const auto* saltBytes = reinterpret_cast<const unsigned char*>(salt.data() ? salt.data() : "");
    std::string key(length, '\0');
    if (PKCS5_PBKDF2_HMAC(pass, int(password.size()), saltBytes, int(salt.size()), iterations, EVP_sha256(),
                          int(length), reinterpret_cast<unsigned char*>(key.data())) != 1)
        return std::nullopt;
    return key;
}

std::string password_digest(std::string_view password)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failure leaves the text empty, where a digest gives 64 characters.
    if (EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        length = 0;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(size_t(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: 0x3C becomes "3c".
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 0x0F]);
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return text;
}

std::optional<std::string> hash_password(std::string_view password)
{
    const auto salt = random_salt(kSaltLength);
    if (!salt)
        return std::nullopt;
    const auto key = pbkdf2_hmac_sha256(password, *salt, kIterations, kKeyLength);
    if (!key)
        return std::nullopt;
    return fmt::format("{}{}${}${}", kPrefix, kIterations, VUtils::base64Encode(salt->data(), salt->size()),
                       VUtils::base64Encode(key->data(), key->size()));
}

bool verify_password(std::string_view stored, std::string_view password)
{
    if (stored.size() < kPrefix.size())
        return false;
    if (stored.substr(0, kPrefix.size()) == kPrefix)
        return verifyPbkdf2(stored.substr(kPrefix.size()), password);
    // Both lengths are checked first, as CRYPTO_memcmp reads 64 bytes of each. A malformed text
    // with the prefix never gets here.
    return stored.size() == kLegacyLength && password.size() == kLegacyLength &&
           CRYPTO_memcmp(stored.data(), password.data(), kLegacyLength) == 0;
}

} // namespace VCrypto
