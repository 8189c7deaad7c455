#pragma once
// The change that the fuzz checks' unit tests make to their seeds, the way a fuzzer does: a few
// bytes changed, inserted, removed, repeated or cut, never the first byte (it picks the message).

#include <cstddef>
#include <random>
#include <string>

namespace inputmutation {

inline std::string mutated(std::string input, std::mt19937& random)
{
    auto below = [&](std::size_t n) { return n == 0 ? 0 : std::size_t(random() % n); };
    const int changes = 1 + int(random() % 4);
    for (int i = 0; i < changes && input.size() > 1; ++i) {
        const std::size_t at = 1 + below(input.size() - 1);
        switch (random() % 5) {
        case 0:
            input[at] = char(random());
            break;
        case 1:
            input.insert(at, 1, char(random()));
            break;
        case 2:
            input.erase(at, 1 + below(8));
            break;
        case 3: {
            const std::string piece = input.substr(at, 1 + below(16));
            input.insert(1 + below(input.size() - 1), piece);
            break;
        }
        default:
            input.resize(at);
        }
    }
    return input;
}

} // namespace inputmutation
