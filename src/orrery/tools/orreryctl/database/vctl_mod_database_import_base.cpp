/*
 * Turns the text of an export file into database rows. ImportFile checks the header, opens its
 * readers, begins their transactions and passes the shared ImportInput to the reader that each
 * database section names. That ImportBase clears its tables, then splits, decodes, checks and
 * queues row after row. store_queued_rows writes the queue by COPY, multi-row insert or single
 * statements and records old and new ids in m_maps. References are resolved from these maps, so a
 * row must follow the rows it refers to. Only the end tag of the file leads to the commit.
 */
#include "vctl_mod_database_import_base.h"

#include "orreryctl_output.h"
#include "vctl_mod_database_format.h"

#include <ox_utils.h>
#include <vdbpgcopy.h>
#include <vexception.h>

#include <QSqlError>

#include <VLogger.h>

#include <algorithm>

namespace OrreryCtl::Database {

namespace {

constexpr const char* k_format_version = "1.0";

// A batch of rows goes to the database in one statement: at most this many rows, bound values
// (SQLite allows 32766) and characters of fields (a row may hold a large body).
constexpr qsizetype k_batch_rows = 1000;
constexpr qsizetype k_batch_values = 30000;
// This is 8388608 characters, counted over the field texts as they stand in the input. The bound
// is tested after a row has been queued, so a batch can exceed it by its last row.
constexpr qsizetype k_batch_characters = qsizetype(8) << 20;
// A COPY binds nothing: its batches are bounded by rows and characters only.
constexpr qsizetype k_copy_batch_rows = 10000;

// The value of a tag line that begins with `tag`, stripped again.
bool tag_value(const QString& line, QLatin1StringView tag, QString& value)
{
    // Without a match `value` keeps its old content. "VERSION: 1.0" gives "1.0", while a bare
    // "VERSION:" still matches and gives an empty value.
    if (!line.startsWith(tag))
        return false;
    value = line.mid(tag.size()).trimmed();
    return true;
}

// Blank lines and lines that begin with ';' may stand between tags and rows. A line that gets past
// this test is not empty, which the callers rely on when they look at its first character.
bool skipped(const QString& line)
{
    return line.isEmpty() || line.front() == QLatin1Char(';');
}

// A line that the reader did not expect, as a log line may show it: a row only by its first field.
std::string line_for_log(const QString& line)
{
    if (line.startsWith(QLatin1Char('|')))
        return row_for_log(line);
    return Orrery::log_text(line);
}

void unexpected_line(const QString& line, qint64 number)
{
    VLOG(VLogger::Error, "Unexpected line '{}' at {}", line_for_log(line), number);
}

// "2", "10 or 11", "14, 17 or 18".
std::string expected_counts(const ImportTable& table)
{
    std::vector<int> counts;
    for (const int count : table.older_counts) {
        // Zero marks an unused slot of older_counts, and import_row passes over it in the same
        // way.
        if (count > 0)
            counts.push_back(count);
    }
    counts.push_back(int(std::char_traits<char>::length(table.kinds)));
    std::string text;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (i > 0)
            text += i + 1 == counts.size() ? " or " : ", ";
        text += std::to_string(counts[i]);
    }
    return text;
}

// import_row casts each character of ImportTable::kinds to an ImportKind; one that matches no case
// gives a null value, not an error. SqliteNoneInteger is read like Integer and differs only later,
// in bound_value.
QVariant decode(ImportKind kind, QStringView field)
{
    switch (kind) {
    case ImportKind::Integer:
    case ImportKind::SqliteNoneInteger:
        return decode_int(field);
    case ImportKind::Double:
        return decode_double(field);
    case ImportKind::Boolean:
        return decode_bool(field);
    case ImportKind::Text:
        return decode_text(field);
    case ImportKind::Bytes:
        return decode_bytes(field);
    }
    return QVariant();
}

// An id field as a map key: an empty field counts as 0.
qint64 exported_id(const QVariant& value)
{
    return value.isNull() ? 0 : value.toLongLong();
}

} // namespace

// "|42|'x'|" gives "|42|" and the ellipsis; "|'x'|" and "|42" give the ellipsis alone. The closing
// bar is required so that the start of a longer text is not shown as if it were an id. An empty
// line is allowed, because front() is reached only after a digit has been found.
std::string row_for_log(QStringView line)
{
    // The first field, when it is a plain integer; never any text of the row.
    qsizetype end = 1;
    if (end < line.size() && line[end] == QLatin1Char('-'))
        ++end;
    const qsizetype digits = end;
    // isDigit also accepts the digits of other scripts; the bound of 128 keeps this to 0 to 9.
    while (end < line.size() && line[end].isDigit() && line[end].unicode() < 128)
        ++end;
    if (end > digits && end < line.size() && line[end] == QLatin1Char('|') && line.front() == QLatin1Char('|'))
        return line.first(end + 1).toString().toStdString() + "\u2026";
    return "\u2026";
}

// --- ImportInput ------------------------------------------------------------------------------

bool ImportInput::read_line(QString& text)
{
    // Read in growing pieces up to the bound: a buffer of the bound for every line would cost
    // more than the line.
    QByteArray& raw = buffer;
    // resize(0) keeps the allocated memory, where clear() would give it up, so successive lines
    // share one buffer.
    raw.resize(0);
    for (;;) {
        const qsizetype have = raw.size();
        // The buffer doubles: 65536 bytes at first, then 131072 and 262144 in all, unless the
        // bound comes earlier. It ends one byte past k_max_line, which is enough to tell a line
        // that fits from one that is too long.
        const qint64 room = std::min<qint64>(std::max<qint64>(have, 65536), k_max_line + 1 - have);
        raw.resize(have + room + 1);
        // Qt reads one byte less than the size it is given, ending the text with a NUL.
        const qint64 n = device->readLine(raw.data() + have, room + 1);
        raw.resize(have + std::max<qint64>(n, 0));
        // At the end of the input n is 0 or less, and the bytes read before that still form a
        // line, so a last line without a line feed is kept.
        if (n <= 0 || raw.endsWith('\n') || raw.size() > k_max_line)
            break;
    }
    // Empty means that not even a line feed was read. A blank line has at least that byte and is
    // returned as an empty text.
    if (raw.isEmpty())
        return false;
    ++line;
    // A line of exactly k_max_line bytes and its line feed fills k_max_line + 1 bytes and passes.
    // The same size without a line feed means that the line goes on beyond the bound.
    if (raw.size() > k_max_line && !raw.endsWith('\n'))
        throw VException(fmt::format("Line {} is longer than {} bytes", line, k_max_line));
    text = trimmed_line(raw);
    return true;
}

// --- ImportBase -------------------------------------------------------------------------------

ImportBase::ImportBase(ImportFile* file, const DatabaseInfo& database, const ImportLayout& layout)
    : m_file(file),
      m_database(database),
      m_layout(layout),
      m_name(QString::fromLatin1(database.name)),
      m_schema_version(QString::fromLatin1(database.schema_version)),
      m_maps(size_t(layout.maps)),
      m_highest(size_t(layout.maps), 0)
{
}

ImportBase::~ImportBase()
{
    // The prepared statements go before the connection they run on.
    m_statements.clear();
}

// This answer stands for an unknown id: ImportFile::mapped_id passes it on, and import_row then
// drops the referring row with a warning.
QVariant ImportBase::mapped_id(const QString&, qint64) const
{
    return QVariant();
}

// Each step needs the one before it: the file, the handler, the connection, then the schema
// version read through that connection. The handler is created once and kept. A schema mismatch
// releases the connection again, so the reader is not left half open.
bool ImportBase::open_database()
{
    if (!check_database_file())
        return false;
    if (!m_handler)
        m_handler = init();
    if (!m_handler)
        return false;
    m_connection = open_connection(*m_handler, m_name);
    if (!m_connection)
        return false;
    if (!check_schema_version()) {
        release_connection();
        return false;
    }
    return true;
}

bool ImportBase::check_database_file()
{
    // The qualified name is needed, since inside the class the plain one finds this method and
    // hides the free function.
    return Database::check_database_file(*m_file->manager(), m_name, FileAccess::ReadWrite);
}

bool ImportBase::check_schema_version()
{
    return Database::check_schema_version(m_connection, m_name, m_schema_version);
}

void ImportBase::release_connection()
{
    m_statements.clear();
    m_connection.reset();
}

bool ImportBase::begin_transaction()
{
    if (!m_connection) {
        VLOG(VLogger::Error, "'{}' database connection is not open", m_name);
        return false;
    }
    // Readers may share one server connection, and then the first of them begins for the others.
    // m_began_transaction is set only in the reader that really began, and commit_transaction uses
    // it to judge a transaction that is no longer there.
    if (m_connection->in_transaction()) {
        VLOG(VLogger::Info, "'{}' database transaction is already active", m_name);
        return true;
    }
    try {
        m_connection->transaction(m_connection);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to start '{}' database transaction: {}", m_name, e.what());
        return false;
    }
    m_began_transaction = true;
    VLOG(VLogger::Info, "'{}' database transaction started", m_name);
    return true;
}

bool ImportBase::commit_transaction()
{
    if (!m_connection) {
        VLOG(VLogger::Error, "'{}' database connection is not open", m_name);
        return false;
    }
    // This runs before the state of the transaction is looked at, so a reader whose shared
    // connection was already committed by another one still resets the sequences of its own
    // tables.
    if (!finish())
        return false;
    if (!m_connection->in_transaction()) {
        // Readers that share a server connection find it committed by the first one; the reader
        // that began it finds its work gone, which is no commit.
        if (m_began_transaction) {
            VLOG(VLogger::Error, "'{}' database transaction was lost before its commit", m_name);
            return false;
        }
        VLOG(VLogger::Info, "'{}' database transaction is no more active", m_name);
        return true;
    }
    try {
        m_connection->commit(m_connection);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to commit '{}' database transaction: {}", m_name, e.what());
        return false;
    }
    VLOG(VLogger::Info, "'{}' database transaction committed", m_name);
    return true;
}

void ImportBase::rollback_transaction()
{
    if (!m_connection) {
        VLOG(VLogger::Error, "'{}' database connection is not open", m_name);
        return;
    }
    // On a shared connection the first rollback ends the transaction for the other readers too,
    // and they have nothing left to undo.
    if (!m_connection->in_transaction()) {
        VLOG(VLogger::Info, "'{}' database transaction is no more active", m_name);
        return;
    }
    try {
        m_connection->rollback(m_connection);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to rollback '{}' database transaction: {}", m_name, e.what());
        return;
    }
    VLOG(VLogger::Info, "'{}' database transaction rolled back", m_name);
}

// Expects the input just behind the '>>>DATABASE:' line and leaves it just behind
// '<<<END:DATABASE'. SCHEMA has to be the first line that is not skipped, because the tables are
// cleared as soon as it matches.
bool ImportBase::import_database(ImportInput& input)
{
    if (!m_connection) {
        VLOG(VLogger::Error, "'{}' database connection is not open", m_name);
        return false;
    }
    QString line;
    QString version;
    for (;;) {
        if (!input.read_line(line)) {
            VLOG(VLogger::Error, "Unexpected end of the import file; expected 'SCHEMA:' tag");
            return false;
        }
        if (skipped(line))
            continue;
        if (tag_value(line, QLatin1StringView("SCHEMA:"), version))
            break;
        unexpected_line(line, input.line);
        return false;
    }
    // open_database compared the database with this same m_schema_version, so equality here means
    // that file and database have the same schema.
    if (version != m_schema_version) {
        VLOG(VLogger::Error, "Database '{}' schema version '{}' does not match the expected version '{}'", m_name,
             Orrery::log_text(version), m_schema_version);
        return false;
    }
    // The whole clear order of this database is processed, whether or not a table section follows
    // for each name. A database without a section in the file is not cleared.
    if (!clear_tables()) {
        release_connection();
        return false;
    }
    QString table;
    QSet<QString> tables;
    for (;;) {
        if (!input.read_line(line)) {
            VLOG(VLogger::Error, "Unexpected end of the import file; expected '<<<END:DATABASE' tag");
            return false;
        }
        if (skipped(line))
            continue;
        if (tag_value(line, QLatin1StringView(">>>TABLE:"), table)) {
            // A second section would add to the first or fail on its ids: neither is what a file means.
            if (tables.contains(table)) {
                VLOG(VLogger::Error, "Repeated table section '{}.{}' at {}", m_name, Orrery::log_text(table), input.line);
                return false;
            }
            tables.insert(table);
            print_out("*\timporting table '{}.{}'...\n", m_name, table);
            if (!import_table_section(input, table))
                return false;
        } else if (line == QLatin1StringView("<<<END:DATABASE")) {
            VLOG(VLogger::Debug, "Database '{}' end detected", m_name);
            return true;
        } else {
            unexpected_line(line, input.line);
            return false;
        }
    }
}

bool ImportBase::import_table_section(ImportInput& input, const QString& table)
{
    VLOG(VLogger::Info, "Importing table '{}.{}'", m_name, Orrery::log_text(table));
    if (!m_connection) {
        VLOG(VLogger::Error, "'{}' database connection is not open", m_name);
        return false;
    }
    QString line;
    for (;;) {
        if (!input.read_line(line)) {
            VLOG(VLogger::Error, "Unexpected end of the import file; expected '<<<END:TABLE' tag");
            return false;
        }
        if (skipped(line))
            continue;
        if (line == QLatin1StringView("<<<END:TABLE")) {
            VLOG(VLogger::Debug, "Table '{}.{}' end detected", m_name, Orrery::log_text(table));
            try {
                // What is left in the queue goes out at the end of the section, so the maps are
                // complete before a later table refers to them.
                store_queued_rows();
            } catch (const ImportRowFailure&) {
                return false;
            }
            return true;
        }
        if (line.front() != QLatin1Char('|')) {
            unexpected_line(line, input.line);
            return false;
        }
        // A row is named in a log line by its first field only: rows hold password hashes,
        // headers and bodies.
        QList<QStringView> fields;
        try {
            // The fields are views into `line`; import_row decodes them into values of their own
            // before the next read replaces the text.
            fields = split_record(line);
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to split {} table record '{}' at {}: {}", Orrery::log_text(table),
                 row_for_log(line), input.line, e.what());
            return false;
        }
        // Kept for the QueuedRow: the row may be stored many lines later, and a failure must still
        // name the line it came from.
        m_line = input.line;
        m_line_text = row_for_log(line);
        try {
            import_table(table, fields);
        } catch (const ImportRowFailure&) {
            // ImportRowFailure is logged where it is thrown, with the row that failed. That can be
            // an earlier row than the one in hand, so logging it here would name the wrong line.
            return false;
        } catch (const VException& e) {
            VLOG(VLogger::Error, "Failed to import {} table record '{}' at {}: {}", Orrery::log_text(table),
                 row_for_log(line), input.line, e.what());
            return false;
        }
    }
}

VDb::Handler* ImportBase::init()
{
    return create_database_handler(*m_file->manager(), *m_file->config(), m_database);
}

bool ImportBase::clear_tables()
{
    if (!m_connection) {
        VLOG(VLogger::Error, "Database connection is not open");
        return false;
    }
    // The set is empty on engines other than PostgreSQL and whenever TRUNCATE could not be used.
    // The tables outside it get their DELETE in the order of the layout, so rows that refer to
    // others can go before them.
    const QSet<QString> truncated = truncate_tables();
    for (const char* table : m_layout.clear_order) {
        if (truncated.contains(QString::fromLatin1(table)))
            continue;
        const std::string statement = delete_statement(table);
        try {
            VDb::Query query(m_connection);
            query.exec_named_query(statement.c_str());
        } catch (const VDb::Exception& e) {
            VLOG(VLogger::Error, std::string_view(m_layout.clear_failure), m_name, table, e.what());
            return false;
        }
    }
    return true;
}

QSet<QString> ImportBase::truncate_tables()
{
    // PostgreSQL empties a table at once with TRUNCATE, where DELETE writes every row's end and
    // checks every reference to it, and leaves the index entries of the old rows in the way of the
    // new ones. Inside the transaction it is undone as DELETE is; only tables whose statement
    // deletes every row qualify, and a reference from a table kept or a refusal (a right missing)
    // leaves them to their DELETE.
    QSet<QString> tables;
    if (m_connection.type() != VDb::Type::Psql)
        return tables;
    static const QLatin1StringView delete_from("DELETE FROM ");
    QStringList names;
    for (const char* table : m_layout.clear_order) {
        QString sql;
        try {
            sql = m_handler->named_statement(delete_statement(table).c_str()).sql().trimmed();
        } catch (const VDb::Exception&) {
            continue; // the DELETE reports it
        }
        // mid() beyond the end gives an empty string, so a short statement simply fails the tests.
        // "DELETE FROM jobs" leaves "jobs" and qualifies; "DELETE FROM jobs WHERE id > 1" leaves
        // blanks and '>' and does not. Names of letters, digits and underscores can also be joined
        // into the SQL below without quoting.
        const QString target = sql.mid(delete_from.size());
        if (!sql.startsWith(delete_from) || target.isEmpty() ||
            std::any_of(target.cbegin(), target.cend(), [](QChar c) { return !c.isLetterOrNumber() && c != QLatin1Char('_'); }))
            continue;
        names << target;
        tables.insert(QString::fromLatin1(table));
    }
    if (names.isEmpty())
        return tables;
    QString savepoint;
    try {
        // A reference from a table kept is known ahead: asking spares the failed statement.
        const QString list = QStringLiteral("ARRAY['%1']::regclass[]").arg(names.join(QStringLiteral("', '")));
        VDb::Query referred(m_connection);
        referred.exec(QStringLiteral("SELECT 1 FROM pg_constraint WHERE contype = 'f' AND confrelid = ANY (%1) "
                                     "AND NOT conrelid = ANY (%1) LIMIT 1")
                          .arg(list));
        // A row means that a table outside the list has a foreign key to one inside it. PostgreSQL
        // refuses to truncate then, even if the referring table is empty.
        if (referred.next())
            return {};
        referred.finish();
        // After a failed statement PostgreSQL rejects everything else in the transaction. Going
        // back to this savepoint lets the DELETEs follow a refused TRUNCATE.
        savepoint = m_connection->savepoint();
        VDb::Query query(m_connection);
        // All names go into one statement, because tables that refer to each other can only be
        // truncated together.
        query.exec(QStringLiteral("TRUNCATE ") + names.join(QStringLiteral(", ")));
        m_connection->release_savepoint(savepoint);
        return tables;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Debug, "'{}' tables not truncated: {}", m_name, e.what());
    }
    try {
        if (!savepoint.isEmpty())
            m_connection->rollback_to_savepoint(savepoint);
    } catch (const VDb::Exception&) {
        // The DELETE that follows fails and says so.
    }
    return {};
}

std::string ImportBase::delete_statement(const char* table)
{
    // The table "some_table" gives the statement name "delete-some-table".
    return "delete-" + QString::fromLatin1(table).replace(QLatin1Char('_'), QLatin1Char('-')).toStdString();
}

void ImportBase::import_table(const QString& table, const QList<QStringView>& fields)
{
    require_connection();
    for (const ImportTable& candidate : m_layout.tables) {
        if (table == QLatin1StringView(candidate.table)) {
            // import_row keeps the address of `candidate` in m_queued_table and compares it to
            // tell tables apart, so the tables of the layout must not move while rows are queued.
            import_row(candidate, fields);
            return;
        }
    }
    throw VException(fmt::format(fmt::runtime(m_layout.unknown_table), table, m_name));
}

void ImportBase::require_connection() const
{
    if (!m_connection)
        throw VException("Database connection is not open");
}

// Prepares a statement on first use and then returns the same one. batch_statement shares the map,
// but its keys end in "*" and a row count. The statements belong to the present connection, which
// is why release_connection empties the map.
VDb::Query& ImportBase::statement(const char* name)
{
    const auto it = m_statements.find(std::string_view(name));
    if (it != m_statements.end())
        return *it->second;
    auto query = std::make_unique<VDb::Query>(m_connection);
    query->setForwardOnly(true);
    query->prepare_named_query(name);
    return *m_statements.emplace(std::string(name), std::move(query)).first->second;
}

// An unknown id gives an invalid QVariant, not 0, so that the caller can tell a missing row from a
// stored id. `map` is used as an index without a test and must not be negative.
QVariant ImportBase::map_lookup(int map, qint64 id) const
{
    const QHash<qint64, qint64>& ids = m_maps[size_t(map)];
    const auto it = ids.constFind(id);
    return it == ids.cend() ? QVariant() : QVariant(qlonglong(*it));
}

// The replacement of null by -1 happens only when the row is queued, so the range and reference
// checks before it still see null.
QVariant ImportBase::bound_value(ImportKind kind, const QVariant& value) const
{
    if (kind == ImportKind::SqliteNoneInteger && value.isNull() && m_connection.type() == VDb::Type::Sqlite)
        return QVariant(qlonglong(-1));
    return value;
}

// The row is decoded and checked as a whole, then its references are replaced, and only then is it
// queued. A malformed row throws and ends the import, whereas a row with an unknown reference is
// dropped with a warning and the import goes on.
void ImportBase::import_row(const ImportTable& table, const QList<QStringView>& fields)
{
    require_connection();
    const std::string_view kinds(table.kinds);
    const qsizetype count = fields.size();
    // A full row has one field for each character of `kinds`; older_counts admits certain shorter
    // ones. With 18 kinds and the older counts 14 and 17, a row of 17 fields passes and one of 15
    // throws.
    bool count_ok = count == qsizetype(kinds.size());
    for (const int older : table.older_counts)
        count_ok = count_ok || (older > 0 && count == older);
    if (!count_ok)
        throw VException(fmt::format("Invalid number of fields {} in the '{}' table record; expected {}", count,
                                     table.table, expected_counts(table)));

    QVariantList values(kinds.size());
    for (qsizetype i = 0; i < count; ++i)
        values[i] = decode(ImportKind(kinds[size_t(i)]), fields[i]);
    for (size_t i = size_t(count); i < kinds.size(); ++i) {
        // Values without a field stay null, except the one at zero_fill. With 17 fields out of 18
        // and a zero_fill of 17, values[17] becomes 0.
        if (int(i) == table.zero_fill)
            values[qsizetype(i)] = QVariant(qlonglong(0));
    }

    // An empty id field counts as 0 and is refused along with negative ids. Tables without an id
    // field carry 0 here and skip the test.
    const qint64 id = table.id_first ? exported_id(values[0]) : 0;
    if (table.id_first && id < 1)
        throw VException(fmt::format("Invalid ID '{}'", Orrery::log_text(fields[0])));
    // Both bounds are allowed values, and null passes unchecked.
    for (const ImportRange& range : table.ranges) {
        const QVariant& value = values[range.field];
        if (!value.isNull() && (value.toLongLong() < range.lowest || value.toLongLong() > range.highest))
            throw VException(fmt::format("Value {} out of range {} to {}", value.toLongLong(), range.lowest,
                                         range.highest));
    }
    const bool retained = table.retainable && m_retain_ids;
    if (table.map >= 0) {
        // The maps learn an id only when its row is stored, so a repeated id may also sit in the
        // queue. m_queued_ids belongs to m_queued_table alone, hence the comparison of the table
        // first.
        if (m_maps[size_t(table.map)].contains(id) || (m_queued_table == &table && m_queued_ids.contains(id)))
            throw VException(fmt::format(fmt::runtime(table.duplicate), id));
        // finish() sets the sequence from this value. It is raised before the references are
        // resolved, so a row dropped below counts as well and merely leaves a gap.
        qint64& highest = m_highest[size_t(table.map)];
        highest = std::max(highest, id);
    }

    // A row that refers to a queued row of its own table (a parent, a predecessor) waits for it.
    for (const ImportReference& reference : table.references) {
        const QVariant& value = values[reference.field];
        // If row 5 is still queued and this row names 5 as its parent, the queue is stored now and
        // the lookup below finds the new id of 5. Storing also empties m_queued_ids, so the
        // remaining references of this row do not trigger it again.
        if (!reference.column && m_queued_table == &table && reference.map == table.map &&
            !(reference.nullable && value.isNull()) &&
            m_queued_ids.contains(exported_id(value)))
            store_queued_rows();
    }
    for (const ImportReference& reference : table.references) {
        QVariant& value = values[reference.field];
        if (reference.nullable && value.isNull())
            continue;
        const qint64 ref = exported_id(value);
        // With `column` set, the id belongs to the "jobqueue" database and is asked from that
        // reader through the file, so its section has to come earlier in the input. Otherwise the
        // reader's own maps answer.
        const QVariant stored = reference.column
                                    ? m_file->mapped_id(QStringLiteral("jobqueue"), QLatin1StringView(reference.column), ref)
                                    : map_lookup(reference.map, ref);
        if (!stored.isValid()) {
            VLOG(VLogger::Warning, std::string_view(reference.warning), ref);
            // The id of a dropped row does not enter the maps, so rows that refer to it through
            // them are dropped in turn.
            return;
        }
        value = stored;
    }

    // One statement serves a whole batch, so a change of table or of id handling ends it. The old
    // queue must be stored before m_queued_table changes, as storing reads it. Clearing the head
    // and the copy target makes the next batch choose its way of storing anew.
    if (m_queued_table != &table || m_queued_retained != retained) {
        store_queued_rows();
        m_queued_table = &table;
        m_queued_retained = retained;
        m_batch_head.clear();
        m_copy_target.clear();
    }
    QueuedRow row{QVariantList(), id, m_line, m_line_text};
    row.values.reserve(qsizetype(kinds.size()) + 1);
    // The exported id in the first field is not bound here: the database gives a new one, or, when
    // ids are retained, it is appended last, where the "-with-id" statement has to expect it.
    for (size_t i = table.id_first ? 1 : 0; i < kinds.size(); ++i)
        row.values.append(bound_value(ImportKind(kinds[i]), values[qsizetype(i)]));
    if (retained)
        row.values.append(QVariant(qlonglong(id)));
    qsizetype size = 0;
    for (const QStringView field : fields)
        size += field.size();
    if (table.map >= 0)
        m_queued_ids.insert(id);
    m_queued.push_back(std::move(row));
    m_queued_size += size;
    const qsizetype values_count = qsizetype(m_queued.size()) * m_queued.front().values.size();
    // The first batch of a table finds out whether it is copied; until then the insert's bounds hold.
    const qsizetype queued = qsizetype(m_queued.size());
    // The insert's bound on values looks one row ahead. With 40 values per row, 750 rows make
    // 30000 and another row would exceed the bound, so the batch goes out at 750, before the limit
    // of 1000 rows.
    const bool full = m_copy_target.isEmpty()
                          ? queued >= k_batch_rows || values_count + m_queued.front().values.size() > k_batch_values
                          : queued >= k_copy_batch_rows;
    if (full || m_queued_size >= k_batch_characters)
        store_queued_rows();
}

// Gives the distance between the ids of one multi-row insert, where 0 means that they cannot be
// derived from the first one. It is asked once and kept; a negative m_id_step means not asked yet.
// Engines other than MySQL hand their ids back, and for them 1 only says that batches are
// possible.
qint64 ImportBase::consecutive_ids()
{
    if (m_id_step >= 0)
        return m_id_step;
    m_id_step = 1;
    if (m_connection.type() != VDb::Type::Mysql)
        return m_id_step;
    // The interleaved lock mode may give a multi-row insert ids with gaps: rows then go one by one.
    try {
        VDb::Query query(m_connection);
        query.exec(QStringLiteral("SELECT @@auto_increment_increment, @@innodb_autoinc_lock_mode"));
        // Lock modes 0 and 1 hand out the ids of such an insert without gaps; mode 2 or an empty
        // result gives 0.
        m_id_step = query.next() && query.value(1).toInt() < 2 ? query.value(0).toLongLong() : 0;
    } catch (const VDb::Exception&) {
        m_id_step = 0;
    }
    return m_id_step;
}

// With retained ids this points into m_statement_with_id, which store_queued_rows sets beforehand.
// The pointer holds only until that string is assigned again.
const char* ImportBase::store_name() const
{
    return m_queued_retained ? m_statement_with_id.c_str() : m_queued_table->store;
}

// For three rows of "(?,?)" this gives the head, "(?,?),(?,?),(?,?)" and the tail. The statement
// is kept under its name and row count, so later batches of the same size need no new preparation.
VDb::Query& ImportBase::batch_statement(qsizetype rows)
{
    const std::string key = std::string(store_name()) + "*" + std::to_string(rows);
    const auto it = m_statements.find(key);
    if (it != m_statements.end())
        return *it->second;
    QString sql = m_batch_head;
    sql.reserve(m_batch_head.size() + rows * (m_batch_row.size() + 1) + m_batch_tail.size());
    for (qsizetype i = 0; i < rows; ++i) {
        if (i > 0)
            sql += QLatin1Char(',');
        sql += m_batch_row;
    }
    sql += m_batch_tail;
    auto query = std::make_unique<VDb::Query>(m_connection);
    query->setForwardOnly(true);
    query->prepare(sql);
    return *m_statements.emplace(key, std::move(query)).first->second;
}

// Returns the id to be recorded for the row: the new one where the database assigns it, otherwise
// the exported one, which is 0 for tables without an id.
qint64 ImportBase::store_row(const QueuedRow& row)
{
    VDb::Query& query = statement(store_name());
    for (qsizetype i = 0; i < row.values.size(); ++i)
        query.bind(int(i), row.values[i]);
    query.exec();
    if (m_queued_table->map >= 0 && !m_queued_retained)
        return query.last_insert_id();
    return row.id;
}

// Tries the whole queue at once inside a savepoint. If that fails, it goes back to the savepoint
// and replays the rows singly, which finds the one at fault. A normal return means that all rows
// are stored; otherwise ImportRowFailure is thrown.
void ImportBase::store_queued_rows()
{
    if (m_queued.empty())
        return;
    std::vector<QueuedRow> rows;
    // The queue is emptied first, so a failure below leaves no rows behind that a later call would
    // store again.
    rows.swap(m_queued);
    m_queued_ids.clear();
    m_queued_size = 0;
    const ImportTable& table = *m_queued_table;
    const bool mapped = table.map >= 0 && !m_queued_retained;
    if (m_queued_retained)
        m_statement_with_id = std::string(table.store) + "-with-id";

    // The head is empty only for the first batch after a change of table or id handling, and the
    // choice made here holds for the batches that follow. The "-" set below is just a mark that
    // the choice is made; the empty m_batch_row is what selects single rows.
    if (m_batch_head.isEmpty()) {
        // "INSERT ... VALUES (?,...)" and what follows; the ids of a multi-row insert come back
        // through RETURNING on every engine.
        const QString sql = m_handler->named_statement(store_name()).sql().trimmed();
        const qsizetype values = sql.indexOf(QLatin1StringView("VALUES"));
        const qsizetype open = values < 0 ? -1 : sql.indexOf(QLatin1Char('('), values);
        const qsizetype close = open < 0 ? -1 : sql.indexOf(QLatin1Char(')'), open);
        // Each position is -1 when the one before it was not found, so the tests below need only
        // check that the placeholder lies between the parentheses.
        const qsizetype placeholder = close > open ? sql.indexOf(QLatin1Char('?'), open) : -1;
        m_copy_target.clear();
        if (placeholder > open && placeholder < close && m_connection.type() == VDb::Type::Psql)
            choose_copy(sql, open, close, mapped);
        if (placeholder > open && placeholder < close && (!mapped || consecutive_ids() > 0)) {
            m_batch_head = sql.left(open);
            m_batch_row = sql.mid(open, close + 1 - open);
            m_batch_tail = sql.mid(close + 1);
            // MySQL is left out because its ids are computed from last_insert_id. The other
            // engines have to return them, and the clause is added only where the statement lacks
            // it.
            if (mapped && m_connection.type() != VDb::Type::Mysql && !m_batch_tail.contains(QLatin1StringView("RETURNING")))
                m_batch_tail += QLatin1StringView(" RETURNING id");
        } else {
            m_batch_head = QStringLiteral("-"); // one row per statement
            m_batch_row.clear();
        }
    }

    std::string batch_error;
    QString savepoint;
    // A single row gains nothing from COPY and goes through the replay below, which stores it with
    // the ordinary statement.
    if (!m_copy_target.isEmpty() && rows.size() > 1) {
        try {
            savepoint = m_connection->savepoint();
            copy_rows(rows, mapped);
            m_connection->release_savepoint(savepoint);
            return;
        } catch (const VDb::Exception& e) {
            batch_error = e.what();
            VLOG(VLogger::Debug, "Batch of {} '{}.{}' rows failed: {}", rows.size(), m_name, table.table, batch_error);
        }
        try {
            m_connection->rollback_to_savepoint(savepoint);
        } catch (const VDb::Exception& e) {
            const QueuedRow& first = rows.front();
            VLOG(VLogger::Error, "Failed to import {} table record '{}' at {}: Failed to store '{}.{}' record: {}",
                 table.table, first.text, first.line, m_name, table.table, e.what());
            // Without its savepoint the transaction cannot take a replay, so the failing row stays
            // unknown and the first row of the batch stands for it in the log.
            throw ImportRowFailure(e.what());
        }
    } else if (m_batch_row.isEmpty() || rows.size() == 1) {
        // Nothing has been tried yet in this case; the rows go straight to replay_queued_rows, one
        // statement each.
        batch_error = "-";
    } else {
        try {
            // A failing statement leaves the transaction usable again only from a savepoint.
            savepoint = m_connection->savepoint();
            VDb::Query& query = batch_statement(qsizetype(rows.size()));
            // Positions run on through the whole statement: with 3 values per row, the second row
            // binds positions 3 to 5.
            int position = 0;
            for (const QueuedRow& row : rows) {
                for (const QVariant& value : row.values)
                    query.bind(position++, value);
            }
            query.exec();
            if (mapped) {
                // Ids are given in the order of the rows; the order in which they come back is
                // not promised. MariaDB returns none from a prepared statement, but gives a
                // multi-row insert consecutive ids from the first one.
                std::vector<qint64> ids;
                ids.reserve(rows.size());
                if (m_connection.type() == VDb::Type::Mysql) {
                    // With a first id of 101 and a step of 2, three rows take 101, 103 and 105. If
                    // the affected row count differs, `ids` stays empty and the size test below
                    // fails the batch.
                    const qint64 first = query.last_insert_id();
                    if (query.numRowsAffected() == int(rows.size())) {
                        for (size_t i = 0; i < rows.size(); ++i)
                            ids.push_back(first + qint64(i) * consecutive_ids());
                    }
                } else {
                    while (query.next())
                        ids.push_back(query.value(0).toLongLong());
                }
                query.finish();
                // The exception is caught by the handler of this same block, so the batch is
                // undone and replayed with one id per statement.
                if (ids.size() != rows.size())
                    throw VDb::Exception(fmt::format("{} ids returned for {} rows", ids.size(), rows.size()));
                // Rows and ids are paired by position. Ids returned as 12, 10, 11 become 10, 11,
                // 12 for the first, second and third row.
                std::sort(ids.begin(), ids.end());
                QHash<qint64, qint64>& map = m_maps[size_t(table.map)];
                for (size_t i = 0; i < rows.size(); ++i)
                    map.insert(rows[i].id, ids[i]);
            } else if (table.map >= 0) {
                // Retained ids map to themselves, so later references and the duplicate check work
                // in the same way as with new ids.
                for (const QueuedRow& row : rows)
                    m_maps[size_t(table.map)].insert(row.id, row.id);
            }
            m_connection->release_savepoint(savepoint);
            return;
        } catch (const VDb::Exception& e) {
            batch_error = e.what();
            VLOG(VLogger::Debug, "Batch of {} '{}.{}' rows failed: {}", rows.size(), m_name, table.table, batch_error);
        }
        try {
            if (!savepoint.isEmpty())
                m_connection->rollback_to_savepoint(savepoint);
        } catch (const VDb::Exception& e) {
            const QueuedRow& first = rows.front();
            VLOG(VLogger::Error, "Failed to import {} table record '{}' at {}: Failed to store '{}.{}' record: {}",
                 table.table, first.text, first.line, m_name, table.table, e.what());
            throw ImportRowFailure(e.what());
        }
    }
    replay_queued_rows(rows, batch_error);
}

// Sets m_copy_table and m_copy_target when COPY can stand in for the insert; each early return
// leaves the target empty, which keeps the insert. "INSERT INTO t (a, b) VALUES (?, ?)" gives the
// target "t (a, b)", or "t (id, a, b)" when new ids are mapped.
void ImportBase::choose_copy(const QString& sql, qsizetype open, qsizetype close, bool mapped)
{
    // Only a plain "INSERT INTO table (columns) VALUES (?, ...)" says no more than COPY can: the
    // values bound as they are, nothing done on conflict, at most the new ids handed back.
    static const QLatin1StringView insert("INSERT INTO ");
    const qsizetype values = sql.lastIndexOf(QLatin1StringView("VALUES"), open);
    if (!sql.startsWith(insert) || values < 0 || !VDb::CopyIn::available(m_connection))
        return;
    // A literal or a call such as now() among the values has other characters than these, and COPY
    // carries plain values only, so the insert stays.
    for (const QChar c : QStringView(sql).sliced(open, close + 1 - open)) {
        if (c != QLatin1Char('?') && c != QLatin1Char(',') && c != QLatin1Char('(') && c != QLatin1Char(')') && !c.isSpace())
            return;
    }
    const QString tail = sql.mid(close + 1).trimmed();
    if (!tail.isEmpty() && tail != QLatin1StringView("RETURNING id"))
        return;
    const QString target = sql.mid(insert.size(), values - insert.size()).trimmed();
    const qsizetype columns = target.indexOf(QLatin1Char('('));
    // A column list is required, as this is where `id` has to be put in front.
    if (columns <= 0 || !target.endsWith(QLatin1Char(')')))
        return;
    m_copy_table = target.left(columns).trimmed();
    // Rows that get new ids take them from the table's sequence ahead of the copy, which cannot
    // hand them back.
    m_copy_target = mapped ? m_copy_table + QStringLiteral(" (id, ") + target.mid(columns + 1) : target;
}

// The ids are reserved first, so ids[i] is known for rows[i] without anything coming back from the
// copy. The id is added ahead of the other values, matching the column order of m_copy_target. The
// maps are filled only after the send, so a failed copy leaves no ids in them.
void ImportBase::copy_rows(const std::vector<QueuedRow>& rows, bool mapped)
{
    const ImportTable& table = *m_queued_table;
    std::vector<qint64> ids;
    if (mapped)
        ids = VDb::reserve_ids(m_connection, m_copy_table, qsizetype(rows.size()));
    VDb::CopyIn copy;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (mapped)
            copy.add(QVariant(qlonglong(ids[i])));
        for (const QVariant& value : rows[i].values)
            copy.add(value);
        copy.end_row();
    }
    copy.send(m_connection, m_copy_target);
    if (table.map >= 0) {
        QHash<qint64, qint64>& map = m_maps[size_t(table.map)];
        for (size_t i = 0; i < rows.size(); ++i)
            map.insert(rows[i].id, mapped ? ids[i] : rows[i].id);
    }
}

// Stores the rows singly so that an error can be tied to its row: `failed` moves along with the
// loop and supplies the line and text for the log. If all rows go through, the earlier batch
// failure has no further effect.
void ImportBase::replay_queued_rows(std::vector<QueuedRow>& rows, const std::string& batch_error)
{
    const ImportTable& table = *m_queued_table;
    // The first row is set ahead of the loop for the case that the savepoint itself cannot be
    // made.
    const QueuedRow* failed = &rows.front();
    std::string error = batch_error;
    QString savepoint;
    try {
        // Alone, the rows are stored one by one; after a failed batch, inside a savepoint that
        // the failing row rolls back.
        if (rows.size() > 1)
            savepoint = m_connection->savepoint();
        for (const QueuedRow& row : rows) {
            failed = &row;
            const qint64 stored_id = store_row(row);
            if (table.map >= 0)
                m_maps[size_t(table.map)].insert(row.id, stored_id);
        }
        if (!savepoint.isEmpty())
            m_connection->release_savepoint(savepoint);
        return;
    } catch (const VDb::Exception& e) {
        error = e.what();
    }
    try {
        if (!savepoint.isEmpty())
            m_connection->rollback_to_savepoint(savepoint);
    } catch (const VDb::Exception&) {
        // The transaction is rolled back whole after the failure anyway.
    }
    VLOG(VLogger::Error, "Failed to import {} table record '{}' at {}: Failed to store '{}.{}' record: {}", table.table,
         failed->text, failed->line, m_name, table.table, error);
    throw ImportRowFailure(error);
}

// Rows stored with their own ids need not move the table's sequence. With a highest id of 57 the
// next one is set to 58; otherwise rows added later could be given ids that the import already
// used. A retainable table needs a map, since its number is the index into m_highest.
bool ImportBase::finish()
{
    if (!m_retain_ids)
        return true;
    for (const ImportTable& table : m_layout.tables) {
        if (!table.retainable)
            continue;
        const QString table_name = QString::fromLatin1(table.table);
        try {
            VDb::Query query(m_connection);
            query.exec(m_handler->get_reset_seq_sql(table_name, QStringLiteral("id"), m_highest[size_t(table.map)] + 1));
        } catch (const VDb::Exception& e) {
            VLOG(VLogger::Error, "Failed to reset the '{}.{}' table auto-increment sequence: {}", m_name, table_name,
                 e.what());
            return false;
        }
    }
    return true;
}

// --- ImportFile -------------------------------------------------------------------------------

ImportFile::ImportFile(VDb::Manager* manager, const VornPHPX::ConfigFile* config) : m_manager(manager), m_config(config)
{
}

// The rollback works through the readers, so it comes before they are destroyed. A dry run and a
// failed read both end here, while after a call of commit() the rollback does nothing.
ImportFile::~ImportFile()
{
    rollback();
    m_importers.clear();
}

ImportFile& ImportFile::set_retain_ids(bool retain)
{
    m_retain_ids = retain;
    for (const auto& reader : m_importers)
        reader->set_retain_ids(retain);
    return *this;
}

ImportFile& ImportFile::add_importer(std::unique_ptr<ImportBase> reader)
{
    reader->set_retain_ids(m_retain_ids);
    // The lookup keeps a plain pointer, taken before the move; m_importers owns the reader. A
    // second reader of the same name would replace the first in the lookup.
    m_by_name.insert(reader->name(), reader.get());
    m_importers.push_back(std::move(reader));
    return *this;
}

// Returning false, or true in a dry run, leaves the begun transactions open for the destructor to
// roll back. A VException that escapes the body, such as the one for an overlong line, is logged
// here and becomes false.
bool ImportFile::read(ImportInput& input)
{
    try {
        if (!read_header(input))
            return false;
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
    // Every database must be usable, whatever the file holds, before anything changes.
    for (const auto& reader : m_importers) {
        if (!reader->open_database())
            return false;
    }
    if (!begin_transaction())
        return false;
    try {
        return read_body(input);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}", e.what());
        return false;
    }
}

bool ImportFile::read_header(ImportInput& input)
{
    // This stays when the header has no VERSION line, so the comparison after the loop refuses
    // such a file.
    QString version = QStringLiteral("UNDEFINED");
    QString line;
    QString value;
    for (;;) {
        if (!input.read_line(line)) {
            VLOG(VLogger::Error, "Unexpected end of the import file; expected '<<<END:HEADER' tag");
            return false;
        }
        if (skipped(line))
            continue;
        if (line == QLatin1StringView(">>>HEADER")) {
            VLOG(VLogger::Info, "Import file header detected");
        } else if (tag_value(line, QLatin1StringView("VERSION:"), value)) {
            version = value;
            VLOG(VLogger::Info, "Import file version '{}' detected", Orrery::log_text(version));
        } else if (line.startsWith(QLatin1StringView("TIME:")) || line.startsWith(QLatin1StringView("DBTYPE:"))) {
            continue;
        } else if (line == QLatin1StringView("<<<END:HEADER")) {
            break;
        } else {
            unexpected_line(line, input.line);
            return false;
        }
    }
    VLOG(VLogger::Info, "Import file header end detected");
    if (version != QLatin1StringView(k_format_version)) {
        VLOG(VLogger::Error, "Import file version '{}' does not match the expected version '{}'",
             Orrery::log_text(version), k_format_version);
        return false;
    }
    return true;
}

bool ImportFile::read_body(ImportInput& input)
{
    QString line;
    QString name;
    for (;;) {
        if (!input.read_line(line)) {
            VLOG(VLogger::Error, "Unexpected end of the import file; expected '<<<END:FILE' tag");
            return false;
        }
        if (skipped(line))
            continue;
        // Only this tag leads to the commit, so input that is cut off earlier ends as a failure
        // even if all its rows were stored. A dry run returns true here without committing.
        if (line == QLatin1StringView("<<<END:FILE")) {
            VLOG(VLogger::Info, "Import file end detected");
            // The rest of the input is not read.
            return m_dry_run || commit();
        }
        if (!tag_value(line, QLatin1StringView(">>>DATABASE:"), name)) {
            unexpected_line(line, input.line);
            return false;
        }
        ImportBase* const reader = m_by_name.value(name);
        if (!reader) {
            VLOG(VLogger::Error, "Database '{}' importer not found", Orrery::log_text(name));
            return false;
        }
        // A second section would clear what the first stored.
        if (m_read_databases.contains(name)) {
            VLOG(VLogger::Error, "Repeated database section '{}' at {}", Orrery::log_text(name), input.line);
            return false;
        }
        m_read_databases.insert(name);
        print_out("* importing database '{}'...\n", name);
        if (!reader->import_database(input))
            return false;
    }
}

QVariant ImportFile::mapped_id(const QString& database, const QString& column, qint64 id) const
{
    // An unknown database gives an invalid value, which import_row treats like an unknown id.
    const ImportBase* const reader = m_by_name.value(database);
    if (!reader) {
        VLOG(VLogger::Error, "Database '{}' importer not found", database);
        return QVariant();
    }
    return reader->mapped_id(column, id);
}

bool ImportFile::begin_transaction()
{
    if (m_transaction_active) {
        VLOG(VLogger::Warning, "Database import transaction is already active");
        return true;
    }
    // Set first: a failure part-way leaves the begun transactions to the rollback.
    m_transaction_active = true;
    for (const auto& reader : m_importers) {
        if (!reader->begin_transaction())
            return false;
    }
    return true;
}

bool ImportFile::commit()
{
    if (!m_transaction_active) {
        VLOG(VLogger::Warning, "Database import transaction is not active");
        return true;
    }
    // From here on rollback() has no effect: the readers commit one after another, and a commit
    // that is done cannot be undone.
    m_transaction_active = false;
    for (const auto& reader : m_importers) {
        if (!reader->commit_transaction())
            return false;
    }
    VLOG(VLogger::Notice, "Database import transaction committed");
    return true;
}

void ImportFile::rollback()
{
    if (!m_transaction_active)
        return;
    m_transaction_active = false;
    // Readers whose begin was not reached are called as well; each looks at the state of its own
    // connection.
    for (const auto& reader : m_importers)
        reader->rollback_transaction();
    VLOG(VLogger::Notice, "Database import transaction rolled back");
}

} // namespace OrreryCtl::Database
