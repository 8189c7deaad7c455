#pragma once
// libpq's session under a PostgreSQL connection of Qt's, for the paths that drive it directly (in
// the connection's own transaction).

#include "vdbconnection.h"

#include <charconv>
#include <cmath>
#include <string>

struct pg_conn;

namespace VDb::Priv {

// The session, or null when the connection is no PostgreSQL one or this build lacks libpq.
pg_conn* pg_session(const VDb::Connection& handle);

// A number in PostgreSQL's text form, as COPY and text parameters both take it.
template <typename T>
void pg_append_number(std::string& out, T value)
{
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, std::size_t(end - digits));
}

inline void pg_append_double(std::string& out, double value)
{
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value < 0 ? "-Infinity" : "Infinity";
    else
        pg_append_number(out, value); // the shortest text that reads back as the same double
}

} // namespace VDb::Priv
