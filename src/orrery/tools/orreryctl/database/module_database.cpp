/*
 * Registers the drop, export and test commands and leaves the choice between them to the generic
 * dispatch, so the module itself only supplies its help and error texts.
 */
#include "module_database.h"

#include "vctl_mod_database_drop.h"
#include "vctl_mod_database_export.h"
#include "vctl_mod_database_test.h"

namespace OrreryCtl {

ModuleDatabase::ModuleDatabase(App* app) : Module(app, QStringLiteral("database"), QStringLiteral("Manage the Orrery database"))
{
    // In the order of the help; import and migrate join between export and test.
    add_command(new Database::Drop(this));
    add_command(new Database::Export(this));
    add_command(new Database::Test(this));
}

void ModuleDatabase::print_help()
{
    print_help_layout("\nManages the Orrery database.\n\nUSAGE:\n  {0} {1} <command> [<flags>]\n\nCOMMANDS:\n");
}

Result ModuleDatabase::execute(QStringList& args)
{
    // The first text has one placeholder, for the module; the other two name the rejected word
    // first and the module second.
    static constexpr DispatchTexts texts{"\nMissing command for module '{}'\n",
                                         "\nInvalid option '{}' for module '{}'\n",
                                         "\nInvalid command or flag '{}' for module '{}'\n"};
    return dispatch_children(args, texts, stdout);
}

} // namespace OrreryCtl
