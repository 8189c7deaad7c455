#pragma once
// The SQL of the monitoring database: the creating statements of its tables and indexes, and every
// named statement that the store, the cleanup, the URL actions and the `mon` namespace run. The
// seven statements over the properties table come from libvdb's shared table.

#include <vdbhandler.h>

namespace Monitor::Statements {

// "01" to "33": the tables after the properties table, each followed by its indexes.
extern const VDb::NamedStatement init_tables[];

// Everything beyond the shared seven. The inserts whose new row id a caller reads end in
// {returning id}, so that PostgreSQL hands the id back from the insert itself.
extern const VDb::NamedStatement monitoring[];

} // namespace Monitor::Statements
