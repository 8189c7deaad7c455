/*
 * Moves rows in and out of PostgreSQL with COPY's text format, over the libpq session that Qt's
 * driver already holds. On the way in, values are escaped into a buffer row by row, and nothing
 * reaches the server until the buffer is sent as one COPY FROM STDIN. On the way out, constructing
 * the reader starts COPY TO STDOUT, rows are then pulled one at a time still escaped, and a static
 * helper decodes a single field. A session in COPY mode accepts no other command, so both
 * directions read results until libpq returns null before they let go of it. Without libpq the
 * availability test answers false and both directions throw.
 */
#include "vdbpgcopy.h"

#include "vdbexception.h"
#include "vdbpgsession.h"
#include "vdbquery.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlDriver>


#if defined(VDB_HAVE_LIBPQ)
#include <libpq-fe.h>
#endif

namespace VDb {

namespace {

#if defined(VDB_HAVE_LIBPQ)
PGconn* session_of(const VDb::Connection& handle)
{
    if (!handle || handle.type() != Type::Psql)
        return nullptr;
    return Priv::pg_session(handle->database());
}

// Prefers the result's own message and falls back to the connection's, which also covers a null
// result. The text is copied, so the caller may clear the result afterwards but not before. It
// never returns an empty string: callers take an empty error to mean success.
std::string server_error(PGconn* conn, const PGresult* result)
{
    std::string text = result ? PQresultErrorMessage(result) : "";
    if (text.empty())
        text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? std::string("COPY failed") : text;
}

// The copy's failure with the server's SQLSTATE, thrown through the connection: as ConnectionLost
// when the session broke under it, as Deadlock when the server gave the transaction up.
[[noreturn]] void raise_copy_error(const VDb::Connection& handle, const std::string& text, const std::string& state)
{
    (*handle).raise(QSqlError(QStringLiteral("Unable to copy rows"), QString::fromStdString(text),
                              QSqlError::StatementError, QString::fromStdString(state)));
}

// Empty when there is no result or the error carries no SQLSTATE.
std::string state_of(const PGresult* result)
{
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}
#endif

// A raw tab would end the column and a raw newline the row, and a raw backslash would start an
// escape. Working on single bytes is enough, as the bytes of a multi-byte UTF-8 character are all
// 0x80 or above.
void append_escaped_byte(std::string& out, char c)
{
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += c;
    }
}

// UTF-16 to UTF-8 and COPY's escapes in one pass; a lone surrogate becomes U+FFFD as in Qt.
void append_text(std::string& out, QStringView text)
{
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    while (p < end) {
        char32_t c = *p++;
        if (c < 0x80) {
            append_escaped_byte(out, char(c));
            continue;
        }
        // A surrogate pair joins into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600, written below as F0 9F 98 80. The test of p against end keeps a high
        // surrogate at the text's end from reading past it.
        if (c >= 0xD800 && c < 0xDC00 && p < end && *p >= 0xDC00 && *p < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
        }
        out += char(0x80 | (c & 0x3F));
    }
}

// bytea's hex input, its backslash doubled for COPY.
void append_bytes(std::string& out, const QByteArray& bytes)
{
    static constexpr char hex[] = "0123456789abcdef";
    // The bytes 00 FF become \\x00ff in the stream, which COPY reduces to \x00ff before bytea's
    // input reads it.
    out += "\\\\x";
    for (const char b : bytes) {
        out += hex[(uchar(b) >> 4) & 0xF];
        out += hex[uchar(b) & 0xF];
    }
}

} // namespace

bool CopyIn::available(const VDb::Connection& handle)
{
#if defined(VDB_HAVE_LIBPQ)
    return session_of(handle) != nullptr;
#else
    Q_UNUSED(handle);
    return false;
#endif
}

void CopyIn::add(const QVariant& value)
{
    // The flag, not an empty buffer, tells the first column, because the buffer still holds the
    // rows before this one.
    if (m_row_started)
        m_buffer += '\t';
    m_row_started = true;
    if (value.isNull()) {
        // An unescaped \N is NULL. A text of those same two characters goes out as \\N, so the two
        // stay distinct.
        m_buffer += "\\N";
        return;
    }
    // Whatever this call writes goes into the stream as it is, without the escaping below.
    if (Priv::pg_append_scalar(m_buffer, value))
        return;
    switch (value.typeId()) {
    case QMetaType::QByteArray:
        append_bytes(m_buffer, value.toByteArray());
        break;
    case QMetaType::QString:
        // In the form that Query binds, which it reads back as written.
        append_text(m_buffer, Query::stored_text(*static_cast<const QString*>(value.constData())));
        break;
    default:
        append_text(m_buffer, value.toString());
    }
}

void CopyIn::end_row()
{
    m_buffer += '\n';
    m_row_started = false;
    ++m_rows;
}

void CopyIn::send(const Connection& handle, const QString& target)
{
    std::string data;
    // The rows leave the object before anything can throw, so it is ready for new rows even after
    // a failure, but a failed send cannot be repeated without adding them again.
    data.swap(m_buffer);
    m_rows = 0;
    m_row_started = false;
#if defined(VDB_HAVE_LIBPQ)
    PGconn* const conn = session_of(handle);
    if (!conn)
        throw Exception("COPY needs a PostgreSQL connection");
    (*handle).check_usable();
    // PQexec drops whatever result a finished statement of Qt's left unread.
    PGresult* result = PQexec(conn, ("COPY " + target + " FROM STDIN").toUtf8().constData());
    if (PQresultStatus(result) != PGRES_COPY_IN) {
        const std::string error = server_error(conn, result);
        const std::string state = state_of(result);
        PQclear(result);
        // The session takes its next command only once PQgetResult has returned null.
        while ((result = PQgetResult(conn)))
            PQclear(result);
        raise_copy_error(handle, error, state);
    }
    PQclear(result);
    // Pieces of at most 1 MiB: libpq copies each into its own buffer first.
    constexpr size_t piece = size_t(1) << 20;
    bool sent = true;
    // Pieces may split a row or even a character, since COPY reads one continuous stream: 2.5 MiB
    // goes as 1, 1 and 0.5 MiB.
    for (size_t at = 0; at < data.size() && sent; at += piece)
        sent = PQputCopyData(conn, data.data() + at, int(std::min(piece, data.size() - at))) == 1;
    std::string error, state;
    // A message instead of null makes the server fail the COPY, so a partly sent buffer is not
    // stored as if it were complete.
    if (PQputCopyEnd(conn, sent ? nullptr : "client failed to send the rows") != 1)
        error = server_error(conn, nullptr);
    while ((result = PQgetResult(conn))) {
        // The first error is kept, as later ones tend to be its consequences.
        if (PQresultStatus(result) != PGRES_COMMAND_OK && error.empty()) {
            error = server_error(conn, result);
            state = state_of(result);
        }
        PQclear(result);
    }
    if (!error.empty())
        raise_copy_error(handle, error, state);
#else
    Q_UNUSED(handle);
    Q_UNUSED(target);
    throw Exception("COPY needs libpq, which this build lacks");
#endif
}

// The session is borrowed and stays busy until the last row is read or this object is destroyed,
// so the connection must outlive it and run nothing else meanwhile.
CopyOut::CopyOut(const Connection& handle, const QString& select)
{
#if defined(VDB_HAVE_LIBPQ)
    m_conn = session_of(handle);
    if (!m_conn)
        throw Exception("COPY needs a PostgreSQL connection");
    PGresult* result = PQexec(m_conn, ("COPY (" + select + ") TO STDOUT").toUtf8().constData());
    if (PQresultStatus(result) != PGRES_COPY_OUT) {
        const std::string error = server_error(m_conn, result);
        PQclear(result);
        while ((result = PQgetResult(m_conn)))
            PQclear(result);
        m_done = true;
        throw Exception(error);
    }
    PQclear(result);
#else
    Q_UNUSED(handle);
    Q_UNUSED(select);
    m_done = true;
    throw Exception("COPY needs libpq, which this build lacks");
#endif
}

CopyOut::~CopyOut()
{
    try {
        // Rows nobody asked for are still read to the end to free the session, so leaving a large
        // result early costs its whole transfer. The loop also ends on an error, because finish()
        // sets m_done before it throws.
        while (!m_done) {
            std::string_view row;
            next(row);
        }
    } catch (const Exception&) {
        // The copy is over either way.
    }
    release();
}

void CopyOut::release()
{
#if defined(VDB_HAVE_LIBPQ)
    if (m_row)
        PQfreemem(m_row);
#endif
    m_row = nullptr;
}

// The view points into libpq's buffer and holds only until the next call or the destructor. An
// empty view with true is a real row, not the end.
bool CopyOut::next(std::string_view& row)
{
    release();
    if (m_done)
        return false;
#if defined(VDB_HAVE_LIBPQ)
    // The 0 makes the call wait for a whole row; a negative size means the end or a failure, which
    // finish() tells apart.
    const int size = PQgetCopyData(m_conn, &m_row, 0);
    if (size > 0) {
        row = std::string_view(m_row, size_t(size));
        if (!row.empty() && row.back() == '\n')
            row.remove_suffix(1);
        return true;
    }
    finish();
#endif
    return false;
}

// A COPY that breaks midway is reported here, after earlier rows were handed out, so the result is
// complete only once next() has returned false without throwing.
void CopyOut::finish()
{
    m_done = true;
#if defined(VDB_HAVE_LIBPQ)
    std::string error;
    while (PGresult* result = PQgetResult(m_conn)) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK && error.empty())
            error = server_error(m_conn, result);
        PQclear(result);
    }
    if (!error.empty())
        throw Exception(error);
#endif
}

// Returns false for NULL, with bytes left empty, and true for an empty string. Split a row at its
// tabs before calling this, as a tab inside a value is still escaped then.
bool CopyOut::unescape(std::string_view field, std::string& bytes)
{
    bytes.clear();
    if (field == "\\N")
        return false;
    for (size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c != '\\' || i + 1 == field.size()) {
            bytes += c;
            continue;
        }
        const char e = field[++i];
        switch (e) {
        case 'b': bytes += '\b'; break;
        case 'f': bytes += '\f'; break;
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case 'v': bytes += '\v'; break;
        default:
            if (e >= '0' && e <= '7') {
                int value = e - '0';
                // Takes up to three octal digits in all: \101 goes 1, 8, 65 and yields 'A'.
                for (int n = 0; n < 2 && i + 1 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7'; ++n)
                    value = value * 8 + (field[++i] - '0');
                bytes += char(value);
            } else {
                bytes += e; // the backslash itself and any other character stand for themselves
            }
        }
    }
    return true;
}

} // namespace VDb

namespace VDb::Priv {

// The handle remains Qt's, so callers must not close it. The type name is checked first because
// the cast below reads the variant's raw storage.
pg_conn* pg_session(const QSqlDatabase& db)
{
#if defined(VDB_HAVE_LIBPQ)
    // Qt registers the handle under the structure's name.
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant native = db.driver()->handle();
    if (!native.isValid() || (qstrcmp(native.typeName(), "PGconn*") != 0 && qstrcmp(native.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(native.constData());
#else
    Q_UNUSED(db);
    return nullptr;
#endif
}

pg_conn* pg_session(const VDb::Connection& handle)
{
#if defined(VDB_HAVE_LIBPQ)
    return session_of(handle);
#else
    Q_UNUSED(handle);
    return nullptr;
#endif
}

} // namespace VDb::Priv
