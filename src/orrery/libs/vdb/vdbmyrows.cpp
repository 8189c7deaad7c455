#include "vdbmyrows.h"

#include "vdbexception.h"

#include <QByteArray>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QStringEncoder>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#if defined(VDB_HAVE_LIBMARIADB)
#include <mysql.h>
#endif

namespace VDb::Priv {

QString RowShape::text(std::size_t rows) const
{
    QString sql = head;
    sql.reserve(head.size() + qsizetype(rows) * (group.size() + 1) + tail.size());
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0)
            sql += QLatin1Char(',');
        sql += group;
    }
    sql += tail;
    return sql;
}

#if defined(VDB_HAVE_LIBMARIADB)

namespace {

// The client's session under Qt's connection (null while it is closed); Qt registers the handle
// under the type's name.
MYSQL* session_of(const VDb::Connection& connection)
{
    const QSqlDatabase& db = connection->database();
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant native = db.driver()->handle();
    if (qstrcmp(native.typeName(), "MYSQL*") != 0 && qstrcmp(native.typeName(), "st_mysql*") != 0)
        return nullptr;
    return *static_cast<MYSQL* const*>(native.constData());
}

struct StatementCloser {
    void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using StatementPtr = std::unique_ptr<MYSQL_STMT, StatementCloser>;

// Statements kept per session, by connection, statement and row count. Closing a session
// (mysql_close, also on Qt's reconnect) detaches its statements, whose `mysql` then no longer
// names the session: such a statement is let go, never run.
class KeptStatements
{
public:
    MYSQL_STMT* find(const std::string& key, MYSQL* session)
    {
        const auto it = m_statements.find(key);
        if (it == m_statements.end())
            return nullptr;
        if (it->second->mysql == session)
            return it->second.get();
        m_statements.erase(it);
        return nullptr;
    }

    void keep(const std::string& key, StatementPtr statement)
    {
        // A fixed set of statements per session; the bound only guards against a surprise.
        if (m_statements.size() >= 256)
            std::erase_if(m_statements, [](const auto& kept) { return kept.second->mysql == nullptr; });
        if (m_statements.size() >= 256)
            m_statements.clear();
        m_statements[key] = std::move(statement);
    }

private:
    std::unordered_map<std::string, StatementPtr> m_statements;
};

[[noreturn]] void raise(const VDb::Connection& connection, MYSQL_STMT* stmt, const char* what)
{
    const QSqlError error(QLatin1String(what), QString::fromUtf8(mysql_stmt_error(stmt)), QSqlError::StatementError,
                          QString::number(mysql_stmt_errno(stmt)));
    connection->raise(error);
}

// Whether Qt's binding would send the value as NULL: an empty variant, or a null text, byte string,
// date or time.
bool is_null(const QVariant& value, int type)
{
    if (value.isNull())
        return true;
    switch (type) {
    case QMetaType::QString: return static_cast<const QString*>(value.constData())->isNull();
    case QMetaType::QByteArray: return static_cast<const QByteArray*>(value.constData())->isNull();
    case QMetaType::QDate: return !value.toDate().isValid();
    case QMetaType::QTime: return !value.toTime().isValid();
    case QMetaType::QDateTime: return !value.toDateTime().isValid();
    default: return false;
    }
}

// The parameters of one statement at a time, bound from the rows' values without copying a byte
// string; texts are encoded into one buffer sized for them all ahead, so no pointer into it moves.
// The buffers stay for the next statement: a fresh, zeroed array of binds per statement cost more
// than the binding itself.
class Parameters
{
public:
    MYSQL_BIND* bind(const std::vector<QVariantList>& rows, std::size_t first, std::size_t count,
                     const QList<int>& positions)
    {
        const std::size_t n = count * std::size_t(positions.size());
        if (m_binds.size() < n) {
            m_binds.resize(n, MYSQL_BIND{});
            m_lengths.resize(n);
            m_numbers.resize(n);
        }
        std::size_t text_bytes = 0;
        for (std::size_t r = first; r < first + count; ++r)
            for (const int p : positions) {
                const QVariant& value = value_at(rows[r], p);
                if (value.typeId() == QMetaType::QString)
                    text_bytes +=
                        std::size_t(m_encoder.requiredSpace(static_cast<const QString*>(value.constData())->size()));
            }
        // A batch of long texts does not keep its buffer for good.
        if (m_text.size() > k_kept_text && text_bytes <= k_kept_text)
            std::vector<char>().swap(m_text);
        if (m_text.size() < text_bytes + 1)
            m_text.resize(text_bytes + 1);
        m_text_end = m_text.data();
        m_other_texts.clear();
        std::size_t at = 0;
        for (std::size_t r = first; r < first + count; ++r)
            for (const int p : positions)
                bind(at++, value_at(rows[r], p));
        return m_binds.data();
    }

private:
    static constexpr std::size_t k_kept_text = std::size_t(4) << 20;

    // A value a row lacks is NULL.
    static const QVariant& value_at(const QVariantList& row, int position)
    {
        static const QVariant none;
        return position < row.size() ? row.at(position) : none;
    }

    union Number {
        qint64 integer;
        double real;
        MYSQL_TIME time;
    };

    // Sets every field the client reads; the others stay zero from the array's allocation.
    void set(std::size_t at, enum_field_types type, void* buffer = nullptr, unsigned long length = 0,
             bool is_unsigned = false)
    {
        MYSQL_BIND& b = m_binds[at];
        b.buffer_type = type;
        b.buffer = buffer;
        b.buffer_length = length;
        m_lengths[at] = length;
        b.length = &m_lengths[at];
        b.is_null = nullptr;
        b.is_unsigned = is_unsigned;
    }

    void bind(std::size_t at, const QVariant& value)
    {
        const int type = value.typeId();
        if (is_null(value, type)) {
            set(at, MYSQL_TYPE_NULL);
            return;
        }
        Number& number = m_numbers[at];
        switch (type) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::UShort:
        case QMetaType::UChar:
            number.integer = value.toLongLong();
            set(at, MYSQL_TYPE_LONGLONG, &number.integer);
            return;
        case QMetaType::ULongLong:
            number.integer = qint64(value.toULongLong());
            set(at, MYSQL_TYPE_LONGLONG, &number.integer, 0, true);
            return;
        case QMetaType::Double:
        case QMetaType::Float:
            number.real = value.toDouble();
            set(at, MYSQL_TYPE_DOUBLE, &number.real);
            return;
        case QMetaType::QByteArray: {
            const QByteArray& bytes = *static_cast<const QByteArray*>(value.constData());
            set(at, MYSQL_TYPE_BLOB, const_cast<char*>(bytes.constData()), static_cast<unsigned long>(bytes.size()));
            return;
        }
        case QMetaType::QDate:
        case QMetaType::QTime:
        case QMetaType::QDateTime:
            set(at, time_of(value, type, number.time), &number.time);
            return;
        case QMetaType::QString: {
            char* const start = m_text_end;
            m_text_end = m_encoder.appendToBuffer(start, *static_cast<const QString*>(value.constData()));
            set(at, MYSQL_TYPE_STRING, start, static_cast<unsigned long>(m_text_end - start));
            return;
        }
        default: {
            // Anything else as its text, as Qt's binding does; kept for the statement's run.
            const QByteArray& text = m_other_texts.emplace_back(value.toString().toUtf8());
            set(at, MYSQL_TYPE_STRING, const_cast<char*>(text.constData()), static_cast<unsigned long>(text.size()));
            return;
        }
        }
    }

    static enum_field_types time_of(const QVariant& value, int type, MYSQL_TIME& t)
    {
        t = MYSQL_TIME{};
        const QDateTime stamp = type == QMetaType::QDateTime ? value.toDateTime() : QDateTime();
        const QDate date = type == QMetaType::QDate ? value.toDate() : stamp.date();
        const QTime time = type == QMetaType::QTime ? value.toTime() : stamp.time();
        if (type != QMetaType::QTime) {
            t.year = unsigned(date.year());
            t.month = unsigned(date.month());
            t.day = unsigned(date.day());
        }
        if (type != QMetaType::QDate) {
            t.hour = unsigned(time.hour());
            t.minute = unsigned(time.minute());
            t.second = unsigned(time.second());
            t.second_part = unsigned(time.msec()) * 1000;
        }
        return type == QMetaType::QDate ? MYSQL_TYPE_DATE : type == QMetaType::QTime ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
    }

    // Stateless: a lone surrogate at a text's end does not reach into the next text.
    QStringEncoder m_encoder{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
    std::vector<MYSQL_BIND> m_binds;
    std::vector<unsigned long> m_lengths;
    std::vector<Number> m_numbers;
    std::vector<char> m_text;
    char* m_text_end = nullptr;
    // Values bound as their text; a deque keeps each in place.
    std::deque<QByteArray> m_other_texts;
};

StatementPtr prepared(const VDb::Connection& connection, MYSQL* session, const RowShape& shape, std::size_t count)
{
    StatementPtr stmt(mysql_stmt_init(session));
    if (!stmt)
        throw Exception("Out of memory for a MariaDB statement");
    const std::string sql = shape.text(count).toStdString();
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0)
        raise(connection, stmt.get(), "Unable to prepare statement");
    return stmt;
}

} // namespace

bool my_rows_available(const VDb::Connection& connection)
{
    if (!connection || connection.type() != Type::Mysql)
        return false;
    const QSqlDatabase& db = connection->database();
    if (!db.isValid() || !db.driver())
        return false;
    const char* type = db.driver()->handle().typeName();
    return qstrcmp(type, "MYSQL*") == 0 || qstrcmp(type, "st_mysql*") == 0;
}

std::vector<qint64> my_insert_rows(const VDb::Connection& connection, const QByteArray& key, const RowShape& shape,
                                   const std::vector<QVariantList>& rows, qsizetype chunk, bool ids, qint64 step)
{
    std::vector<qint64> result;
    if (rows.empty())
        return result;
    connection->check_usable();
    if (!connection->in_transaction())
        connection->open();
    MYSQL* const session = session_of(connection);
    if (!session)
        throw ConnectionLost("The connection to the database is closed");
    if (ids && step == 0)
        chunk = 1;
    result.reserve(ids ? rows.size() : 0);
    thread_local KeptStatements kept;
    const std::string kept_key = connection->name().toStdString() + '/' + key.toStdString() + '/';
    for (std::size_t first = 0; first < rows.size(); first += std::size_t(chunk)) {
        const std::size_t count = std::min(rows.size() - first, std::size_t(chunk));
        // Full chunks repeat their text: prepared once per session. The rest of a batch varies in
        // size and is prepared for its one run.
        StatementPtr once;
        MYSQL_STMT* stmt = nullptr;
        if (count == std::size_t(chunk)) {
            const std::string full_key = kept_key + std::to_string(count);
            stmt = kept.find(full_key, session);
            if (!stmt) {
                StatementPtr made = prepared(connection, session, shape, count);
                stmt = made.get();
                kept.keep(full_key, std::move(made));
            }
        } else {
            once = prepared(connection, session, shape, count);
            stmt = once.get();
        }
        thread_local Parameters parameters;
        if (mysql_stmt_bind_param(stmt, parameters.bind(rows, first, count, shape.positions)))
            raise(connection, stmt, "Unable to bind values");
        if (mysql_stmt_execute(stmt) != 0)
            raise(connection, stmt, "Unable to execute statement");
        if (!ids)
            continue;
        if (mysql_stmt_affected_rows(stmt) != count)
            throw Exception(QStringLiteral("%1 rows were inserted of %2").arg(mysql_stmt_affected_rows(stmt)).arg(count));
        const qint64 first_id = qint64(mysql_stmt_insert_id(stmt));
        for (std::size_t i = 0; i < count; ++i)
            result.push_back(first_id + qint64(i) * step);
    }
    return result;
}

#else

bool my_rows_available(const VDb::Connection&)
{
    return false;
}

std::vector<qint64> my_insert_rows(const VDb::Connection&, const QByteArray&, const RowShape&,
                                   const std::vector<QVariantList>&, qsizetype, bool, qint64)
{
    throw Exception("Built without the MariaDB client");
}

#endif

} // namespace VDb::Priv
