#pragma once
// What the queue and job commands share: a full help that holds every subcommand's own help, a
// short usage that lists the subcommands with their aliases, reference flags ("--help-flags")
// printed whole, and the subcommands dispatched in turn.

#include "orreryctl_command.h"

#include <QList>

#include <cstdio>

// The first paragraphs of the queue and job commands' help trailers, a literal to join with theirs.
#define REFERENCE_COMMAND_TRAILER_START                                                                       \
    "\nRun '{0} {1} {2} --help-flags' for more information on flags.\n"                                     \
    "\nThe Orrery daemon must be running for these commands to work.\n"                                     \
    "\nQUEUE:\n"                                                                                             \
    "\n  A queue identifier is either the queue name or the numeric queue ID value.\n"                       \
    "  In case of ambiguity, the queue identifier can be prefixed with 'name:' or 'id:'.\n"                  \
    "  The default queue can always be identified as a queue with the ID value 0.\n"

namespace OrreryCtl::JQ {

class ReferenceCommand : public Command
{
    Q_OBJECT

public:
    // A flag matched whole and the fmt text it prints, with {0} the program, {1} the module and
    // {2} the command.
    struct Reference {
        const char* flag;
        const char* text;
    };

    // `header` and `trailer` are fmt texts like the references'; other flags are refused on
    // `refusals`.
    ReferenceCommand(Module* module, QString name, QString description, const char* header, const char* trailer,
                     QList<Reference> references, FILE* refusals);

    void print_help() override;
    // The short usage; 257.
    Result run() override;
    // A reference (257), a refused flag (256), or the subcommands in turn.
    Result execute(QStringList& args) override;

private:
    void print_text(const char* text) const;

    const char* m_header;
    const char* m_trailer;
    QList<Reference> m_references;
    FILE* m_refusals;
};

} // namespace OrreryCtl::JQ
