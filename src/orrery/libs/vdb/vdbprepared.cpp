/*
 * Runs a named statement with values bound by position from 0, on SQLite straight through its C
 * interface and elsewhere through a Query. The constructor takes the statement recorded on the
 * connection or prepares and records it; the bind calls fill it, and exec() runs it. On SQLite
 * exec() reads the whole result into m_rows and resets the statement at once, so next() and
 * value() walk a copy that holds no lock. Values are bound anew before each exec(), and next()
 * comes before the first value().
 */
#include "vdbprepared.h"

#include "vdbhandler.h"
#include "vdbsqlitetext.h"

#include <QSqlDriver>

#include <VLogger.h>

#include <sqlite3.h>

#include <bit>
#include <limits>

namespace VDb {

namespace {

// The driver gives its handle as a QVariant; the type name has to be checked before the cast,
// since another driver's variant holds another pointer type. Null for anything but SQLite.
sqlite3* sqlite_handle(QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

[[noreturn]] void throw_sqlite(sqlite3* db, const char* what, const QString& sql)
{
    const QString error = QString::fromUtf8(sqlite3_errmsg(db));
    VLOG(VLogger::Debug, "Failed to {} '{}': {} (driver code: {})", what, sql, error, sqlite3_extended_errcode(db));
    throw Exception(error);
}

// SQLite types each value and not the column, so one column can give a qint64 in one row and a
// QString in the next. The type is asked before the value is read, as it is undefined after a
// conversion.
QVariant column(sqlite3_stmt* stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT:
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                 sqlite3_column_bytes(stmt, i));
    case SQLITE_BLOB: {
        const char* const bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        const int size = sqlite3_column_bytes(stmt, i);
        // A text that SQLite's conversion would have changed (vdbsqlitetext.h).
        if (Priv::declared_as_text(sqlite3_column_decltype(stmt, i)))
            return QString::fromUtf8(bytes, size);
        return QByteArray(bytes, size);
    }
    default:
        return QVariant();
    }
}

} // namespace

namespace Priv {

CachedStatement::~CachedStatement()
{
    finalize();
}

// The null pointer marks a statement that went with its connection: a Prepared still holding it
// then ignores binds, and its exec() throws.
void CachedStatement::finalize()
{
    if (stmt)
        sqlite3_finalize(stmt);
    stmt = nullptr;
}

} // namespace Priv

Prepared::Prepared(const Connection& connection, const char* name) : m_connection(connection)
{
    if (!connection || !connection.handler())
        throw Exception("Database connection is not opened");
    Priv::Connection& priv = *connection;
    // The record is shared: objects of the same name on one connection bind into the same SQLite
    // statement and the same text buffers.
    m_statement = priv.hot_statement(name);
    // On SQLite a record whose statement was finalized does not count, and the statement is
    // prepared again below. Elsewhere the record only saves finding the placeholders; the Query is
    // made for each object.
    if (m_statement && (m_statement->stmt || priv.type() != Type::Sqlite)) {
        if (priv.type() != Type::Sqlite)
            m_query.emplace(connection).prepare_named_query(name);
        return;
    }
    const Statement sql = connection.handler()->named_statement(name);
    auto statement = std::make_shared<Priv::CachedStatement>();
    if (priv.type() == Type::Sqlite) {
        // The driver's sqlite3 pointer is null until the database is open, so this comes before
        // asking for it.
        priv.open();
        sqlite3* db = sqlite_handle(priv.database());
        if (!db)
            throw Exception("No SQLite handle on the connection");
        const QByteArray text = sql.sql().toUtf8();
        if (sqlite3_prepare_v3(db, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &statement->stmt,
                               nullptr) != SQLITE_OK)
            throw_sqlite(db, "prepare", sql);
        statement->parameters = sqlite3_bind_parameter_count(statement->stmt);
        // Sized once: SQLite reads a bound text in place, which a growing vector would move away.
        statement->texts.resize(std::size_t(statement->parameters));
    } else {
        // A Query binds by placeholder, so the bind calls turn a position into the entry of this
        // list.
        statement->placeholders = Query::placeholders_in(sql);
        m_query.emplace(connection).prepare_named_query(name);
    }
    // Kept only once preparing succeeded: after a failure nothing is recorded, and the next object
    // tries again.
    priv.keep_hot_statement(name, statement);
    m_statement = std::move(statement);
}

Prepared::~Prepared()
{
    // A run resets the statement itself; only values bound since then are let go here.
    if (m_bound && m_statement && m_statement->stmt) {
        sqlite3_reset(m_statement->stmt);
        sqlite3_clear_bindings(m_statement->stmt);
    }
}

std::string& Prepared::text_at(int position)
{
    std::vector<std::string>& texts = m_statement->texts;
    // A position past the statement's parameters: SQLite refuses the bind, and the text is not kept.
    if (std::size_t(position) >= texts.size()) {
        static thread_local std::string spare;
        return spare;
    }
    return texts[std::size_t(position)];
}

void Prepared::bound(int position)
{
    m_bound = true;
    // Position 3 sets bit 3 (value 8). Positions from 64 on have no bit; statements that long have
    // their values cleared in reset() instead.
    if (position >= 0 && position < 64)
        m_positions |= quint64(1) << position;
}

// Ends a run on SQLite. With m_bound false the destructor has nothing left to let go.
void Prepared::reset()
{
    sqlite3_stmt* stmt = m_statement->stmt;
    sqlite3_reset(stmt);
    // A statement whose parameters are counted keeps its values: the next run binds every one of
    // them again (exec() binds null to those it leaves out), so clearing them would cost a pass over
    // the values per run for nothing.
    if (m_statement->parameters > 64)
        sqlite3_clear_bindings(stmt);
    m_bound = false;
    m_positions = 0;
}

// SQLite counts parameters from 1, hence position + 1 here and in the other overloads.
Prepared& Prepared::bind(int position, qint64 value)
{
    if (m_query)
        m_query->bind(m_statement->placeholders.value(position), value);
    else if (m_statement->stmt) {
        sqlite3_bind_int64(m_statement->stmt, position + 1, value);
        bound(position);
    }
    return *this;
}

Prepared& Prepared::bind(int position, double value)
{
    if (m_query)
        m_query->bind(m_statement->placeholders.value(position), value);
    else if (m_statement->stmt) {
        sqlite3_bind_double(m_statement->stmt, position + 1, value);
        bound(position);
    }
    return *this;
}

Prepared& Prepared::bind(int position, const QString& value)
{
    if (m_query) {
        m_query->bind(m_statement->placeholders.value(position), value.isNull() ? QVariant() : QVariant(value));
    } else if (m_statement->stmt) {
        bound(position);
        // A null QString is stored as NULL, an empty one as an empty text.
        if (value.isNull()) {
            sqlite3_bind_null(m_statement->stmt, position + 1);
        } else {
            std::string& text = text_at(position);
            // Most texts (names, files, rules) are ASCII: copied unit by unit, without the encoder,
            // which costs more than the copy for a short text.
            const qsizetype size = value.size();
            const QChar* const units = value.constData();
            text.resize(std::size_t(size));
            char* const out = text.data();
            qsizetype ascii = 0;
            while (ascii < size && units[ascii].unicode() < 0x80) {
                out[ascii] = char(units[ascii].unicode());
                ++ascii;
            }
            // For "naïve" the loop stops after 2 of 5 units; the whole text is then encoded from
            // its start, over the bytes already copied, and cut to the 6 bytes written.
            if (ascii < size) {
                text.resize(std::size_t(m_statement->utf8.requiredSpace(size)));
                char* const end = m_statement->utf8.appendToBuffer(text.data(), value);
                text.resize(std::size_t(end - text.data()));
            }
            // Read in place until the statement's reset, which comes before the text changes.
            if (ascii < size && Priv::sqlite_would_replace(text))
                sqlite3_bind_blob64(m_statement->stmt, position + 1, text.data(), sqlite3_uint64(text.size()),
                                    SQLITE_STATIC);
            else
                sqlite3_bind_text64(m_statement->stmt, position + 1, text.data(), sqlite3_uint64(text.size()),
                                    SQLITE_STATIC, SQLITE_UTF8);
        }
    }
    return *this;
}

Prepared& Prepared::bind_utf8(int position, std::string_view value)
{
    if (m_query) {
        m_query->bind(m_statement->placeholders.value(position),
                      QString::fromUtf8(value.data(), qsizetype(value.size())));
    } else if (m_statement->stmt) {
        // Bytes that are no valid UTF-8 are stored as a QString made of them would be.
        if (!QByteArrayView(value.data(), qsizetype(value.size())).isValidUtf8())
            return bind(position, QString::fromUtf8(value.data(), qsizetype(value.size())));
        // From here the bytes are valid UTF-8 and are stored without a detour through UTF-16.
        bound(position);
        // Copied: the caller's bytes need not outlive the run.
        std::string& text = text_at(position);
        text.assign(value);
        if (Priv::sqlite_would_replace(text))
            sqlite3_bind_blob64(m_statement->stmt, position + 1, text.data(), sqlite3_uint64(text.size()),
                                SQLITE_STATIC);
        else
            sqlite3_bind_text64(m_statement->stmt, position + 1, text.data(), sqlite3_uint64(text.size()),
                                SQLITE_STATIC, SQLITE_UTF8);
    }
    return *this;
}

Prepared& Prepared::bind_null(int position)
{
    if (m_query) {
        m_query->bind(m_statement->placeholders.value(position), QVariant());
    } else if (m_statement->stmt) {
        sqlite3_bind_null(m_statement->stmt, position + 1);
        bound(position);
    }
    return *this;
}

// Picks the overload by the variant's type. Bools and integers are stored as signed 64-bit
// integers, and types not listed, dates among them, as Qt's text.
Prepared& Prepared::bind(int position, const QVariant& value)
{
    if (m_query) {
        m_query->bind(m_statement->placeholders.value(position), value);
        return *this;
    }
    if (!m_statement->stmt)
        return *this;
    if (value.isNull())
        return bind_null(position);
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::UShort:
        return bind(position, value.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        // As Qt's driver does: an unsigned value past the signed range is kept as its text.
        if (value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return bind(position, value.toString());
        // 9223372036854775807 still goes as an integer; one more goes as text above.
        return bind(position, value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return bind(position, value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // SQLite copies the bytes here (SQLITE_TRANSIENT), because `bytes` ends with this block,
        // unlike the texts, which stay in the shared record.
        sqlite3_bind_blob64(m_statement->stmt, position + 1, bytes.constData(), sqlite3_uint64(bytes.size()),
                            SQLITE_TRANSIENT);
        bound(position);
        return *this;
    }
    default:
        return bind(position, value.toString());
    }
}

Prepared& Prepared::exec()
{
    // Forgets the previous run first, so that after a failure neither its rows nor its id can be
    // taken for this one's.
    m_rows.clear();
    m_row = -1;
    m_insert_id = -1;
    if (m_query) {
        m_query->exec();
        return *this;
    }
    sqlite3_stmt* stmt = m_statement->stmt;
    if (!stmt)
        throw Exception("The statement went with its closed connection");
    // A value left unbound is null, also where an earlier run left one.
    const int parameters = m_statement->parameters;
    // With 3 parameters `all` is 7; if positions 0 and 2 were bound (5), `missing` is 2 and
    // SQLite's parameter 2 gets null. 64 is a case of its own because shifting a 64-bit value by
    // 64 is undefined. Longer statements need no pass: reset() cleared their values after the last
    // run.
    if (parameters <= 64) {
        const quint64 all = parameters == 64 ? ~quint64(0) : (quint64(1) << parameters) - 1;
        for (quint64 missing = all & ~m_positions; missing != 0; missing &= missing - 1)
            sqlite3_bind_null(stmt, std::countr_zero(missing) + 1);
    }
    int rc = SQLITE_ROW;
    const int columns = sqlite3_column_count(stmt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        QList<QVariant> row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row.append(column(stmt, i));
        m_rows.push_back(std::move(row));
    }
    sqlite3* db = sqlite3_db_handle(stmt);
    // A failed run clears the values too, so nothing is left of them for the next attempt.
    if (rc != SQLITE_DONE) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        m_bound = false;
        m_positions = 0;
        throw_sqlite(db, "exec", QString::fromUtf8(sqlite3_sql(stmt)));
    }
    // The id belongs to the connection's last insert, so it is read before anything else runs
    // there. A statement that only reads leaves -1, and last_insert_id() throws.
    if (!sqlite3_stmt_readonly(stmt))
        m_insert_id = sqlite3_last_insert_rowid(db);
    // Without its locks until the next run.
    reset();
    return *this;
}

bool Prepared::next()
{
    if (m_query)
        return m_query->next();
    // m_row starts at -1, so the first call moves to row 0. At the end it stays on the last row,
    // which value() goes on reading.
    if (m_row + 1 >= qsizetype(m_rows.size()))
        return false;
    ++m_row;
    return true;
}

QVariant Prepared::value(int column) const
{
    if (m_query)
        return m_query->value(column);
    // Before the first next(), or for a column that the row does not have, the result is an
    // invalid QVariant and no error.
    if (m_row < 0 || m_row >= qsizetype(m_rows.size()))
        return QVariant();
    return m_rows[std::size_t(m_row)].value(column);
}

qint64 Prepared::last_insert_id()
{
    if (m_query)
        return m_query->last_insert_id();
    if (m_insert_id < 0)
        throw Exception("No id of the inserted row");
    return m_insert_id;
}

} // namespace VDb
