#pragma once
// libpq's session under a PostgreSQL connection of Qt's, for the paths that drive it directly (in
// the connection's own transaction).

#include "vdbconnection.h"

#include <QVariant>

#include <charconv>
#include <cmath>
#include <string>

struct pg_conn;

namespace VDb::Priv {

// The session, or null when the connection is no PostgreSQL one or this build lacks libpq.
pg_conn* pg_session(const VDb::Connection& handle);
// The same under a Qt connection.
pg_conn* pg_session(const QSqlDatabase& db);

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

// A bool or a number in PostgreSQL's text form; false, with nothing written, for any other value.
inline bool pg_append_scalar(std::string& out, const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        out += value.toBool() ? 't' : 'f';
        return true;
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        pg_append_number(out, value.toLongLong());
        return true;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        pg_append_number(out, value.toULongLong());
        return true;
    case QMetaType::Double:
    case QMetaType::Float:
        pg_append_double(out, value.toDouble());
        return true;
    default:
        return false;
    }
}

} // namespace VDb::Priv
