#include "vctl_mod_database_export_base.h"

namespace OrreryCtl::Database {

namespace {

// The export runs the get- statements, the import the others. An insert whose new id the import
// reads ends in {returning id}, without which PostgreSQL reports none.
const VDb::NamedStatement codetracing_statements[] = {
    {"get-targets", "\nSELECT\n    id,\n    url_hash,\n    url\nFROM {prefix}_targets ORDER BY id\n"},
    {"get-nodes", "\nSELECT\n    id,\n    name\nFROM {prefix}_nodes ORDER BY id\n"},
    {"get-traces",
     "\nSELECT\n    id,\n    request_id,\n    dump_reason,\n    php_major_version,\n    php_minor_version,\n"
     "    php_release,\n    php_api_version,\n    time_usec,\n    method,\n    target_id,\n    node_id,\n    status,\n"
     "    filename,\n    size,\n    processed_filename,\n    processed_size\nFROM {prefix}_traces ORDER BY id\n"},
    {"delete-traces", "\nDELETE FROM {prefix}_traces\n"},
    {"delete-nodes", "\nDELETE FROM {prefix}_nodes\n"},
    {"delete-targets", "\nDELETE FROM {prefix}_targets\n"},
    {"store-target", "\nINSERT INTO {prefix}_targets (\n    url_hash,\n    url\n)\nVALUES (?,?)\n{returning id}"},
    {"store-node", "\nINSERT INTO {prefix}_nodes (\n    name\n)\nVALUES (?)\n{returning id}"},
    {"store-trace",
     "\nINSERT INTO {prefix}_traces (\n    request_id,\n    dump_reason,\n    php_major_version,\n"
     "    php_minor_version,\n    php_release,\n    php_api_version,\n    time_usec,\n    method,\n    target_id,\n"
     "    node_id,\n    status,\n    filename,\n    size,\n    processed_filename,\n    processed_size\n)\n"
     "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n"},
    {nullptr, nullptr},
};

// Targets and nodes come before the traces that refer to them. The file names are text only: the
// dump files and processed traces are not part of the export.
const ExportTable codetracing_tables[] = {
    {"targets", "id,url_hash,url", "get-targets", "itt"},
    {"nodes", "id,name", "get-nodes", "it"},
    {"traces",
     "id,request_id,dump_reason,php_major_version,php_minor_version,php_release,php_api_version,time_usec,method,"
     "target_id,node_id,status,filename,size,processed_filename,processed_size",
     "get-traces", "iiiiiiiitiiititi"},
};

} // namespace

const DatabaseInfo codetracing_database{"codetracing", "2.1", "codetracing.database_prefix", "codetracing",
                                        codetracing_statements, false};

ExportCt::ExportCt(ExportFile* file) : ExportBase(file, codetracing_database, codetracing_tables) {}

} // namespace OrreryCtl::Database
