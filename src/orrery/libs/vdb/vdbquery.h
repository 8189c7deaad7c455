#pragma once
// SQL statements and queries: named statements or SQL text with per-call variables, bound values
// (list placeholders and filter builders included), and one reconnect outside a transaction.

#include "vdb_export.h"
#include "vdbconnection.h"
#include "vdbtypes.h"

#include <QHash>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace VDb {

// One SQL text; usable wherever a const QString& is expected.
class VDB_EXPORT Statement
{
public:
    Statement() = default;
    Statement(QString sql) : m_sql(std::move(sql)) {} // NOLINT: implicit on purpose
    ~Statement();

    // Replaces every occurrence of `from` (case-sensitive).
    Statement& expand(const QString& from, const QString& to);

    const QString& sql() const { return m_sql; }
    operator const QString&() const { return m_sql; } // NOLINT: implicit on purpose

private:
    QString m_sql;
};

// Collects SQL conditions whose values are always bound, never written into the text: value i
// appears in the text as the placeholder ":vdbqbld_i". The condition goes into a statement through a
// per-call variable (such as "{filter}") as filter(); the query then binds the values with bind(builder).
// Column names must be fixed by the calling code.
class QueryBuilder
{
public:
    explicit QueryBuilder(QString prefix = QString()) : m_prefix(std::move(prefix)) {}

    // " AND" when a condition is already there.
    QueryBuilder& and_()
    {
        if (!m_text.isEmpty())
            m_text += QLatin1String(" AND");
        return *this;
    }

    QueryBuilder& like(const QString& column, const QVariant& value) { return compare(column, " LIKE ", value); }
    QueryBuilder& ge(const QString& column, const QVariant& value) { return compare(column, " >= ", value); }
    QueryBuilder& le(const QString& column, const QVariant& value) { return compare(column, " <= ", value); }
    QueryBuilder& lt(const QString& column, const QVariant& value) { return compare(column, " < ", value); }

    // A condition without values, made by the calling code from texts of its own only.
    QueryBuilder& fixed(const QString& condition)
    {
        separate();
        m_text += condition;
        return *this;
    }

    // column IN (:vdbqbld_n,:vdbqbld_n+1,...), one placeholder per value.
    QueryBuilder& in(const QString& column, const QList<QVariant>& values)
    {
        separate();
        m_text += column;
        m_text += QLatin1String(" IN (");
        for (qsizetype k = 0; k < values.size(); ++k) {
            if (k > 0)
                m_text += QLatin1Char(',');
            m_text += append(values[k]);
        }
        m_text += QLatin1Char(')');
        return *this;
    }

    // "<prefix> <conditions>" when both are non-empty, else the condition text.
    QString filter() const
    {
        if (!m_prefix.isEmpty() && !m_text.isEmpty())
            return QStringLiteral("%1 %2").arg(m_prefix, m_text);
        return m_text;
    }

    const QString& prefix() const { return m_prefix; }
    const QString& text() const { return m_text; }
    const QList<QVariant>& values() const { return m_values; }
    bool empty() const { return m_text.isEmpty(); }

    static QString placeholder(qsizetype i) { return QStringLiteral(":vdbqbld_%1").arg(i); }

private:
    void separate()
    {
        if (!m_text.isEmpty())
            m_text += QLatin1Char(' ');
    }

    QString append(const QVariant& value)
    {
        const QString name = placeholder(m_values.size());
        m_values.append(value);
        return name;
    }

    QueryBuilder& compare(const QString& column, const char* op, const QVariant& value)
    {
        separate();
        m_text += column;
        m_text += QLatin1String(op);
        m_text += append(value);
        return *this;
    }

    QString m_prefix;
    QString m_text;
    QList<QVariant> m_values;
};

// A QSqlQuery on a connection's database; results are read with the QSqlQuery accessors.
//
// Per-call variables replace text such as "{filter}" or "{order}" in the statement before it is
// prepared. They are meant for fixed SQL fragments chosen by the calling code (a sort column from a
// fixed list, a builder's filter(), list_placeholders()); a value that comes from outside is always
// bound with bind(), never put into a variable.
class VDB_EXPORT Query : public QSqlQuery
{
public:
    using Vars = QHash<QString, QString>;

    explicit Query(const Connection& connection);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& prepare(const QString& sql, const Vars& vars = Vars());
    Query& prepare_named_query(const char* name, const Vars& vars = Vars());
    // Prepares the text once per connection under the key, as named statements are.
    Query& prepare_kept(const QByteArray& key, const QString& sql);

    // A name ending in "..." is a list placeholder: element k of a list is bound to "<name>_k"
    // (k from 1), any other value to "<name>_1". On PostgreSQL a text that holds NUL characters is
    // stored in a form that value() reads back as written.
    Query& bind(const QString& name, const QVariant& value);
    // The same for a positional placeholder (from 0).
    Query& bind(int position, const QVariant& value);
    // Binds value i of the builder to ":vdbqbld_i".
    Query& bind(const QueryBuilder& builder);

    // Runs the prepared query. A statement prepared on an earlier opening of the connection (one
    // that a loss closed meanwhile) is prepared again first, with the values bound to it. When its
    // own run meets a lost connection outside a transaction, a read (or a write that the caller
    // flags RunTwiceSafe) is prepared and run once more on the reopened connection; any other write,
    // whose lost run may have been kept, and any statement inside a transaction throw ConnectionLost:
    // the owner of the unit runs it again as a whole, or gives it up.
    Query& exec(QFlags<ExecPolicy::Flag> flags = {});
    // Runs SQL text without placeholders; reconnects and retries once outside a transaction.
    Query& exec(const QString& sql, const Vars& vars = Vars(), QFlags<ExecPolicy::Flag> flags = {});
    Query& exec_named_query(const char* name, const Vars& vars = Vars(), QFlags<ExecPolicy::Flag> flags = {});
    // The same with the flags as a plain number (0: none).
    Query& exec(const QString& sql, const Vars& vars, int flags)
    {
        return exec(sql, vars, QFlags<ExecPolicy::Flag>::fromInt(flags));
    }
    Query& exec_named_query(const char* name, const Vars& vars, int flags)
    {
        return exec_named_query(name, vars, QFlags<ExecPolicy::Flag>::fromInt(flags));
    }

    QStringList get_placeholders() const;
    // The placeholder names of a statement's text, each once, in the order of their first appearance.
    static QStringList placeholders_in(const QString& text);
    // The same with every use of a name, in the order of the text.
    static QStringList placeholder_uses(const QString& text);

    // The column's value as bind() wrote it: these hide QSqlQuery's own accessors, which show
    // PostgreSQL texts with NUL characters and SQLite texts with U+FFFE or U+FFFF in their stored
    // form.
    QVariant value(int index) const;
    QVariant value(const QString& name) const;
    // The same two ways for PostgreSQL texts that go around Qt (COPY): the form a text is stored
    // in, and the text of a stored form.
    static QString stored_text(const QString& text);
    static QString read_text(const QString& text);

    // The id of the row that the last executed insert created. On PostgreSQL the insert must end in
    // the handler variable "{returning id}", whose row this reads; elsewhere the driver's last
    // insert id. Throws Exception when there is none.
    qint64 last_insert_id();

    // Column value as text; a byte column's bytes are read as UTF-8.
    template <typename T> T as_string(const QVariant& value) const;

    // ":ids_1,:ids_2,...,:ids_<count>" for the name ":ids": the text a list placeholder ":ids..."
    // binds, to put into the statement through a per-call variable.
    static QString list_placeholders(const QString& name, qsizetype count);

    const Connection& connection() const { return m_connection; }

private:
    QString final_text(const QString& sql, const Vars& vars) const;
    QVariant stored(const QVariant& value) const;
    QVariant read(const QVariant& value) const;
    QVariant sqlite_blob(int index, const QVariant& value) const;
    void renew();
    // Hands a statement prepared on an earlier opening of the connection over to the connection
    // (Priv::Connection::keep_stale) and starts over on the current one.
    void drop_stale();
    // Prepares the last statement again on the current opening, with the values bound to it;
    // `reconnect` (outside a transaction): once more on a reopened connection when the prepare
    // meets a lost one.
    void prepare_again(bool reconnect);
    // Gives a shared prepared statement back to its connection, ready for the next query.
    void release_prepared();

    Connection m_connection;
    std::shared_ptr<Priv::Connection::PreparedStatement> m_prepared;
    // The connection's opening (Priv::Connection::opened) that the statement was prepared on; 0
    // when none is prepared.
    quint64 m_prepared_on = 0;
};

template <> QString Query::as_string<QString>(const QVariant& value) const;
template <> QVariant Query::as_string<QVariant>(const QVariant& value) const;

} // namespace VDb
