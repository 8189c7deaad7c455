/*
 * Gives the shared export base the statements and sections for services, groups, users and the two
 * tables that link them. There is no code beyond the constructor, so what gets exported is decided
 * by these lists alone. Three tables have an id of their own; user_groups and permissions consist
 * of ids from those three plus, for the latter, the permissions value.
 */
#include "vctl_mod_database_export_base.h"

namespace OrreryCtl::Database {

namespace {

// The export runs the get- statements, the import the others. An insert whose new id the import
// reads ends in {returning id}, without which PostgreSQL reports none.
const VDb::NamedStatement user_statements[] = {
    {"get-services", "\nSELECT\n    id,\n    name,\n    comment\nFROM {prefix}_services ORDER BY id\n"},
    {"get-groups", "\nSELECT\n    id,\n    is_default,\n    is_disabled,\n    name,\n    comment\nFROM {prefix}_groups ORDER BY id\n"},
    {"get-users", "\nSELECT\n    id,\n    is_default,\n    is_disabled,\n    name,\n    hash,\n    comment,\n    is_locked,\n"
                  "    last_failed_login_sec,\n    failed_count\nFROM {prefix}_users ORDER BY id\n"},
    {"get-user-groups", "\nSELECT\n    user_id,\n    group_id\nFROM {prefix}_user_groups\n"},
    {"get-permissions", "\nSELECT\n    group_id,\n    service_id,\n    permissions\nFROM {prefix}_permissions\n"},
    {"delete-permissions", "\nDELETE FROM {prefix}_permissions\n"},
    {"delete-services", "\nDELETE FROM {prefix}_services\n"},
    {"delete-user-groups", "\nDELETE FROM {prefix}_user_groups\n"},
    {"delete-groups", "\nDELETE FROM {prefix}_groups\n"},
    {"delete-users", "\nDELETE FROM {prefix}_users\n"},
    {"store-service", "\nINSERT INTO {prefix}_services\n    (name, comment)\nVALUES\n    (?, ?)\n{returning id}"},
    {"store-group", "\nINSERT INTO {prefix}_groups\n    (is_default, is_disabled, name, comment)\nVALUES\n    (?, ?, ?, ?)\n{returning id}"},
    {"store-group-with-id",
     "\nINSERT INTO {prefix}_groups\n    (is_default, is_disabled, name, comment, id)\nVALUES\n    (?, ?, ?, ?, ?)\n"},
    {"store-user",
     "\nINSERT INTO {prefix}_users\n    (is_default, is_disabled, name, hash, comment, is_locked, last_failed_login_sec, "
     "failed_count)\nVALUES\n    (?, ?, ?, ?, ?, ?, ?, ?)\n{returning id}"},
    {"store-user-with-id",
     "\nINSERT INTO {prefix}_users\n    (is_default, is_disabled, name, hash, comment, is_locked, last_failed_login_sec, "
     "failed_count, id)\nVALUES\n    (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"},
    {"store-user-group", "\nINSERT INTO {prefix}_user_groups\n    (user_id, group_id)\nVALUES\n    (?, ?)\n"},
    {"store-permission", "\nINSERT INTO {prefix}_permissions\n    (group_id, service_id, permissions)\nVALUES\n    (?, ?, ?)\n"},
    {nullptr, nullptr},
};

// The link tables come last, because their rows hold ids from the sections before them:
// user_groups needs users and groups, permissions needs groups and services. Their SELECTs have no
// ORDER BY, so the database picks the row order and two exports of the same data may differ there.
const ExportTable user_tables[] = {
    {"services", "id,name,comment", "get-services", "itt"},
    {"groups", "id,is_default,is_disabled,name,comment", "get-groups", "ibbtt"},
    {"users", "id,is_default,is_disabled,name,hash,comment,is_locked,last_failed_login_sec,failed_count", "get-users",
     "ibbtttbii"},
    {"user_groups", "user_id,group_id", "get-user-groups", "ii"},
    {"permissions", "group_id,service_id,permissions", "get-permissions", "iii"},
};

} // namespace

// The two with-id inserts bind id as the last parameter, so the parameters before it keep the
// positions of the plain insert: nine instead of eight for a user, five instead of four for a
// group.
const DatabaseInfo user_database{"user", "2.1", "session.database_prefix", "user", user_statements, false};

// Passes on arrays of static storage duration, which outlive the export object.
ExportUser::ExportUser(ExportFile* file) : ExportBase(file, user_database, user_tables) {}

} // namespace OrreryCtl::Database
