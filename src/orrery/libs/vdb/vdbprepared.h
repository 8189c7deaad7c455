#pragma once
// The statements of a storage thread's hot path: a named statement prepared once per connection and
// bound by position, the n-th distinct placeholder of its text being position n (from 0). On SQLite
// it runs through SQLite's own interface, without Qt SQL's work per statement (placeholder names,
// value conversions); the other engines run it as a Query. A value left unbound is null. Objects
// of one name share their connection's statement: bind and run one before the next is made.

#include "vdb_export.h"
#include "vdbconnection.h"
#include "vdbquery.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringEncoder>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace VDb {

namespace Priv {

// One statement as its connection keeps it.
class VDB_EXPORT CachedStatement
{
public:
    ~CachedStatement();
    // Lets go of SQLite's statement while its database is still open.
    void finalize();

    sqlite3_stmt* stmt = nullptr; // SQLite only
    QStringList placeholders;     // the other engines: the names, by position
    // SQLite: the UTF-8 of the texts bound, by position, which the statement reads in place until
    // its reset; kept from run to run, so that a bound text costs no allocation once they have grown.
    std::vector<std::string> texts;
    QStringEncoder utf8{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
    // SQLite: the statement's parameters.
    int parameters = 0;
};

} // namespace Priv

class VDB_EXPORT Prepared
{
public:
    // The handler's statement of that name on the connection; throws Exception.
    Prepared(const Connection& connection, const char* name);
    ~Prepared();
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    Prepared& bind(int position, qint64 value);
    Prepared& bind(int position, int value) { return bind(position, qint64(value)); }
    Prepared& bind(int position, double value);
    // A null text is bound as null.
    Prepared& bind(int position, const QString& value);
    // Text that is UTF-8 already (never null): SQLite takes valid bytes as they are, without a
    // QString; anything else is bound as bind(QString::fromUtf8(value)) binds it.
    Prepared& bind_utf8(int position, std::string_view value);
    Prepared& bind_null(int position);
    // By the value's type; an invalid or null value as null.
    Prepared& bind(int position, const QVariant& value);

    // Runs the statement with the values bound since the last run; throws Exception.
    Prepared& exec();
    // The rows of a query, one after the other.
    bool next();
    QVariant value(int column) const;
    // The id of the row that the insert created (the statement ends in "{returning id}").
    qint64 last_insert_id();

private:
    Connection m_connection;
    std::shared_ptr<Priv::CachedStatement> m_statement;
    // SQLite: the rows read, the current one and the last insert id.
    std::vector<QList<QVariant>> m_rows;
    qsizetype m_row = -1;
    qint64 m_insert_id = -1;
    // SQLite: values were bound since the statement's last reset, and the positions below 64 that
    // were (a run that bound every parameter leaves nothing to clear).
    bool m_bound = false;
    quint64 m_positions = 0;
    // Keeps the bound text of `position` until the statement's reset.
    std::string& text_at(int position);
    void bound(int position);
    // Resets the statement and lets go of its values unless the next run binds them all anew.
    void reset();
    // The other engines.
    std::optional<Query> m_query;
};

} // namespace VDb
