#pragma once
// libpq's session under a PostgreSQL connection of Qt's, for the paths that drive it directly (in
// the connection's own transaction).

#include "vdbconnection.h"

struct pg_conn;

namespace VDb::Priv {

// The session, or null when the connection is no PostgreSQL one or this build lacks libpq.
pg_conn* pg_session(const VDb::Connection& handle);

} // namespace VDb::Priv
