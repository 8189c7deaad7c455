#include "vctl_mod_jq_job_edit.h"

#include "orreryctl_app.h"
#include "orreryctl_module.h"
#include "orreryctl_output.h"

namespace OrreryCtl::JQ {

namespace {

// The options of add and update after their first lines.
const char* const JOB_OPTIONS =
    "      [-y,--yes]\n"
    "      [-u,--utc]\n"
    "      [--name NAME]\n"
    "      [-n,--now|-c,--cron CRON|-t,--time TIME]\n"
    "      [-z,--timezone TIMEZONE]\n"
    "      [--priority PRIORITY]\n"
    "      [--timeout SECONDS]\n"
    "      [--max-retries COUNT]\n"
    "      [--retry-algo fixed-delay|linear-backoff|exponential-backoff|\n"
    "                    exponential-jitter|decorrelated-jitter]\n"
    "      [--retry-delay SECONDS]\n"
    "      [--max-retry-delay SECONDS]\n"
    "      [--[no-]persist]\n"
    "      [--persist-output yes|no|error]\n"
    "      [--[no-]validate-ssl]\n"
    "      [--[http-]method get|post|put]\n"
    "      [--[http-]content-type json|url-encoded|vorn-server]\n"
    "      [--[http-]raw-body BODY]\n"
    "      [--[http-]headers KEY=VALUE[,...]]\n"
    "      [--[http-]query-args KEY=VALUE[,...]]\n"
    "      [--[http-]body-vars KEY=VALUE[,...]]\n"
    "      [--env KEY=VALUE[,...]]\n";

const char* const YES_UTC_FLAGS =
    "\n    Optionally answer 'yes' to the confirmation prompt by using the '--yes' flag.\n"
    "\n    Optionally display time values in UTC using the '--utc' flag.\n"
    "\n    Run '{0} {1} {2} --help-flags' for more information on flags.\n";

void print_job_help(const SubCommand& sub, const char* head, const char* paragraphs)
{
    const Module* module = sub.module();
    const QString& program = module->app()->program_name();
    const QString& command = sub.parent_command()->name();
    print_out("{}", head);
    print_out("{}", JOB_OPTIONS);
    print_out("{}", paragraphs);
    print_to(stdout, YES_UTC_FLAGS, program, module->name(), command);
}

} // namespace

JobAdd::JobAdd(Command* parent) : SubCommand(parent, QStringLiteral("add"), QStringLiteral("Add a job")) {}

void JobAdd::print_help()
{
    print_job_help(*this, "\n  add [QUEUE] --cli PATH-TO-SCRIPT|--http URL\n",
                   "\n    Add a new job to the default queue or to the specified queue.\n"
                   "\n    The job type must be given with '--cli' or '--http' followed by the script\n"
                   "    path or the request URL. The job runs immediately by default; '--cron' or\n"
                   "    '--time' schedule it otherwise.\n");
}

JobUpdate::JobUpdate(Command* parent) : SubCommand(parent, QStringLiteral("update"), QStringLiteral("Update a job"))
{
    add_alias(QStringLiteral("modify"));
    add_alias(QStringLiteral("edit"));
}

void JobUpdate::print_help()
{
    print_job_help(*this, "\n  update|modify|edit ID\n      [--cli PATH-TO-SCRIPT|--http URL]\n",
                   "\n    Update the job with the specified ID value.\n");
}

} // namespace OrreryCtl::JQ
