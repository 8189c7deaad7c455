#include "vdbquery.h"
#include "vdbexecuted.h"

#include "vdbdriver.h"
#include "vdbhandler.h"
#include "vdbsqlitetext.h"

#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>

#include <VLogger.h>

namespace VDb {

namespace {

const char* const k_not_opened = "Database connection is not opened";

[[noreturn]] void throw_not_opened()
{
    VLOG(VLogger::Error, "{}", k_not_opened);
    throw Exception(k_not_opened);
}

bool is_name_char(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// CREATE, ALTER or DROP: statements whose work stays whatever becomes of the connection that ran them.
bool is_schema_statement(const QString& text)
{
    const QStringView statement = QStringView(text).trimmed();
    for (const QLatin1String verb : {QLatin1String("CREATE"), QLatin1String("ALTER"), QLatin1String("DROP")}) {
        if (statement.startsWith(verb, Qt::CaseInsensitive) &&
            (statement.size() == verb.size() || statement.at(verb.size()).isSpace()))
            return true;
    }
    return false;
}

// A schema statement that makes its object only where it is absent (IF NOT EXISTS, OR REPLACE) or
// drops it only where it is there (IF EXISTS).
bool is_conditional_schema_statement(const QString& text)
{
    return text.contains(QLatin1String("IF NOT EXISTS"), Qt::CaseInsensitive) ||
           text.contains(QLatin1String("OR REPLACE"), Qt::CaseInsensitive) ||
           text.contains(QLatin1String("IF EXISTS"), Qt::CaseInsensitive);
}

// Runs of a schema statement again after it met the same work of another session: the race ends
// with the other session's commit, so one run again finds the object made; more only for a crowd of
// sessions that make it at once.
constexpr int k_runs_after_race = 3;

// Runs of a statement again after a lost connection outside a transaction: a server that keeps
// ending sessions (a restart in progress, a proxy) is given a few.
constexpr int k_runs_after_loss = 3;

// Runs of a statement again after a deadlock or a lock wait outside a transaction. Such a conflict
// ends only the statement that met it, with nothing of it kept; at a start it is most often a
// MariaDB session that the server ended and that still holds its locks while it rolls back.
constexpr int k_runs_after_conflict = 5;

bool run_again_after_conflict(const Priv::Connection& c, const QSqlError& error, int& conflicts)
{
    if (!c.driver()->is_retryable(error) || conflicts >= k_runs_after_conflict)
        return false;
    ++conflicts;
    VLOG(VLogger::Warning, "A query met a deadlock or a lock wait outside a transaction: {}; running it again",
         error.databaseText());
    return true;
}

// A statement that only reads: its second run is harmless whatever became of the first.
bool is_read(const QString& text)
{
    const QStringView statement = QStringView(text).trimmed();
    const QLatin1String verb("SELECT");
    return statement.startsWith(verb, Qt::CaseInsensitive) &&
           (statement.size() == verb.size() || !is_name_char(statement.at(verb.size())));
}

// PostgreSQL's text holds no NUL character. A text that holds one, or that begins with the flag (a
// noncharacter, meant for such internal use), is stored as the flag followed by the text in which
// NUL becomes the flag and '0' and the flag itself is doubled; every other text is stored as it is.
constexpr QChar k_text_flag(0xFDD0);

bool needs_encoding(const QString& text)
{
    return text.startsWith(k_text_flag) || text.contains(QChar(0));
}

QString encode_text(const QString& text)
{
    QString out;
    out.reserve(text.size() + 8);
    out += k_text_flag;
    for (const QChar c : text) {
        if (c == QChar(0)) {
            out += k_text_flag;
            out += QLatin1Char('0');
        } else if (c == k_text_flag) {
            out += k_text_flag;
            out += k_text_flag;
        } else {
            out += c;
        }
    }
    return out;
}

QString decode_text(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == k_text_flag && i + 1 < text.size()) {
            ++i;
            out += text[i] == QLatin1Char('0') ? QChar(0) : text[i];
        } else {
            out += c;
        }
    }
    return out;
}

// A deadlock or a lock not granted in time is run again by whoever runs the statement: a warning;
// any other failure of a statement is an error.
VLogger::Level failure_level(const Priv::Connection& connection, const QSqlError& error)
{
    return connection.driver()->is_retryable(error) ? VLogger::Warning : VLogger::Error;
}

} // namespace

// --- Statement ------------------------------------------------------------------------------

Statement::~Statement() = default;

Statement& Statement::expand(const QString& from, const QString& to)
{
    m_sql.replace(from, to, Qt::CaseSensitive);
    return *this;
}

// --- Query ----------------------------------------------------------------------------------

namespace {
thread_local quint64 t_executed = 0;
}

quint64 statements_executed_on_this_thread()
{
    return t_executed;
}

Query::Query(const Connection& connection)
    : QSqlQuery(connection ? connection->database() : QSqlDatabase()), m_connection(connection)
{
}

Query::~Query()
{
    drop_stale();
    release_prepared();
    // The statement goes while its connection is still open (the handle may be the last one).
    if (m_connection && m_connection->database().isValid())
        clear();
    m_connection.reset();
}

void Query::release_prepared()
{
    if (!m_prepared)
        return;
    // Without the rows and locks of the last run.
    finish();
    m_prepared->query.emplace(std::move(static_cast<QSqlQuery&>(*this)));
    m_prepared.reset();
    if (m_connection)
        QSqlQuery::operator=(QSqlQuery(m_connection->database()));
}


QString Query::final_text(const QString& sql, const Vars& vars) const
{
    QString text = sql;
    for (auto it = vars.cbegin(); it != vars.cend(); ++it)
        text.replace(it.key(), it.value(), Qt::CaseSensitive);
    VLOG(VLogger::Trace, "Final query: '{}'", text);
    return text;
}

// A reconnect closed the database under this query; start over on the reopened connection.
void Query::renew()
{
    const bool forward_only = isForwardOnly();
    const QSql::NumericalPrecisionPolicy precision = numericalPrecisionPolicy();
    QSqlQuery::operator=(QSqlQuery(m_connection->database()));
    setForwardOnly(forward_only);
    setNumericalPrecisionPolicy(precision);
}

void Query::drop_stale()
{
    if (m_prepared_on == 0 || !m_connection || m_prepared_on == m_connection->opened())
        return;
    // The kept statement went with the closed connection too; the current opening keeps its own.
    m_prepared.reset();
    m_prepared_on = 0;
    const bool forward_only = isForwardOnly();
    const QSql::NumericalPrecisionPolicy precision = numericalPrecisionPolicy();
    m_connection->keep_stale(std::move(static_cast<QSqlQuery&>(*this)));
    QSqlQuery::operator=(QSqlQuery(m_connection->database()));
    setForwardOnly(forward_only);
    setNumericalPrecisionPolicy(precision);
}

void Query::prepare_again(bool reconnect)
{
    const QString text = lastQuery();
    // As bound: stored() has made them the form the engine keeps.
    const QVariantList values = boundValues();
    drop_stale();
    Priv::Connection& c = *m_connection;
    if (!QSqlQuery::prepare(text)) {
        QSqlError error = lastError();
        VLOG(VLogger::Debug, "Failed to prepare '{}': {} (driver code: {})", text, error.text(),
             error.nativeErrorCode());
        if (!reconnect || !c.on_error(error))
            c.raise(error);
        VLOG(VLogger::Warning, "Error when preparing a query: {}\nReconnecting to the database",
             error.databaseText());
        c.open();
        renew();
        if (!QSqlQuery::prepare(text)) {
            error = lastError();
            VLOG(VLogger::Debug, "Failed to prepare '{}': {} (driver code: {})", text, error.text(),
                 error.nativeErrorCode());
            c.raise(error);
        }
    }
    // Qt keeps a value per use of a placeholder, in the order of the text; bound by name again where
    // the names are known, as SQLite's driver matches the uses of a name by it.
    const QStringList uses = placeholder_uses(text);
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (uses.size() == values.size())
            bindValue(uses[i], values[i]);
        else
            bindValue(int(i), values[i]);
    }
    m_prepared_on = c.opened();
}

Query& Query::prepare(const QString& sql, const Vars& vars)
{
    if (!m_connection)
        throw_not_opened();
    drop_stale();
    release_prepared();
    const QString text = final_text(sql, vars);
    Priv::Connection& c = *m_connection;
    c.check_usable();
    const bool in_transaction = c.in_transaction();
    if (!in_transaction)
        c.open();
    m_prepared_on = 0;
    for (int lost = 0;; ++lost) {
        if (QSqlQuery::prepare(text)) {
            m_prepared_on = c.opened();
            return *this;
        }
        const QSqlError error = lastError();
        VLOG(VLogger::Debug, "Failed to prepare '{}': {} (driver code: {})", text, error.text(),
             error.nativeErrorCode());
        if (!c.on_error(error)) {
            VLOG(failure_level(c, error), "Error when preparing query {}: {}", text, error.databaseText());
            c.throw_error(error);
        }
        if (in_transaction || lost >= k_runs_after_loss)
            throw ConnectionLost(error);
        VLOG(VLogger::Warning, "Error when preparing a query: {}\nReconnecting to the database",
             error.databaseText());
        c.open();
        renew();
    }
}

Query& Query::prepare_named_query(const char* name, const Vars& vars)
{
    if (!m_connection || !m_connection.handler())
        throw_not_opened();
    // Statements whose text varies per call (filters) are prepared each time.
    if (!vars.isEmpty())
        return prepare(m_connection.handler()->named_statement(name), vars);

    // Handlers may share a server connection: the key names the handler too.
    return prepare_kept(m_connection.handler()->name().toUtf8() + '/' + name,
                        m_connection.handler()->named_statement(name).sql());
}

Query& Query::prepare_kept(const QByteArray& key, const QString& sql)
{
    if (!m_connection)
        throw_not_opened();
    Priv::Connection& c = *m_connection;
    std::shared_ptr<Priv::Connection::PreparedStatement> statement = c.prepared(key);
    if (statement && statement->query && c.database().isOpen()) {
        drop_stale();
        release_prepared();
        QSqlQuery::operator=(std::move(*statement->query));
        statement->query.reset();
        // Nothing bound by an earlier run stays: what a caller does not bind is null.
        for (const QString& placeholder : std::as_const(statement->placeholders))
            bindValue(placeholder, QVariant());
        m_prepared = std::move(statement);
        // Kept statements go with their connection's close: this one is of the current opening.
        m_prepared_on = c.opened();
        return *this;
    }
    prepare(sql);
    if (statement)
        return *this; // in use by another query of this thread: this one keeps its own
    auto kept = std::make_shared<Priv::Connection::PreparedStatement>();
    kept->placeholders = get_placeholders();
    c.keep_prepared(key, kept);
    m_prepared = std::move(kept);
    return *this;
}

QVariant Query::stored(const QVariant& value) const
{
    if (value.typeId() != QMetaType::QString)
        return value;
    if (m_connection.type() == Type::Psql) {
        const QString text = value.toString();
        if (needs_encoding(text))
            return encode_text(text);
    } else if (m_connection.type() == Type::Sqlite) {
        const QString text = value.toString();
        if (Priv::sqlite_would_replace(text))
            return text.toUtf8();
    }
    return value;
}

QString Query::stored_text(const QString& text)
{
    return needs_encoding(text) ? encode_text(text) : text;
}

QString Query::read_text(const QString& text)
{
    return text.startsWith(k_text_flag) ? decode_text(text) : text;
}

QVariant Query::value(int index) const
{
    const QVariant value = QSqlQuery::value(index);
    if (value.typeId() == QMetaType::QByteArray && m_connection.type() == Type::Sqlite)
        return sqlite_blob(index, value);
    return read(value);
}

QVariant Query::value(const QString& name) const
{
    const QVariant value = QSqlQuery::value(name);
    if (value.typeId() == QMetaType::QByteArray && m_connection.type() == Type::Sqlite)
        return sqlite_blob(record().indexOf(name), value);
    return read(value);
}

// A blob in a column declared as text is a text stored as its UTF-8 (vdbsqlitetext.h); Qt's driver
// gives such a column the type of a string.
QVariant Query::sqlite_blob(int index, const QVariant& value) const
{
    if (index >= 0 && record().field(index).metaType().id() == QMetaType::QString)
        return QString::fromUtf8(value.toByteArray());
    return value;
}

QVariant Query::read(const QVariant& value) const
{
    if (m_connection.type() == Type::Psql && value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text.startsWith(k_text_flag))
            return decode_text(text);
    }
    return value;
}

Query& Query::bind(int position, const QVariant& value)
{
    bindValue(position, stored(value));
    return *this;
}

Query& Query::bind(const QString& name, const QVariant& value)
{
    if (!name.endsWith(QLatin1String("..."))) {
        bindValue(name, stored(value));
        return *this;
    }
    const QString base = name.chopped(3);
    if (value.typeId() == QMetaType::QVariantList) {
        const QVariantList list = value.toList();
        for (qsizetype k = 0; k < list.size(); ++k) {
            const QString placeholder = QStringLiteral("%1_%2").arg(base).arg(k + 1);
            VLOG(VLogger::Trace, "bind {} -> {}", placeholder, list[k]);
            bindValue(placeholder, stored(list[k]));
        }
    } else {
        const QString placeholder = QStringLiteral("%1_1").arg(base);
        VLOG(VLogger::Trace, "bind {} -> {}", placeholder, value);
        bindValue(placeholder, stored(value));
    }
    return *this;
}

Query& Query::bind(const QueryBuilder& builder)
{
    const QList<QVariant>& values = builder.values();
    for (qsizetype i = 0; i < values.size(); ++i)
        bind(QueryBuilder::placeholder(i), values[i]);
    return *this;
}

Query& Query::exec(QFlags<ExecPolicy::Flag> flags)
{
    if (!m_connection)
        throw_not_opened();
    Priv::Connection& c = *m_connection;
    c.check_usable();
    ++t_executed;
    const bool in_transaction = c.in_transaction();
    if (!in_transaction)
        c.open();
    // Prepared before a loss that closed the connection: the new session does not know it (on
    // PostgreSQL its name would be found missing). It has not run, so preparing it again is safe.
    if (m_prepared_on != 0 && m_prepared_on != c.opened())
        prepare_again(!in_transaction);
    const bool harmless = is_read(lastQuery()) || flags.testFlag(ExecPolicy::RunTwiceSafe);
    for (int lost = 0, conflicts = 0;;) {
        if (QSqlQuery::exec())
            return *this;
        const QSqlError error = lastError();
        VLOG(VLogger::Debug, "Failed to exec '{}': {} (driver code: {})", lastQuery(), error.text(),
             error.nativeErrorCode());
        if (!in_transaction && harmless && run_again_after_conflict(c, error, conflicts))
            continue;
        if (in_transaction || m_prepared_on == 0 || !c.on_error(error))
            c.raise(error);
        // The lost run may have been kept: whoever runs this write knows whether to run it again.
        if (!harmless || lost++ >= k_runs_after_loss)
            throw ConnectionLost(error);
        VLOG(VLogger::Warning, "Error when executing a query: {}\nReconnecting to the database",
             error.databaseText());
        c.open();
        prepare_again(true);
    }
}

Query& Query::exec(const QString& sql, const Vars& vars, QFlags<ExecPolicy::Flag> flags)
{
    if (!m_connection)
        throw_not_opened();
    const QString text = final_text(sql, vars);
    Priv::Connection& c = *m_connection;
    c.check_usable();
    ++t_executed;
    const bool in_transaction = c.in_transaction();
    if (!in_transaction)
        c.open();
    drop_stale();
    release_prepared();
    m_prepared_on = 0;
    const bool harmless =
        is_read(text) || is_schema_statement(text) || flags.testFlag(ExecPolicy::RunTwiceSafe);
    for (int lost = 0, conflicts = 0, races = 0;;) {
        if (QSqlQuery::exec(text))
            return *this;
        const QSqlError error = lastError();
        VLOG(VLogger::Debug, "Failed to exec '{}': {} (driver code: {})", text, error.text(),
             error.nativeErrorCode());
        if (c.driver()->is_ignored_error(error, flags)) {
            VLOG(VLogger::Debug, "Ignoring the error: {}", error.text());
            return *this;
        }
        if (!in_transaction && harmless && run_again_after_conflict(c, error, conflicts))
            continue;
        // A run after a loss: the lost run may have done the work before the loss, and this one
        // then finds its index, column or table there, which is what the statement asked for.
        if (lost > 0 && is_schema_statement(text) && c.driver()->is_done_by_lost_run(error)) {
            VLOG(VLogger::Info, "The statement was done before the connection was lost: {}", error.databaseText());
            return *this;
        }
        // The same work of another session, most often the lost run of this statement that the
        // server still runs (its session's end is found only when it answers): told by the catalogue,
        // or, for a statement that asks for the object only where it is absent, by the object found
        // made after the statement's own check. Run again once that session is done, it passes.
        if (!in_transaction && races < k_runs_after_race && is_schema_statement(text) &&
            (c.driver()->is_schema_race(error) ||
             (is_conditional_schema_statement(text) && c.driver()->is_done_by_lost_run(error)))) {
            ++races;
            VLOG(VLogger::Warning, "A schema statement met the same work of another session: {}; running it again",
                 error.databaseText());
            continue;
        }
        if (!c.on_error(error)) {
            VLOG(failure_level(c, error), "Error when executing query {}: {}", text, error.databaseText());
            c.throw_error(error);
        }
        if (in_transaction || lost++ >= k_runs_after_loss)
            throw ConnectionLost(error);
        VLOG(VLogger::Warning, "Error when executing a query: {}\nReconnecting to the database",
             error.databaseText());
        c.open();
        renew();
    }
}

Query& Query::exec_named_query(const char* name, const Vars& vars, QFlags<ExecPolicy::Flag> flags)
{
    if (!m_connection || !m_connection.handler())
        throw_not_opened();
    return exec(m_connection.handler()->named_statement(name), vars, flags);
}

// Qt 6.4 does not expose the placeholder names of a prepared query; read them from its text the way
// Qt finds them: ':' and a name, outside quotes, "::" (a PostgreSQL cast) excluded.
QStringList Query::get_placeholders() const
{
    return placeholders_in(lastQuery());
}

QStringList Query::placeholders_in(const QString& text)
{
    QStringList names;
    for (const QString& name : placeholder_uses(text)) {
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

QStringList Query::placeholder_uses(const QString& text)
{
    QStringList names;
    QChar quote;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`')) {
            quote = c;
            continue;
        }
        if (c != QLatin1Char(':'))
            continue;
        if (i + 1 < text.size() && text[i + 1] == QLatin1Char(':')) {
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < text.size() && is_name_char(text[end]))
            ++end;
        if (end > i + 1) {
            names.append(text.mid(i, end - i));
            i = end - 1;
        }
    }
    return names;
}

qint64 Query::last_insert_id()
{
    QVariant id;
    if (m_connection.type() == Type::Psql) {
        if (isActive() && isSelect() && (at() == 0 || first()))
            id = value(0);
    } else {
        id = lastInsertId();
    }
    bool ok = false;
    const qint64 value = id.toLongLong(&ok);
    if (!id.isValid() || !ok)
        throw Exception("No id of the inserted row");
    return value;
}

QString Query::list_placeholders(const QString& name, qsizetype count)
{
    const QString base = name.endsWith(QLatin1String("...")) ? name.chopped(3) : name;
    QStringList parts;
    parts.reserve(count);
    for (qsizetype k = 1; k <= count; ++k)
        parts.append(QStringLiteral("%1_%2").arg(base).arg(k));
    return parts.join(QLatin1Char(','));
}

// The driver hands PostgreSQL's byte columns over already decoded, as bytes; a text that begins with
// backslash and x is text like any other.
template <> QString Query::as_string<QString>(const QVariant& value) const
{
    if (value.typeId() == QMetaType::QByteArray)
        return QString::fromUtf8(value.toByteArray());
    return value.toString();
}

template <> QVariant Query::as_string<QVariant>(const QVariant& value) const
{
    return value;
}

} // namespace VDb
