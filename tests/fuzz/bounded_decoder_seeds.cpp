// Writes the seed inputs of bounded_decoder_fuzz into a folder.
//   bounded_decoder_seeds <folder>

#include "bounded_decoder_check.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: bounded_decoder_seeds <folder>\n";
        return 2;
    }
    int n = 0;
    for (const std::string& seed : boundedcheck::seeds()) {
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(++n), std::ios::binary);
        out.write(seed.data(), std::streamsize(seed.size()));
        // Writes are buffered, so the stream is tested after a flush; a file that could not be
        // opened shows up here too. The folder must already exist, and seeds written before a
        // failure stay there.
        if (!out.flush()) {
            std::cerr << "bounded_decoder_seeds: cannot write into " << argv[1] << "\n";
            return 1;
        }
    }
    return 0;
}
