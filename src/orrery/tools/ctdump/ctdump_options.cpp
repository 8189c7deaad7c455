/*
 * Turns the command line of ctdump into the fields of an Options object that the run then reads.
 * parse() walks the words once, from left to right, and acts on each as it meets it, so the first
 * word that is wrong or asks for help or the version decides how the walk ends. What concerns the
 * line as a whole, a missing dump file and the default mode, is settled after the last word.
 */
#include "ctdump_options.h"

#include <VCmdLine.h>
#include <VLogger.h>
#include <fmt/format.h>

#include <string>

#ifndef ORRERY_RELEASE
// Stands in only when the build defines no ORRERY_RELEASE; printVersion() prints it through "%s",
// so a definition has to be a string.
#define ORRERY_RELEASE "0.0.0"
#endif

namespace CT {

namespace {

// A new option needs an entry here, a line in k_usage and a case in the letter switch of parse(),
// which passes over letters it does not know. The entry of zeros and nulls stays last.
const VCmdLine::Option k_options[] = {
    {'B', "binary", VCmdLine::NoArgument},  {'D', "dump", VCmdLine::NoArgument},
    {'H', "headers", VCmdLine::NoArgument}, {'h', "help", VCmdLine::NoArgument},
    {'J', "json", VCmdLine::NoArgument},    {'o', "output", VCmdLine::RequiredArgument},
    {'S', "sqlite", VCmdLine::NoArgument},  {'T', "text", VCmdLine::NoArgument},
    {'V', "version", VCmdLine::NoArgument}, {'v', nullptr, VCmdLine::NoArgument},
    {0, nullptr, 0},
};

constexpr const char* k_usage =
    "USAGE: %1$s [args] <filename>\n\nProcesses the Code Trace file and outputs the content of it in the defined "
    "format.\n\nWhere [args] can be the following:\n"
    "  -B, --binary             Outputs the Code Trace binary data as hex.\n"
    "  -D, --dump               Dumps all the checkpoints in the Code Trace file.\n"
    "  -H, --headers            Dumps all the Code Trace file headers.\n"
    "  -h, --help               Print this help message and exit.\n"
    "  -J, --json               Outputs the Code Trace as a JSON document.\n"
    "  -o, --output <filename>  The output is stored to the file <filename>.\n"
    "  -S, --sqlite             Outputs the Code Trace as a SQLITE database.\n"
    "  -T, --text               Outputs the Code Trace using a human-readable text format.\n"
    "  -V, --version            Prints version information and exits.\n"
    "  -v                       Makes the Code Trace tool more verbose.\n"
    "                           Can be used multiple times to make it even more verbose.\n\n";

} // namespace

const char* Options::programName(const char* argv0)
{
    // Only leading characters go, not the directories: "./ctdump" gives "ctdump", but
    // "/usr/bin/ctdump" gives "usr/bin/ctdump". The result points into argv0 and lives as long as
    // it does.
    if (argv0 == nullptr)
        return "";
    while (*argv0 == '.' || *argv0 == '/')
        ++argv0;
    return argv0;
}

void Options::usage(FILE* stream, const char* program)
{
    // The text keeps its printf form: the program's name in place of "%1$s".
    std::string text(k_usage);
    for (size_t at = text.find("%1$s"); at != std::string::npos; at = text.find("%1$s", at))
        text.replace(at, 4, program);
    // Written with fputs, not fprintf, so a percent sign in the program's name is printed as it
    // stands.
    std::fputs(text.c_str(), stream);
}

void Options::printVersion(FILE* stream)
{
    std::fprintf(stream, "%s Code Trace tool version %s\n", "Orrery", ORRERY_RELEASE);
    std::fprintf(stream, "%s\n", "Prints a code-trace dump file as text, checkpoints, JSON or hexadecimal.");
}

bool Options::parse(int argc, char** argv, FILE* out, FILE* err)
{
    const char* program = programName(argc > 0 ? argv[0] : nullptr);
    // Every error takes this way out: message, then usage, both to `err`, and status 1. It returns
    // false so that a caller can end the walk with "return fail(...)".
    const auto fail = [&](const std::string& message) {
        std::fputs(message.c_str(), err);
        usage(err, program);
        exitStatus = 1;
        return false;
    };
    const VCmdLine cmd(k_options, argc, argv);
    for (auto it = cmd.begin(); it != cmd.end(); ++it) {
        // Sorts out what is no known option first; only the default case goes on to the letters
        // below, and the dump file's name skips them with `continue`.
        switch (it->code) {
        case VCmdLine::NotAnOption:
            if (!dumpFile.isEmpty())
                return fail("Multiple Code Trace files are not supported.\n\n");
            dumpFile = QString::fromLocal8Bit(it->text);
            continue;
        case VCmdLine::UnknownOption:
            return fail(fmt::format("Unknown command line option {}.\n\n", it->text));
        case VCmdLine::MissingArgument:
            return fail(fmt::format("Command line option {} requires an argument.\n\n", it->text));
        default:
            break;
        }
        switch (it->letter) {
        case 'B':
            modes.insert(Binary);
            break;
        case 'D':
            modes.insert(Dump);
            break;
        case 'H':
            modes.insert(Headers);
            break;
        case 'J':
            modes.insert(Json);
            break;
        case 'S':
            modes.insert(Sqlite);
            break;
        case 'T':
            modes.insert(Text);
            break;
        case 'o':
            // A repeated -o replaces the name before it, while repeated modes add up in the set.
            outputFile = QString::fromLocal8Bit(it->argument);
            break;
        case 'v':
            // Takes effect at once, and each further -v raises the verbosity again.
            VLogger::increaseMaxVerbosity();
            break;
        case 'h':
            // Returns before the check for a dump file, so "ctdump -h" alone ends with status 0.
            usage(out, program);
            exitStatus = 0;
            return false;
        case 'V':
            printVersion(out);
            exitStatus = 0;
            return false;
        default:
            break;
        }
    }
    // Can only be asked after the walk, since the file's name may stand before, between or after
    // the options.
    if (dumpFile.isEmpty())
        return fail("Missing Code Trace file name.\n\n");
    // Text is a default, not an addition: with -J alone the set holds just Json.
    if (modes.isEmpty())
        modes.insert(Text);
    return true;
}

} // namespace CT
