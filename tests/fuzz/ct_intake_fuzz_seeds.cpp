// Writes the seed corpus of ct_intake_fuzz into the folder given: whole traces of one and of
// several requests in both chunkings, a request that ends early, stray and repeated parts.
//   ct_intake_fuzz_seeds <folder>

#include "ct_intake_input.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void trace(Bytes& b, uint8_t id, bool halves, bool end = true)
{
    b.insert(b.end(), {ctintake::Start, id, ctintake::Header, id, 0});
    if (halves)
        b.insert(b.end(), {ctintake::Data, id, 1, ctintake::Data, id, 2, ctintake::AddData, id, 1, ctintake::AddData, id, 2});
    else
        b.insert(b.end(), {ctintake::Data, id, 0, ctintake::AddData, id, 0});
    if (end)
        b.insert(b.end(), {ctintake::End, id});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    std::vector<Bytes> seeds(5);
    trace(seeds[0], 0, false);
    trace(seeds[1], 1, true);
    trace(seeds[1], 2, false, false);
    seeds[1].insert(seeds[1].end(), {ctintake::Settle, 0});
    seeds[2].insert(seeds[2].end(), {ctintake::Start, 3, ctintake::Header, 3, 0, ctintake::Data, 3, 0, ctintake::End, 3,
                                     ctintake::AddData, 3, 0});
    seeds[3].insert(seeds[3].end(), {ctintake::Header, 4, 0, ctintake::Header, 4, 0, ctintake::Data, 4, 0,
                                     ctintake::AddData, 4, 0, ctintake::AddData, 5, 0});
    trace(seeds[4], 9, false);
    trace(seeds[4], 10, true);
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            return 1;
        std::fwrite(seeds[i].data(), 1, seeds[i].size(), f);
        std::fclose(f);
    }
    return 0;
}
