/*
 * Makes tokens from 32 random bytes in base64url text, with an expiry time.
 */
#include "VAccessToken.h"

#include "VTime.h"
#include "VUtils.h"

#include <openssl/rand.h>

namespace VAccessToken {

bool init()
{
    unsigned char probe[16];
    return RAND_bytes(probe, sizeof probe) == 1;
}

Token generate(int lifetime, bool /*kiteAllowed*/)
{
    unsigned char bytes[32];
    // A failed random source gives a token with empty text and expiry 0.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    Token t;
    t.text = VUtils::base64urlEncode(bytes, sizeof bytes);
    t.expires = VTime::now().sec + (lifetime > 0 ? lifetime : 0);
    return t;
}

} // namespace VAccessToken
