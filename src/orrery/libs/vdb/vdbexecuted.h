#pragma once
// How many statements the calling thread has run through VDb::Query so far: a piece of work's
// statements are the difference, which bounds its round trips to the server.

#include "vdb_export.h"

#include <QtGlobal>

namespace VDb {

VDB_EXPORT quint64 statements_executed_on_this_thread();

} // namespace VDb
