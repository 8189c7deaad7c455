/*
 * Registers the three access commands, hands the arguments to the generic dispatch and lends the
 * commands one shared user database, which is opened only when a command first asks for it.
 */
#include "module_access.h"

#include "access_command_group.h"
#include "access_command_service.h"
#include "access_command_user.h"
#include "access_db.h"
#include "orreryctl_line_check.h"

namespace OrreryCtl {

ModuleAccess::ModuleAccess(App* app)
    : Module(app, QStringLiteral("access"), QStringLiteral("Manage RBAC users, groups and roles"))
{
    add_command(new AccessCommandGroup(this));
    add_command(new AccessCommandService(this));
    add_command(new AccessCommandUser(this));
}

// Defined here, where AccessDb is a complete type: the header only declares it, and the unique_ptr
// needs the full type to delete it.
ModuleAccess::~ModuleAccess() = default;

void ModuleAccess::print_help()
{
    print_help_layout("\nManages Role-Based Access Control users, groups and roles\n\nUSAGE:\n"
                      "  {0} {1} <command> [<flags>]\n\nCOMMANDS:\n");
}

Result ModuleAccess::execute(QStringList& args)
{
    static constexpr DispatchTexts texts{"\nMissing command for module '{}'\n",
                                         "\nInvalid option '{}' for module '{}'\n",
                                         "\nInvalid command '{}' for module '{}'\n"};
    return dispatch_children(args, texts, stdout);
}

AccessDb* ModuleAccess::access_db()
{
    LineCheck::work_begins();
    if (!m_db) {
        // Held locally until it is open, so a failed attempt leaves m_db null and the next call
        // starts afresh.
        auto db = std::make_unique<AccessDb>(this);
        if (!db->open())
            return nullptr;
        m_db = std::move(db);
    }
    return m_db.get();
}

} // namespace OrreryCtl
