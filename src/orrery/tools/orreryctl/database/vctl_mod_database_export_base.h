#pragma once
// The export writer: ExportFile opens every database before it writes a byte, then writes the
// comment block, the header, one section per database and the end line. ExportBase is one
// database's writer: its DatabaseInfo gives the handler, its list of ExportTable rows the table
// sections, which the one table writer turns into text row by row as the query steps.

#include "vctl_mod_database_access.h"

#include <vdb.h>

#include <QIODevice>
#include <QString>

#include <VLogger.h>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace VornPHPX {
class ConfigFile;
}

namespace OrreryCtl::Database {

class ExportFile;

// How a column value becomes a field.
enum class FieldKind : char {
    Integer = 'i',
    Double = 'd',
    Boolean = 'b',
    Text = 't',
    Bytes = 'x',
    // Text that a driver may hand back as bytes: PostgreSQL's hexadecimal form of those is
    // decoded, a text value is written as it is.
    DecodedText = 'h',
    // An integer that SQLite stores as -1 for "none": written empty there, unchanged elsewhere.
    SqliteNoneInteger = 'n',
};

// One table section: ">>>TABLE:<table>", ";<columns>", a row per result row of the named select
// (one FieldKind letter per selected column, in order), "<<<END:TABLE".
struct ExportTable {
    const char* table;
    const char* columns;
    const char* statement;
    const char* kinds;
    // The name in "Failed to query '{}' table: {}" when it is not the table's.
    const char* failure_name = nullptr;
};

class ExportBase
{
public:
    // A writer of the database that `database` describes, with its table sections in file order.
    ExportBase(ExportFile* file, const DatabaseInfo& database, std::span<const ExportTable> tables);
    virtual ~ExportBase();
    ExportBase(const ExportBase&) = delete;
    ExportBase& operator=(const ExportBase&) = delete;

    // Creates and prepares the database's handler; nullptr on failure.
    virtual VDb::Handler* init();
    // Every table section of the database, in its fixed order; stops at the first failure.
    virtual bool export_tables(QIODevice* device);

    // Database file, handler, connection and schema version; nothing is written.
    bool open_database();
    bool check_database_file();
    bool check_schema_version();
    // ">>>DATABASE:", "SCHEMA:", the tables and "<<<END:DATABASE".
    bool write_database(QIODevice* device);

    // False after "Failed to write to file device: {}" unless every byte was taken.
    static bool write_text(QIODevice* device, std::string_view text);

    const QString& name() const { return m_name; }
    const QString& schema_version() const { return m_schema_version; }
    VDb::Handler* handler() const { return m_handler; }
    const VDb::Connection& connection() const { return m_connection; }

protected:
    // One table section, its rows as the table's select gives them.
    virtual bool write_table(QIODevice* device, const ExportTable& table);
    // One table section whose row lines (`rows`) the writer made itself.
    static bool write_section(QIODevice* device, const ExportTable& table, std::string_view rows);

private:
    static bool write_table_head(QIODevice* device, const ExportTable& table);
    // Appends the row line of the query's current row to `rows`.
    static void append_row(const ExportTable& table, const VDb::Query& query, QByteArray& rows);
    // Writes `rows` and empties it once it holds `at_least` bytes: rows go out a chunk at a time,
    // not a write per row.
    static bool flush_rows(QIODevice* device, QByteArray& rows, qsizetype at_least);
    bool write_rows_by_cursor(QIODevice* device, const ExportTable& table, const char* failure_name);
    // PostgreSQL, for tables whose every kind COPY's text tells apart.
    bool write_rows_by_copy(QIODevice* device, const ExportTable& table, const char* failure_name);

    ExportFile* m_file;
    const DatabaseInfo& m_database;
    std::span<const ExportTable> m_tables;
    QString m_name;
    QString m_schema_version;
    VDb::Handler* m_handler = nullptr;
    VDb::Connection m_connection;
};

class ExportFile
{
public:
    // Neither is owned; both must outlive the ExportFile.
    ExportFile(VDb::Manager* manager, const VornPHPX::ConfigFile* config);
    ~ExportFile();
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    ExportFile& add(std::unique_ptr<ExportBase> writer);
    // The whole file; true when every part was written.
    bool write(QIODevice* device);

    VDb::Manager* manager() const { return m_manager; }
    const VornPHPX::ConfigFile* config() const { return m_config; }
    const std::vector<std::unique_ptr<ExportBase>>& writers() const { return m_writers; }

private:
    VDb::Manager* m_manager;
    const VornPHPX::ConfigFile* m_config;
    std::vector<std::unique_ptr<ExportBase>> m_writers;
};

// Formats one piece of the file ("{}" placeholders) and writes it; a format error is logged as
// "Failed to format string: {}" and counts as a failed write.
template <typename... Args> bool write_formatted(QIODevice* device, std::string_view format, const Args&... args)
{
    std::string text;
    try {
        text = fmt::vformat(format, fmt::make_format_args(args...));
    } catch (const fmt::format_error& e) {
        VLOG(VLogger::Error, "Failed to format string: {}", e.what());
        return false;
    }
    return ExportBase::write_text(device, text);
}

// The six writers, in the order of the file; each one's source holds its statements and tables.
class ExportUser : public ExportBase
{
public:
    explicit ExportUser(ExportFile* file);
};

class ExportConf : public ExportBase
{
public:
    explicit ExportConf(ExportFile* file);
};

class ExportJq : public ExportBase
{
public:
    explicit ExportJq(ExportFile* file);
};

class ExportKite : public ExportBase
{
public:
    explicit ExportKite(ExportFile* file);

protected:
    // The request ids' counter as the daemon's start takes it (on SQLite, KiteDB::IdBlocks).
    bool write_table(QIODevice* device, const ExportTable& table) override;
};

class ExportCt : public ExportBase
{
public:
    explicit ExportCt(ExportFile* file);
};

class ExportMon : public ExportBase
{
public:
    explicit ExportMon(ExportFile* file);
};

// Adds the six writers in the file's order: user, conf, jobqueue, k_ite, codetracing, monitor.
ExportFile& add_writers(ExportFile& file);

} // namespace OrreryCtl::Database
