/*
 * Writes many rows of one insert over the connection's own libpq session, in one of two ways.
 * pg_insert_rows cuts the rows into chunks, gathers each chunk's values in Params and sends them
 * as numbered parameters; a full chunk runs a prepared statement recorded on the connection, a
 * shorter one is sent with its text. pg_copy_rows takes only plain inserts, reserves the ids
 * beforehand and hands the rows to CopyIn; when it returns false nothing has been written, so a
 * caller can still go the first way.
 */
#include "vdbpgrows.h"

#include "vdbexception.h"
#include "vdbpgcopy.h"
#include "vdbpgsession.h"
#include "vdbprepared.h"
#include "vdbquery.h"
#include "vdbrows.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QStringEncoder>

#include <algorithm>
#include <memory>
#include <string>

#if defined(VDB_HAVE_LIBPQ)
#include <libpq-fe.h>
#endif

namespace VDb::Priv {

#if defined(VDB_HAVE_LIBPQ)

namespace {

constexpr std::size_t k_rows = 1000;
// PostgreSQL takes at most 65,535 parameters in a statement.
constexpr std::size_t k_values = 30000;
// Rows of large values go in smaller statements, far below the server's bound on a message.
constexpr std::size_t k_bytes = std::size_t(64) << 20;

// The values of one statement, each a NUL-terminated text (bytes: binary, with their length), in one
// buffer; null values have no text.
class Params
{
public:
    // Pointers from an earlier values() are dead after this: the next chunk overwrites the buffer
    // they point into.
    void clear()
    {
        m_buffer.clear();
        m_offsets.clear();
        m_lengths.clear();
        m_formats.clear();
    }

    void add(const QVariant& value)
    {
        // A null keeps its place in the vectors: offset -1 becomes a null pointer in values(),
        // which libpq sends as NULL, so the numbering $1, $2, ... stays in step.
        if (is_null(value)) {
            m_offsets.push_back(-1);
            m_lengths.push_back(0);
            m_formats.push_back(0);
            return;
        }
        const std::size_t start = m_buffer.size();
        int format = 0;
        if (value.typeId() == QMetaType::QByteArray) {
            // Format 1 is binary: libpq goes by the length, so zero bytes inside the array
            // survive. Text parameters are read up to their NUL instead.
            const QByteArray& bytes = *static_cast<const QByteArray*>(value.constData());
            m_buffer.append(bytes.constData(), std::size_t(bytes.size()));
            format = 1;
        } else if (value.typeId() == QMetaType::QString) {
            // In the form that Query binds, which it reads back as written (a NUL made into an escape).
            append_text(Query::stored_text(*static_cast<const QString*>(value.constData())));
        } else if (!pg_append_scalar(m_buffer, value)) {
            // pg_append_scalar wrote nothing for this type (a date, say), so Qt's own text of the
            // value goes instead.
            append_text(value.toString());
        }
        // An offset and no pointer, as the buffer may move while it grows. The length is taken
        // before the closing NUL is added. An empty text has length 0 but a real offset, which
        // keeps it apart from NULL.
        m_offsets.push_back(qsizetype(start));
        m_lengths.push_back(int(m_buffer.size() - start));
        m_formats.push_back(format);
        m_buffer += '\0';
    }

    // Pointers into the buffer, taken once it no longer grows.
    const char* const* values()
    {
        m_values.resize(m_offsets.size());
        for (std::size_t i = 0; i < m_offsets.size(); ++i)
            m_values[i] = m_offsets[i] < 0 ? nullptr : m_buffer.data() + m_offsets[i];
        return m_values.data();
    }
    const int* lengths() const { return m_lengths.data(); }
    const int* formats() const { return m_formats.data(); }
    int count() const { return int(m_offsets.size()); }
    std::size_t bytes() const { return m_buffer.size(); }

    // As Qt binds them: a null text or byte array is NULL.
    static bool is_null(const QVariant& value)
    {
        if (value.isNull())
            return true;
        // In Qt 6 a QVariant holding a null QString or QByteArray is not null itself, so these two
        // are asked for their own null state.
        if (value.typeId() == QMetaType::QString)
            return static_cast<const QString*>(value.constData())->isNull();
        if (value.typeId() == QMetaType::QByteArray)
            return static_cast<const QByteArray*>(value.constData())->isNull();
        return false;
    }

private:
    void append_text(QStringView text)
    {
        const std::size_t at = m_buffer.size();
        // requiredSpace is an upper bound: the buffer is grown to it, then cut back to where the
        // encoder stopped.
        m_buffer.resize(at + std::size_t(m_utf8.requiredSpace(text.size())));
        char* const end = m_utf8.appendToBuffer(m_buffer.data() + at, text);
        m_buffer.resize(std::size_t(end - m_buffer.data()));
    }

    std::string m_buffer;
    // These vectors run in parallel, one entry per value in the order of add(); offset -1 stands
    // for NULL.
    std::vector<qsizetype> m_offsets;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
    std::vector<const char*> m_values;
    QStringEncoder m_utf8{QStringEncoder::Utf8};
};

// The group's text around its "?" placeholders (none inside quotes).
QStringList pieces_of(const QString& group)
{
    // There is one piece more than there are placeholders: "(?, lower(?), 'a?')" gives "(", ",
    // lower(" and "), 'a?')". A doubled quote inside a literal flips the state twice and so leaves
    // it as it was.
    QStringList pieces(1);
    bool quoted = false;
    for (const QChar c : group) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (c == QLatin1Char('?') && !quoted)
            pieces.append(QString());
        else
            pieces.last() += c;
    }
    return pieces;
}

// The statement for `count` rows, its placeholders numbered $1, $2, ... in order.
QByteArray statement_text(const QString& head, const QStringList& pieces, const QString& tail, std::size_t count)
{
    QString sql = head;
    sql.reserve(head.size() + qsizetype(count) * (pieces.join(QString()).size() + 8 * pieces.size()) + tail.size());
    // Counts on across the rows: pieces "(", ", ", ")" and two rows give "($1, $2),($3, $4)", the
    // order in which Params received the values.
    int parameter = 0;
    for (std::size_t row = 0; row < count; ++row) {
        if (row > 0)
            sql += QLatin1Char(',');
        sql += pieces.first();
        for (qsizetype i = 1; i < pieces.size(); ++i) {
            sql += QLatin1Char('$') + QString::number(++parameter);
            sql += pieces[i];
        }
    }
    sql += tail;
    return sql.toUtf8();
}

std::string error_text(PGconn* conn, const PGresult* result)
{
    // Without a result, or with one that carries no message, the connection's own message is used.
    std::string text = result ? PQresultErrorMessage(result) : "";
    if (text.empty())
        text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? std::string("the rows could not be written") : text;
}

// Throws the server's error, as ConnectionLost (the connection closed, its prepared statements
// forgotten) when the session broke.
[[noreturn]] void fail(const VDb::Connection& connection, PGconn* conn, PGresult* result)
{
    // The SQLSTATE lies inside the result, so it is copied into the error before PQclear frees it.
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const QSqlError error(QStringLiteral("Unable to insert rows"), QString::fromStdString(error_text(conn, result)),
                          QSqlError::StatementError, QString::fromLatin1(state ? state : ""));
    PQclear(result);
    (*connection).raise(error);
}

} // namespace

bool pg_rows_available(const VDb::Connection& connection)
{
    return pg_session(connection) != nullptr;
}

std::vector<qint64> pg_insert_rows(const VDb::Connection& connection, const QByteArray& name, const QString& head,
                                   const QString& group, const QString& tail, const QList<int>& positions,
                                   const std::vector<QVariantList>& rows, bool ids)
{
    std::vector<qint64> result;
    (*connection).check_usable();
    PGconn* const conn = pg_session(connection);
    if (!conn)
        throw Exception("The rows need a PostgreSQL connection");
    const QStringList pieces = pieces_of(group);
    if (pieces.size() != positions.size() + 1)
        throw Exception(QStringLiteral("Statement %1 does not match its placeholders").arg(QLatin1String(name)));
    result.reserve(rows.size());
    // At least 1, as a group without placeholders would make the next line divide by zero.
    const std::size_t per_row = std::max<std::size_t>(1, std::size_t(positions.size()));
    // With 7 values per row, 30000 / 7 = 4285, so the limit of 1000 rows holds; with 40 values a
    // chunk is 750 rows.
    const std::size_t chunk = std::min(k_rows, std::max<std::size_t>(1, k_values / per_row));
    // Kept by the connection, which forgets it when it closes: a new session prepares it anew.
    const std::string kept = "vdbpgrows/" + name.toStdString();
    Params params;
    for (std::size_t first = 0; first < rows.size();) {
        params.clear();
        std::size_t count = 0;
        // The first row goes in whatever its size, so each pass moves on. Further rows are added
        // while the bytes so far are below 64 MiB; the last one may pass that.
        for (; first + count < rows.size() && count < chunk && (count == 0 || params.bytes() < k_bytes); ++count) {
            const QVariantList& row = rows[first + count];
            // By reference: a copy of each value costs more than its text.
            static const QVariant missing;
            // A position past the end of a short row is written as NULL.
            for (const int position : positions)
                params.add(position < row.size() ? row.at(position) : missing);
        }
        first += count;
        PGresult* done = nullptr;
        if (count == chunk) {
            // The statement holds exactly `chunk` rows and is looked up by name alone, so on one
            // connection a name has to go with one text and one number of positions.
            if (!(*connection).hot_statement(kept.c_str())) {
                PGresult* prepared = PQprepare(conn, kept.c_str(),
                                               statement_text(head, pieces, tail, count).constData(),
                                               params.count(), nullptr);
                if (PQresultStatus(prepared) != PGRES_COMMAND_OK)
                    fail(connection, conn, prepared);
                // Recorded only after the server accepted it. The empty CachedStatement is a mere
                // mark that this session knows the name.
                PQclear(prepared);
                (*connection).keep_hot_statement(kept.c_str(), std::make_shared<CachedStatement>());
            }
            // The final 0 asks for results as text, which the ids are parsed from below.
            done = PQexecPrepared(conn, kept.c_str(), params.count(), params.values(), params.lengths(),
                                  params.formats(), 0);
        } else {
            done = PQexecParams(conn, statement_text(head, pieces, tail, count).constData(), params.count(), nullptr,
                                params.values(), params.lengths(), params.formats(), 0);
        }
        // PGRES_TUPLES_OK comes with a RETURNING clause. When a chunk fails, those before it have
        // already run, and undoing them is up to the surrounding transaction.
        const ExecStatusType status = PQresultStatus(done);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(connection, conn, done);
        if (ids) {
            const int n = PQntuples(done);
            std::vector<qint64> chunk_ids;
            chunk_ids.reserve(std::size_t(n));
            // An id that is NULL is left out, and a tail such as ON CONFLICT DO NOTHING can return
            // fewer rows; either shows as a wrong count below.
            for (int i = 0; i < n && PQnfields(done) > 0; ++i) {
                const char* text = PQgetvalue(done, i, 0);
                qint64 id = 0;
                if (std::from_chars(text, text + PQgetlength(done, i, 0), id).ec == std::errc())
                    chunk_ids.push_back(id);
            }
            PQclear(done);
            if (chunk_ids.size() != count)
                throw Exception(QStringLiteral("%1 ids came back for %2 rows").arg(chunk_ids.size()).arg(count));
            // Ids are given in the order of the rows; the order they come back in is not promised.
            std::sort(chunk_ids.begin(), chunk_ids.end());
            // Ids 12, 10, 11 come out as 10, 11, 12 for the chunk's rows, and the chunks follow
            // each other in row order.
            result.insert(result.end(), chunk_ids.begin(), chunk_ids.end());
        } else {
            PQclear(done);
        }
    }
    return result;
}


bool pg_copy_rows(const VDb::Connection& connection, const QString& head, const QString& group, const QString& tail,
                  const QList<int>& positions, const std::vector<QVariantList>& rows, bool ids,
                  std::vector<qint64>& result)
{
    // A table name with a schema or quotes does not match, nor does a column list with quotes or
    // parentheses.
    static const QRegularExpression plain_head(
        QStringLiteral("^\\s*INSERT\\s+INTO\\s+([A-Za-z0-9_]+)\\s*\\(([^()']*)\\)\\s*VALUES\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression plain_tail(QStringLiteral("^\\s*(RETURNING\\s+id)?\\s*$"),
                                               QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = plain_head.match(head);
    if (!match.hasMatch() || !plain_tail.match(tail).hasMatch())
        return false;
    const QStringList pieces = pieces_of(group);
    // Only "(", commas and ")" may surround the placeholders: "(?, ?)" passes, "(?, lower(?))"
    // does not, since COPY takes values and evaluates no expressions.
    if (pieces.size() != positions.size() + 1 || pieces.size() < 2 || pieces.first().trimmed() != QLatin1String("(") ||
        pieces.last().trimmed() != QLatin1String(")"))
        return false;
    for (qsizetype i = 1; i + 1 < pieces.size(); ++i) {
        if (pieces[i].trimmed() != QLatin1String(","))
            return false;
    }
    const QString table = match.captured(1);
    QString target = table + QLatin1String(" (");
    // No `return false` follows, so ids are reserved only for rows that go on to the copy. "INSERT
    // INTO rule (name, file) VALUES " gives the target "rule (id, name, file)" with ids, "rule
    // (name, file)" without.
    if (ids) {
        result = VDb::reserve_ids(connection, table, qsizetype(rows.size()));
        target += QLatin1String("id, ");
    }
    target += match.captured(2) + QLatin1Char(')');
    VDb::CopyIn copy;
    static const QVariant null;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (ids)
            copy.add(result[row]);
        for (const int position : positions) {
            const QVariant& value = position < rows[row].size() ? rows[row].at(position) : null;
            // A null text or byte array is passed as a null variant, by the same test as in
            // pg_insert_rows.
            copy.add(Params::is_null(value) ? null : value);
        }
        copy.end_row();
    }
    copy.send(connection, target);
    return true;
}

#else

bool pg_rows_available(const VDb::Connection&)
{
    return false;
}

std::vector<qint64> pg_insert_rows(const VDb::Connection&, const QByteArray&, const QString&, const QString&,
                                   const QString&, const QList<int>&, const std::vector<QVariantList>&, bool)
{
    // pg_rows_available is false in such a build, so a caller that asks it first does not get
    // here.
    throw Exception("The rows need libpq, which this build lacks");
}

bool pg_copy_rows(const VDb::Connection&, const QString&, const QString&, const QString&, const QList<int>&,
                  const std::vector<QVariantList>&, bool, std::vector<qint64>&)
{
    return false;
}

#endif

} // namespace VDb::Priv
