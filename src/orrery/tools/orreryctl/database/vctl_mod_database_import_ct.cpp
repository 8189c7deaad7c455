#include "vctl_mod_database_import_base.h"

namespace OrreryCtl::Database {

namespace {

enum Map { Targets, Nodes };

// A trace whose target and node are both unknown is named by its target.
const ImportReference trace_references[] = {
    {9, Targets, nullptr, false, "Code tracing trace with unknown target ID {} ignored"},
    {10, Nodes, nullptr, false, "Code tracing trace with unknown node ID {} ignored"},
};

// File names are stored as the file carries them: code tracing itself keeps its files inside its
// folder, whatever its catalogue says.
const ImportTable codetracing_tables[] = {
    {.table = "targets", .kinds = "itt", .store = "store-target", .map = Targets, .duplicate = "Duplicate target ID {}"},
    {.table = "nodes", .kinds = "it", .store = "store-node", .map = Nodes, .duplicate = "Duplicate node ID {}"},
    {.table = "traces", .kinds = "iiiiiiiitiiititi", .store = "store-trace", .references = trace_references},
};

const char* const codetracing_clear_order[] = {"traces", "nodes", "targets"};

const ImportLayout codetracing_layout{codetracing_tables, codetracing_clear_order, "Failed to clean up '{}.{}': {}",
                                      "Unknown table '{1}.{0}'", 2};

} // namespace

ImportCt::ImportCt(ImportFile* file) : ImportBase(file, codetracing_database, codetracing_layout) {}

} // namespace OrreryCtl::Database
