#pragma once
// RSA public keys from the modulus and exponent of a JSON Web Key, and the error of the crypto
// library that carries its queued reasons.

#include <QByteArray>
#include <QStringList>

#include <stdexcept>

typedef struct evp_pkey_st EVP_PKEY;

namespace OIDC::ssl {

class Error : public std::runtime_error
{
public:
    // Takes the calling thread's OpenSSL error queue, oldest first, and leaves it empty.
    explicit Error(const char* message);

    const QStringList& details() const { return m_details; }

private:
    QStringList m_details;
};

// A new key from big-endian unsigned bytes, owned by the caller (EVP_PKEY_free); throws Error.
EVP_PKEY* rsa_public_key(const QByteArray& modulus, const QByteArray& exponent);

} // namespace OIDC::ssl
