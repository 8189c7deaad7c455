/*
 * Builds a public key through OpenSSL's parameter interface: the bytes become big numbers, a
 * builder turns these into a parameter list, and a key context makes the key from the list. The
 * intermediate objects sit in unique_ptr, so a throw at one step frees what the earlier steps
 * made; the finished key alone leaves as a raw pointer.
 */
#include "ox_oidc_rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace OIDC::ssl {

Error::Error(const char* message) : std::runtime_error(message)
{
    char buffer[1024];
    // ERR_get_error removes the entry it returns and gives 0 once the queue is empty. Entries left
    // behind would turn up in a later, unrelated Error on the same thread.
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, buffer, sizeof buffer);
        m_details.append(QString::fromLatin1(buffer));
    }
}

namespace {

template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// For example, the bytes 01 00 01 give 65537. Null when OpenSSL cannot allocate the number.
BIGNUM* big_number(const QByteArray& bytes)
{
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size()), nullptr);
}

} // namespace

EVP_PKEY* rsa_public_key(const QByteArray& modulus, const QByteArray& exponent)
{
    const BigNum n(big_number(modulus));
    const BigNum e(big_number(exponent));
    if (!n || !e)
        throw Error("Failed to create BIG number");
    const ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder)
        throw Error("Failed to create parameter builder");
    // The builder keeps pointers to e and n and copies the values in OSSL_PARAM_BLD_to_param, so
    // both must live until then.
    if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1)
        throw Error("Failed to push parameters");
    const Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params)
        throw Error("Failed to create parameters");
    const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0)
        throw Error("Failed to initialize key context");
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        throw Error("Failed to create RSA public key");
    return key;
}

} // namespace OIDC::ssl
