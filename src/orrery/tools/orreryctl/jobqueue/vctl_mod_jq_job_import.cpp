#include "vctl_mod_jq_job_import.h"

#include "orreryctl_output.h"

namespace OrreryCtl::JQ {

JobImport::JobImport(Command* parent) : SubCommand(parent, QStringLiteral("import"), QStringLiteral("Import jobs")) {}

void JobImport::print_help()
{
    print_out("\n  import [QUEUE] [-f,--file <filename>] [-u,--utc] [-y,--yes]\n"
              "\n    Import jobs to the default queue or the specified QUEUE.\n"
              "\n    The input must hold a single queue definition in the format of the output of\n"
              "    the 'queue export' subcommand. The queue definition itself is ignored: the jobs\n"
              "    go into the default queue or QUEUE.\n"
              "\n    With '--file' the jobs are read from the file, otherwise from standard input.\n"
              "\n    Optionally display time values in UTC using the '--utc' flag.\n"
              "\n    Optionally answer 'yes' to the confirmation prompt by using the '--yes' flag.\n"
              "    Required when reading from stdin (non-interactive import).\n");
}

} // namespace OrreryCtl::JQ
