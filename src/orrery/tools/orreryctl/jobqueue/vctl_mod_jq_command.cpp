/*
 * Serves a command that groups subcommands and takes its help from format texts given at
 * construction. A leading flag is compared with the reference flags and prints the matching text
 * or a refusal; everything else goes to the subcommand dispatch. All texts pass through one
 * printing helper that fills in the names.
 */
#include "vctl_mod_jq_command.h"

#include "orreryctl_app.h"
#include "orreryctl_module.h"
#include "orreryctl_options.h"
#include "orreryctl_output.h"
#include "vctl_mod_jq_args.h"

namespace OrreryCtl::JQ {

// Header and trailer are kept as plain pointers, so the texts must outlive the command, as string
// literals do.
ReferenceCommand::ReferenceCommand(Module* module, QString name, QString description, const char* header,
                                   const char* trailer, QList<Reference> references, FILE* refusals)
    : Command(module, std::move(name), std::move(description)),
      m_header(header),
      m_trailer(trailer),
      m_references(std::move(references)),
      m_refusals(refusals)
{
}

void ReferenceCommand::print_text(const char* text) const
{
    // The text itself is the format string, so a literal brace in it must be doubled.
    print_to(stdout, text, module()->app()->program_name(), module()->name(), name());
}

void ReferenceCommand::print_help()
{
    print_text(m_header);
    for (Command* child : children())
        child->print_help();
    print_text(m_trailer);
}

Result ReferenceCommand::run()
{
    print_text(m_header);
    print_child_names();
    print_text("\nRun '{0} {1} {2} --help' for more information.\n");
    return STOP_SUCCESS;
}

Result ReferenceCommand::execute(QStringList& args)
{
    if (args.isEmpty() || !is_flag(args.constFirst()))
        return dispatch_subcommand(args);
    for (const Reference& reference : m_references) {
        if (match_flag(args, QLatin1String(reference.flag), nullptr) == OPTION_MATCHED) {
            print_text(reference.text);
            return STOP_SUCCESS;
        }
    }
    print_to(m_refusals, "\nInvalid flag '{}' for the command '{}'\n", args.constFirst(), name());
    return STOP_FAILURE;
}

} // namespace OrreryCtl::JQ
