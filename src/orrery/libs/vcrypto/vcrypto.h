#pragma once
// Password hashing for the user database: PBKDF2-HMAC-SHA256 stored as
// "$pbkdf2-sha256$<iterations>$<salt base64>$<key base64>". Nothing here throws: a failure is
// no value, or false from verify_password.

#include "vcrypto_export.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace VCrypto {

// n random bytes; no value for n of 2^31 or more or when the random source fails.
VCRYPTO_EXPORT std::optional<std::string> random_salt(size_t n);

VCRYPTO_EXPORT std::optional<std::string> pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                                                             int iterations, size_t length);

// The lower-case hexadecimal SHA-256 of the password's bytes (UTF-8): what a login is checked
// with and what the stored hash is made from, by the daemon and by the control tool alike.
VCRYPTO_EXPORT std::string password_digest(std::string_view password);

// A new stored text with a fresh salt and 600000 iterations.
VCRYPTO_EXPORT std::optional<std::string> hash_password(std::string_view password);

// Whether password matches the stored text; the stored text comes first. A stored text without
// the scheme prefix is a legacy 64-character value compared as it is.
VCRYPTO_EXPORT bool verify_password(std::string_view stored, std::string_view password);

} // namespace VCrypto
