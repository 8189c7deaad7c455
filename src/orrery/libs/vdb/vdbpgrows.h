#pragma once
// Many rows of one insert on PostgreSQL straight through libpq, on the connection's own session:
// the values go as parameters in text form (bytes in binary), with none of Qt's work per value
// (QPSQL writes every value of a prepared statement into an EXECUTE text). Full chunks of rows run a
// statement prepared once per session; a lost connection closes the session, and with it the
// record of what was prepared there.

#include "vdbconnection.h"

#include <QList>
#include <QString>
#include <QVariant>

#include <vector>

namespace VDb::Priv {

// True when `connection` can take pg_insert_rows.
bool pg_rows_available(const VDb::Connection& connection);

// Writes `rows` with the statement `head` + "group, group, ..." + `tail`, where each "?" of `group`
// stands for the value at the next of `positions` in a row. Up to 1,000 rows per statement; with
// `ids`, the statement returns the new ids (RETURNING id), given in the order of the rows.
// `name` names the statement on the session. Throws ConnectionLost when the session broke,
// Exception with the server's error otherwise.
std::vector<qint64> pg_insert_rows(const VDb::Connection& connection, const QByteArray& name, const QString& head,
                                   const QString& group, const QString& tail, const QList<int>& positions,
                                   const std::vector<QVariantList>& rows, bool ids);

// Writes `rows` as pg_insert_rows would, with one COPY when the statement is a plain insert of its
// columns (`head` "INSERT INTO table (columns) VALUES ", a `group` of "?" alone, no `tail` but
// RETURNING id): the server parses no statement per row. With `ids`, they are taken from the table's
// sequence first and written with the rows. False, with nothing written, when the statement is
// more than that. Throws as pg_insert_rows.
bool pg_copy_rows(const VDb::Connection& connection, const QString& head, const QString& group, const QString& tail,
                  const QList<int>& positions, const std::vector<QVariantList>& rows, bool ids,
                  std::vector<qint64>& result);

} // namespace VDb::Priv
