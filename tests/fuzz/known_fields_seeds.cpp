// Writes the seed inputs of known_fields_fuzz into a folder.
//   known_fields_seeds <folder>

#include "known_fields_check.h"

#include <fstream>
#include <iostream>

// Numbers the files from 1 in the order of walkcheck::seeds() and stops at the first failed write
// with status 1, leaving the earlier files in place; the folder must already exist.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: known_fields_seeds <folder>\n";
        return 2;
    }
    int n = 0;
    for (const std::string& seed : walkcheck::seeds()) {
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(++n), std::ios::binary);
        out.write(seed.data(), std::streamsize(seed.size()));
        // The flush shows a failed open as well as a failed buffered write.
        if (!out.flush()) {
            std::cerr << "known_fields_seeds: cannot write into " << argv[1] << "\n";
            return 1;
        }
    }
    return 0;
}
