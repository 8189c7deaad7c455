#pragma once
// The command line of ctdump: the output modes, the output file and the one dump file.

#include <QSet>
#include <QString>

#include <cstdint>
#include <cstdio>

namespace CT {

class Options
{
public:
    enum Mode : int { Text = 1, Sqlite = 2, Headers = 3, Binary = 4, Dump = 5, Json = 6 };

    // Walks the command line in order; false when the run ends here (help, version or an error),
    // with the status to exit with in exitStatus. Messages go to `out` and `err`.
    bool parse(int argc, char** argv, FILE* out = stdout, FILE* err = stderr);

    // The usage text for the program name; the name as the first command-line word gives it, every
    // leading "." and "/" removed.
    static void usage(FILE* stream, const char* program);
    static void printVersion(FILE* stream);
    static const char* programName(const char* argv0);

    uint8_t exitStatus = 0;
    QString outputFile;
    QSet<int> modes;
    QString dumpFile;
};

} // namespace CT
