#pragma once
// The import reader: ImportFile reads the header, opens every database and begins its transaction
// before it reads the body, hands each database section to its reader and commits all of them at
// the end line (or rolls them back after a failure and in a dry run). ImportBase is one database's
// reader; its subclasses (one per database) give the handler and the table list that the one row
// reader below turns into stored rows, with every reference rewritten to the id its row received.

#include "vctl_mod_database_access.h"

#include <vdb.h>
#include <vexception.h>

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringView>
#include <QVariant>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace VornPHPX {
class ConfigFile;
}

namespace OrreryCtl::Database {

class ImportFile;

// The input being read and the number of the line last read.
struct ImportInput {
    QIODevice* device = nullptr;
    qint64 line = 0;
    QByteArray buffer; // the last line read, kept for its storage

    // The next line, stripped; false at the end of the input (a read that gives nothing: a pipe
    // may be empty for a while before more comes). Throws VException, naming the line, for a line
    // longer than `k_max_line` bytes, of which no more than the bound is read.
    bool read_line(QString& text);

    // Two text fields of the largest size a plug-in stores (16 MiB each), every character
    // escaped, with the rest of their row.
    static constexpr qint64 k_max_line = qint64(80) << 20;
};

// How a field of the file becomes a bound value.
enum class ImportKind : char {
    Integer = 'i',
    Double = 'd',
    Boolean = 'b',
    Text = 't',
    Bytes = 'x',     // Base64
    // An integer that SQLite keeps as -1 for "none": an empty field is stored as -1 there.
    SqliteNoneInteger = 'n',
};

// A field that holds the exported id of another row. It resolves through one of the reader's own
// maps, or, with `column` set, through the job-queue reader (ImportFile::mapped_id).
struct ImportReference {
    int field;
    int map;              // the reader's map; ignored when `column` is set
    const char* column;   // the column name asked of the job-queue reader, or nullptr
    bool nullable;        // an empty field is stored as NULL without a look-up
    const char* warning;  // "... {} ignored", with the exported id
};

// One table section as a reader stores it. Every field is decoded by its kind; the store statement
// binds the fields in order (the leading id left out when the table has one), each reference
// replaced by the id its row received, the fields an older layout lacks as NULL (or 0 for
// `zero_fill`), and the exported id last under "<store>-with-id" when ids are retained.
// The values a field may hold (permission bits, for one).
struct ImportRange {
    int field;
    qint64 lowest;
    qint64 highest;
};

struct ImportTable {
    const char* table;
    const char* kinds; // one ImportKind letter per field of the newest layout
    const char* store;
    std::span<const ImportReference> references = {}; // in look-up order
    int map = -1;                     // the table's own map of exported id to stored id
    const char* duplicate = nullptr;  // "Duplicate ... ID {}"
    bool id_first = true;             // the first field is the row's exported id
    bool retainable = false;          // "<store>-with-id" exists
    std::array<int, 2> older_counts = {}; // field counts of older layouts (0: none)
    int zero_fill = -1;               // a field an older layout lacks that is stored as 0
    std::span<const ImportRange> ranges = {}; // besides the row's own id, which is at least 1
};

// A reader's database: its table sections, the order in which its tables are emptied (rows that
// refer to others first) with the failure text, its unknown-table text ("{0}" the table, "{1}" the
// database) and the number of id maps its tables use.
struct ImportLayout {
    std::span<const ImportTable> tables;
    std::span<const char* const> clear_order;
    const char* clear_failure; // with the database, the table and the error
    const char* unknown_table;
    int maps;
};

class ImportBase
{
public:
    // A reader of the database that `database` describes, with its layout.
    ImportBase(ImportFile* file, const DatabaseInfo& database, const ImportLayout& layout);
    virtual ~ImportBase();
    ImportBase(const ImportBase&) = delete;
    ImportBase& operator=(const ImportBase&) = delete;

    // The id that the row with the exported id received, for readers of other databases; invalid
    // when there is none.
    virtual QVariant mapped_id(const QString& column, qint64 id) const;
    // Creates and prepares the database's handler; nullptr on failure.
    virtual VDb::Handler* init();
    // Deletes the rows of every table, inside the transaction.
    virtual bool clear_tables();
    // Stores one row; throws VException on every failure. A row whose reference is unknown is
    // skipped with a warning.
    virtual void import_table(const QString& table, const QList<QStringView>& fields);
    // The last step before the commit (not in a dry run): the id sequences of the tables stored
    // with retained ids are set past the highest id stored.
    virtual bool finish();

    bool open_database();
    bool check_database_file();
    bool check_schema_version();
    bool begin_transaction();
    bool commit_transaction();
    void rollback_transaction();

    // One database section after its ">>>DATABASE:" line; one table section after ">>>TABLE:".
    bool import_database(ImportInput& input);
    bool import_table_section(ImportInput& input, const QString& table);

    void set_retain_ids(bool retain) { m_retain_ids = retain; }
    bool retain_ids() const { return m_retain_ids; }
    const QString& name() const { return m_name; }
    const QString& schema_version() const { return m_schema_version; }
    VDb::Handler* handler() const { return m_handler; }
    const VDb::Connection& connection() const { return m_connection; }
    ImportFile* file() const { return m_file; }

protected:
    // Queues a row of a table of the family; the rows of one table go to the database together.
    void import_row(const ImportTable& table, const QList<QStringView>& fields);
    // Stores the queued rows, in one statement per batch. A batch that fails is replayed row by
    // row to name the failing row in the log; then ImportRowFailure is thrown.
    void store_queued_rows();
    void require_connection() const;
    // The named statement, prepared once for the reader and rebound for every row.
    VDb::Query& statement(const char* name);
    // The stored id for an exported id of one of the reader's maps.
    QVariant map_lookup(int map, qint64 id) const;

private:
    // A row waiting for its batch: the values in the order of its statement and the line that
    // names it in the log.
    struct QueuedRow {
        QVariantList values;
        qint64 id;
        qint64 line;
        std::string text;
    };

    // On PostgreSQL, the tables that one TRUNCATE emptied (of those whose statement deletes
    // every row); none where it was refused.
    QSet<QString> truncate_tables();
    static std::string delete_statement(const char* table);
    QVariant bound_value(ImportKind kind, const QVariant& value) const;
    void release_connection();
    // The store statement of the queued table, for one row or for `rows` rows in one statement.
    const char* store_name() const;
    VDb::Query& batch_statement(qsizetype rows);
    // The step between the ids of a multi-row insert (1 but on MariaDB); 0 where they may have gaps.
    qint64 consecutive_ids();
    // Stores one queued row with the single-row statement; the id it received.
    qint64 store_row(const QueuedRow& row);
    void replay_queued_rows(std::vector<QueuedRow>& rows, const std::string& batch_error);
    // On PostgreSQL, a store statement that COPY can stand for sets the copy's target; its rows
    // then go in one COPY per batch.
    void choose_copy(const QString& sql, qsizetype open, qsizetype close, bool mapped);
    void copy_rows(const std::vector<QueuedRow>& rows, bool mapped);

    ImportFile* m_file;
    const DatabaseInfo& m_database;
    const ImportLayout& m_layout;
    bool m_retain_ids = false;
    QString m_name;
    QString m_schema_version;
    VDb::Handler* m_handler = nullptr;
    VDb::Connection m_connection;
    // The reader began the transaction on its connection (rather than finding it active).
    bool m_began_transaction = false;
    std::map<std::string, std::unique_ptr<VDb::Query>, std::less<>> m_statements;
    std::vector<QHash<qint64, qint64>> m_maps;
    std::vector<qint64> m_highest;
    // The line being read, for the rows queued from it.
    qint64 m_line = 0;
    std::string m_line_text;
    const ImportTable* m_queued_table = nullptr;
    bool m_queued_retained = false;
    std::vector<QueuedRow> m_queued;
    QSet<qint64> m_queued_ids; // exported ids of the queued rows of a mapped table
    qsizetype m_queued_size = 0; // characters of their fields
    // The text of the multi-row statement: before the row, the row, after it; empty head when
    // the statement stores no values (rows then go one by one).
    std::string m_statement_with_id;
    qint64 m_id_step = -1;
    QString m_batch_head;
    QString m_batch_row;
    QString m_batch_tail;
    QString m_copy_table;
    QString m_copy_target; // "table (columns)"; empty when rows are inserted
};

// A row that could not be stored, already named in the log.
class ImportRowFailure : public VException
{
public:
    using VException::VException;
};

class ImportFile
{
public:
    // Neither is owned; both must outlive the ImportFile.
    ImportFile(VDb::Manager* manager, const VornPHPX::ConfigFile* config);
    // Rolls back what is not committed, then destroys the readers.
    ~ImportFile();
    ImportFile(const ImportFile&) = delete;
    ImportFile& operator=(const ImportFile&) = delete;

    ImportFile& set_retain_ids(bool retain);
    ImportFile& add_importer(std::unique_ptr<ImportBase> reader);
    void set_dry_run(bool dry_run) { m_dry_run = dry_run; }

    // The whole input; true when it was read and stored (and committed unless in a dry run).
    bool read(ImportInput& input);
    QVariant mapped_id(const QString& database, const QString& column, qint64 id) const;

    bool begin_transaction();
    bool commit();
    void rollback();

    VDb::Manager* manager() const { return m_manager; }
    const VornPHPX::ConfigFile* config() const { return m_config; }
    bool dry_run() const { return m_dry_run; }
    bool retain_ids() const { return m_retain_ids; }
    bool transaction_active() const { return m_transaction_active; }
    const std::vector<std::unique_ptr<ImportBase>>& importers() const { return m_importers; }

private:
    bool read_header(ImportInput& input);
    bool read_body(ImportInput& input);

    VDb::Manager* m_manager;
    const VornPHPX::ConfigFile* m_config;
    std::vector<std::unique_ptr<ImportBase>> m_importers;
    QHash<QString, ImportBase*> m_by_name;
    bool m_dry_run = false;
    bool m_retain_ids = false;
    bool m_transaction_active = false;
    QSet<QString> m_read_databases;
};

// The row as a log line may show it: its first field when that is an integer, nothing else.
std::string row_for_log(QStringView line);

// The readers, in the order of the file; each one's source holds its tables.
class ImportUser : public ImportBase
{
public:
    explicit ImportUser(ImportFile* file);
    bool clear_tables() override;
};

class ImportConf : public ImportBase
{
public:
    explicit ImportConf(ImportFile* file);
    bool clear_tables() override;
    void import_table(const QString& table, const QList<QStringView>& fields) override;

private:
    void import_property(const QList<QStringView>& fields);

    std::optional<qint64> m_current_id;
};

class ImportJq : public ImportBase
{
public:
    explicit ImportJq(ImportFile* file);
    // "queue_id", "job_id" and "task_id" only.
    QVariant mapped_id(const QString& column, qint64 id) const override;
};

class ImportKite : public ImportBase
{
public:
    explicit ImportKite(ImportFile* file);
    void import_table(const QString& table, const QList<QStringView>& fields) override;

private:
    void import_request_id(const QList<QStringView>& fields);
};

class ImportCt : public ImportBase
{
public:
    explicit ImportCt(ImportFile* file);
};

class ImportMon : public ImportBase
{
public:
    explicit ImportMon(ImportFile* file);
};

} // namespace OrreryCtl::Database
