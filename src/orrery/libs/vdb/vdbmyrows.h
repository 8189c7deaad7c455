#pragma once
// Many-row inserts straight through the MariaDB C client on Qt's own session (so inside its
// transaction): a multi-row INSERT prepared once per session and chunk size, its parameters bound
// from the values as they are, where Qt's binding costs a QVariant, a QString and a conversion per
// value. Values always go as bound parameters.

#include "vdbconnection.h"

#include <QList>
#include <QString>
#include <QVariant>

#include <vector>

namespace VDb::Priv {

// A single-row INSERT split around its VALUES group, whose placeholders are "?" standing for the
// values at `positions` of a row.
struct RowShape {
    QString head, group, tail;
    QList<int> positions;

    // The statement for `rows` rows.
    QString text(std::size_t rows) const;
};

// True when `connection` is a MariaDB session that this library can drive itself.
bool my_rows_available(const VDb::Connection& connection);

// Writes `rows` in statements of up to `chunk` rows. With `ids`, the ids of the new rows in their
// order: the first insert id of each statement and `step` from one row to the next, checked against
// the affected rows; a `step` of 0 (ids not consecutive) sends the rows one by one. `key` names the
// statement among those kept per session. Throws Exception, ConnectionLost when the session broke.
std::vector<qint64> my_insert_rows(const VDb::Connection& connection, const QByteArray& key, const RowShape& shape,
                                   const std::vector<QVariantList>& rows, qsizetype chunk, bool ids, qint64 step);

} // namespace VDb::Priv
