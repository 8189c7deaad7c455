/*
 * Turns one named single-row INSERT into multi-row statements and returns the new ids in row order
 * when asked. The statement's text is first split around its VALUES group, which is then repeated
 * for as many rows as one statement may carry. The database type, the client functions available
 * on the connection and the need for ids decide which path the rows take; SQLite goes row by row.
 * A separate function takes ids from a PostgreSQL sequence ahead of the insert.
 */
#include "vdbrows.h"

#include "vdbhandler.h"
#include "vdbmyrows.h"
#include "vdbpgrows.h"
#include "vdbprepared.h"
#include "vdbquery.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace VDb {

namespace {

constexpr qsizetype k_rows = 1000;
// PostgreSQL takes at most 65,535 parameters in a statement.
constexpr qsizetype k_values = 30000;

// The step between the ids of a MariaDB multi-row insert, 0 when they may have gaps; asked once per
// connection.
qint64 id_step(const Connection& connection)
{
    // One cache per thread, so it needs no lock. A step of 0 is kept as well, and a later change
    // of the server's settings goes unnoticed for a connection name already asked.
    thread_local QHash<QString, qint64> steps;
    const QString name = connection->name();
    if (const auto it = steps.constFind(name); it != steps.cend())
        return it.value();
    Query query(connection);
    query.exec(QStringLiteral("SELECT @@auto_increment_increment, @@innodb_autoinc_lock_mode"));
    // Lock modes 0 and 1 give a multi-row insert evenly spaced ids, so the increment is the step;
    // mode 2 may interleave them with other inserts, which yields 0.
    const qint64 step = query.next() && query.value(1).toInt() < 2 ? query.value(0).toLongLong() : 0;
    steps.insert(name, step);
    return step;
}

// The statement's text split around its VALUES group, whose named placeholders become "?" with
// the position each stands for.
using Shape = Priv::RowShape;

Shape shape_of(const Connection& connection, const char* name)
{
    const QString sql = connection.handler()->named_statement(name).sql();
    const QStringList names = Query::placeholders_in(sql);
    const qsizetype values = sql.indexOf(QLatin1StringView("VALUES"));
    // A missing VALUES or parenthesis is passed on as -1, so the one check of close covers every
    // case. The group ends at the first closing parenthesis, so its values can't hold parentheses
    // of their own.
    const qsizetype open = values < 0 ? -1 : sql.indexOf(QLatin1Char('('), values);
    const qsizetype close = open < 0 ? -1 : sql.indexOf(QLatin1Char(')'), open);
    if (close < 0)
        throw Exception(QStringLiteral("Statement %1 is no single-row insert").arg(QLatin1String(name)));
    Shape shape{sql.left(open), QString(), sql.mid(close + 1), {}};
    static const QRegularExpression placeholder(QStringLiteral(":[A-Za-z_][A-Za-z0-9_]*"));
    QString group = sql.mid(open, close + 1 - open);
    qsizetype from = 0;
    for (QRegularExpressionMatch m = placeholder.match(group); m.hasMatch(); m = placeholder.match(group, from)) {
        // The names are listed once each, so a repeated placeholder repeats its position:
        // (:a,:b,:a) becomes (?,?,?) with positions 0, 1, 0.
        const qsizetype position = names.indexOf(m.captured());
        if (position < 0)
            throw Exception(QStringLiteral("Statement %1 has no placeholder %2").arg(QLatin1String(name), m.captured()));
        shape.positions.append(int(position));
        group.replace(m.capturedStart(), m.capturedLength(), QStringLiteral("?"));
        // Goes on just behind the one-character "?" that replaced the name; the old end of the
        // match no longer fits the shortened text.
        from = m.capturedStart() + 1;
    }
    shape.group = group;
    return shape;
}

} // namespace

// An exception in a later chunk leaves the earlier chunks written until the caller rolls its
// transaction back.
std::vector<qint64> insert_rows(const Connection& connection, const char* name, const std::vector<QVariantList>& rows,
                                bool ids)
{
    std::vector<qint64> result;
    if (rows.empty())
        return result;
    result.reserve(rows.size());
    const bool mysql = connection.type() == Type::Mysql;
    const bool my_client = mysql && Priv::my_rows_available(connection);
    // The order of the tests keeps id_step from querying the server unless its answer decides the
    // path.
    if (connection.type() == Type::Sqlite || (ids && mysql && !my_client && id_step(connection) == 0)) {
        // SQLite's prepared statement costs no round trip; the others' ids have to come one by one.
        for (const QVariantList& row : rows) {
            Prepared statement(connection, name);
            for (qsizetype i = 0; i < row.size(); ++i)
                statement.bind(int(i), row[i]);
            statement.exec();
            if (ids)
                result.push_back(statement.last_insert_id());
        }
        return result;
    }
    const Shape shape = shape_of(connection, name);
    if (connection.type() == Type::Psql && Priv::pg_rows_available(connection)) {
        // When the copy reports false, the same rows go through the multi-row insert below.
        if (std::vector<qint64> copied;
            Priv::pg_copy_rows(connection, shape.head, shape.group, shape.tail, shape.positions, rows, ids, copied))
            return copied;
        return Priv::pg_insert_rows(connection, connection.handler()->name().toUtf8() + '/' + name, shape.head,
                                    shape.group, shape.tail, shape.positions, rows, ids);
    }
    const qsizetype per_row = std::max<qsizetype>(1, shape.positions.size());
    // With 12 placeholders a row, 30000 / 12 = 2500 is capped at 1000 rows; with 50 it is 600. The
    // inner maximum keeps at least one row per statement, or the loop would not advance.
    const qsizetype chunk = std::min(k_rows, std::max<qsizetype>(1, k_values / per_row));
    if (my_client)
        return Priv::my_insert_rows(connection, connection.handler()->name().toUtf8() + '/' + name, shape, rows, chunk,
                                    ids, ids ? id_step(connection) : 0);
    for (std::size_t first = 0; first < rows.size(); first += std::size_t(chunk)) {
        const std::size_t count = std::min(rows.size() - first, std::size_t(chunk));
        const QString sql = shape.text(count);
        // Full chunks repeat their text: prepared once per connection.
        Query query(connection);
        query.setForwardOnly(true);
        // The key doesn't hold the row count, so only full chunks may use it; a shorter last chunk
        // has another text.
        if (count == std::size_t(chunk))
            query.prepare_kept(QByteArray("vdbrows/") + connection.handler()->name().toUtf8() + '/' + name, sql);
        else
            query.prepare(sql);
        // Counts on across the rows: with three placeholders a row, the second row starts at 3.
        int at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const QVariantList& row = rows[first + i];
            for (const int position : shape.positions)
                query.bind(at++, row.value(position));
        }
        query.exec();
        if (!ids)
            continue;
        std::vector<qint64> chunk_ids;
        chunk_ids.reserve(count);
        if (mysql) {
            // MariaDB reports the first id of the statement: from 101 with a step of 2, three rows
            // get 101, 103 and 105. If fewer rows were written, the list stays empty and the count
            // check below throws.
            const qint64 first_id = query.lastInsertId().toLongLong();
            if (query.numRowsAffected() == int(count)) {
                for (std::size_t i = 0; i < count; ++i)
                    chunk_ids.push_back(first_id + qint64(i) * id_step(connection));
            }
        } else {
            while (query.next())
                chunk_ids.push_back(query.value(0).toLongLong());
        }
        if (chunk_ids.size() != count)
            throw Exception(QStringLiteral("%1 ids came back for %2 rows").arg(chunk_ids.size()).arg(count));
        // Ids are given in the order of the rows; the order they come back in is not promised.
        std::sort(chunk_ids.begin(), chunk_ids.end());
        result.insert(result.end(), chunk_ids.begin(), chunk_ids.end());
    }
    return result;
}

std::vector<qint64> reserve_ids(const Connection& connection, const QString& table, qsizetype count)
{
    std::vector<qint64> ids;
    if (count <= 0)
        return ids;
    ids.reserve(std::size_t(count));
    Query query(connection);
    query.setForwardOnly(true);
    // The sequence's name is looked up once, not once per id.
    query.prepare(QStringLiteral("WITH s AS MATERIALIZED (SELECT pg_get_serial_sequence(?, 'id')::regclass AS seq) "
                                 "SELECT nextval(s.seq) FROM s, generate_series(1, ?)"));
    // The count is bound as a 64-bit integer for generate_series, which makes one row, and so one
    // nextval, per id.
    query.bind(0, table).bind(1, qlonglong(count));
    query.exec();
    while (query.next())
        ids.push_back(query.value(0).toLongLong());
    query.finish();
    if (qsizetype(ids.size()) != count)
        throw Exception(QStringLiteral("%1 ids reserved for %2 rows").arg(ids.size()).arg(count));
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace VDb
