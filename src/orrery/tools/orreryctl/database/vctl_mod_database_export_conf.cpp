/*
 * Supplies the SQL and the section layout with which the base writer turns the conf database into
 * three table sections. Each conf_tables row names a select from conf_statements, and the base
 * formats its result column by column from the kind letters. Select list, column header and
 * letters must therefore keep one order.
 */
#include "vctl_mod_database_export_base.h"

namespace OrreryCtl::Database {

namespace {

// The export runs the get- statements, the import the others. An insert whose new id the import
// reads ends in {returning id}, without which PostgreSQL reports none.
const VDb::NamedStatement conf_statements[] = {
    {"get-properties", "\nSELECT\n    {prop_key},\n    value\nFROM {prefix}_properties\nWHERE\n    {prop_key} != 'SCHEMA_VERSION'\n"},
    {"get-namespaces", "\nSELECT\n    id,\n    namespace\nFROM {prefix}_namespaces ORDER BY id\n"},
    {"get-values", "\nSELECT\n    id,\n    namespace_id,\n    {value_key},\n    value,\n    json_value\nFROM {prefix}_values ORDER BY id\n"},
    {"delete-properties", "\nDELETE FROM {prefix}_properties\nWHERE\n    {prop_key} != 'SCHEMA_VERSION'\n"},
    {"delete-namespaces", "\nDELETE FROM {prefix}_namespaces\n"},
    {"delete-values", "\nDELETE FROM {prefix}_values\n"},
    {"get-conf-id", "\nSELECT\n    value\nFROM {prefix}_properties\nWHERE\n    {prop_key}='id'\n"},
    {"store-namespace", "\nINSERT INTO {prefix}_namespaces\n    (namespace)\nVALUES\n    (?)\n{returning id}"},
    {"store-value", "\nINSERT INTO {prefix}_values\n    (namespace_id, {value_key}, value, json_value)\nVALUES\n    (?, ?, ?, ?)\n"},
    {nullptr, nullptr},
};

// Namespaces precede the values that carry their namespace_id. In iitxt the x writes value as
// base64, while json_value stays quoted text.
const ExportTable conf_tables[] = {
    {"properties", "key,value", "get-properties", "tt"},
    {"namespaces", "id,namespace", "get-namespaces", "it"},
    {"values", "id,namespace_id,key,value,json_value", "get-values", "iitxt"},
};

} // namespace

// The properties select skips SCHEMA_VERSION; 2.1 goes out on the SCHEMA line instead.
const DatabaseInfo conf_database{"conf", "2.1", "conf.database_prefix", "conf", conf_statements, false};

ExportConf::ExportConf(ExportFile* file) : ExportBase(file, conf_database, conf_tables) {}

} // namespace OrreryCtl::Database
