/*
 * Loads users, groups, services and the links between them into the target database. ImportBase
 * does the reading from the tables below; the membership and permission records join ids whose new
 * values come from the three maps, so services, groups and users have to be read before them.
 */
#include "vctl_mod_database_import_base.h"

#include <VLogger.h>

namespace OrreryCtl::Database {

namespace {

enum Map { Services, Groups, Users };

// A membership record has no ID of its own, so its references start at position 0: the user first,
// then the group.
const ImportReference membership_references[] = {
    {0, Users, nullptr, false, "User group record with unknown user ID {} ignored"},
    {1, Groups, nullptr, false, "User group record with unknown group ID {} ignored"},
};

// Group and service take positions 0 and 1; the permission bits at position 2 are checked against
// permission_ranges.
const ImportReference permission_references[] = {
    {0, Groups, nullptr, false, "Group permissions record with unknown group ID {} ignored"},
    {1, Services, nullptr, false, "Group permissions record with unknown service ID {} ignored"},
};

// Three permission bits: read, write, execute.
const ImportRange permission_ranges[] = {{2, 0, 7}};

// Groups and users keep their exported ids when ids are retained; services never do.
const ImportTable user_tables[] = {
    {.table = "services", .kinds = "itt", .store = "store-service", .map = Services,
     .duplicate = "Duplicate service ID {}"},
    {.table = "groups", .kinds = "ibbtt", .store = "store-group", .map = Groups, .duplicate = "Duplicate group ID {}",
     .retainable = true},
    {.table = "users", .kinds = "ibbtttbii", .store = "store-user", .map = Users, .duplicate = "Duplicate user ID {}",
     .retainable = true},
    {.table = "user_groups", .kinds = "ii", .store = "store-user-group", .references = membership_references,
     .id_first = false},
    {.table = "permissions", .kinds = "iii", .store = "store-permission", .references = permission_references,
     .id_first = false, .ranges = permission_ranges},
};

// The two link tables go first, since their rows refer to the three tables after them.
const char* const user_clear_order[] = {"permissions", "user_groups", "services", "groups", "users"};

const ImportLayout user_layout{user_tables, user_clear_order, "Failed to clean up '{}.{}': {}", "Unknown table '{0}'", 3};

} // namespace

ImportUser::ImportUser(ImportFile* file) : ImportBase(file, user_database, user_layout) {}

// The completion message is logged only when the base class has succeeded.
bool ImportUser::clear_tables()
{
    if (!ImportBase::clear_tables())
        return false;
    VLOG(VLogger::Info, "'{}' database cleanup completed", name());
    return true;
}

} // namespace OrreryCtl::Database
