#pragma once
// Random access tokens for logged-in sessions.

#include <cstdint>
#include <string>

namespace VAccessToken {

struct Token {
    std::string text;
    int64_t expires = 0; // whole seconds since the Unix epoch
};

// Checks that the random source works; call once before the first generate.
bool init();
// A fresh 256-bit random token valid for lifetime seconds; the request-inspection flag is
// kept by the session, not in the token.
Token generate(int lifetime, bool kiteAllowed);

} // namespace VAccessToken
