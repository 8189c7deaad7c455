#include "vctl_mod_database_export_base.h"

#include "vctl_mod_database_format.h"

#include "orreryctl_output.h"

#include <vconfigfile.h>
#include <vdbpgcopy.h>

#include <QDateTime>
#include <QFileDevice>

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <QSqlError>

namespace OrreryCtl::Database {

namespace {

constexpr const char* k_format_version = "1.0";
// The size of the chunks that rows are written in.
constexpr qsizetype k_chunk = 64 * 1024;

// One field of a row, by the column's kind.
void append_field(QByteArray& row, FieldKind kind, const QVariant& value, const VDb::Query& query)
{
    switch (kind) {
    case FieldKind::Integer:
        append_int_field(row, value);
        return;
    case FieldKind::Double:
        append_double_field(row, value);
        return;
    case FieldKind::Boolean:
        append_bool_field(row, value);
        return;
    case FieldKind::Text:
        append_string_field(row, value);
        return;
    case FieldKind::Bytes:
        append_bytes_field(row, value);
        return;
    case FieldKind::DecodedText:
        // A text value is never taken for PostgreSQL's hexadecimal byte form, whatever it begins with.
        append_string_field(row, value.typeId() == QMetaType::QByteArray ? query.as_string<QVariant>(value) : value);
        return;
    case FieldKind::SqliteNoneInteger:
        if (query.connection().type() == VDb::Type::Sqlite && !value.isNull() && value.toLongLong() == -1)
            return;
        append_int_field(row, value);
        return;
    }
}

// One field of a row that PostgreSQL's COPY gave as text, by the column's kind; the same text as
// append_field makes of the value that Qt would read. `buffer` holds a field that had escapes.
void append_copied_field(QByteArray& row, FieldKind kind, std::string_view field, std::string& buffer)
{
    // Most fields hold no escape: they are used where they lie.
    std::string_view bytes = field;
    if (field.find('\\') != std::string_view::npos) {
        if (!VDb::CopyOut::unescape(field, buffer))
            return;
        bytes = buffer;
    }
    switch (kind) {
    case FieldKind::Integer:
    case FieldKind::SqliteNoneInteger:
        // A boolean column read as a number.
        if (bytes == "t" || bytes == "f")
            row.append(bytes == "t" ? '1' : '0');
        else
            row.append(bytes.data(), qsizetype(bytes.size()));
        return;
    case FieldKind::Double: {
        double value = 0;
        if (bytes == "Infinity" || bytes == "-Infinity")
            value = bytes.front() == '-' ? -HUGE_VAL : HUGE_VAL;
        else if (bytes == "NaN")
            value = std::nan("");
        else
            std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
        append_double_field(row, QVariant(value));
        return;
    }
    case FieldKind::Boolean:
        row.append(bytes == "t" || (bytes != "f" && bytes != "0") ? "true" : "false");
        return;
    case FieldKind::Text: {
        // A text stored behind the flag of texts with NUL characters (U+FDD0 in UTF-8) is read as
        // Query reads it.
        if (bytes.starts_with("\xEF\xB7\x90")) {
            append_text_field(row, VDb::Query::read_text(QString::fromUtf8(bytes.data(), qsizetype(bytes.size()))));
            return;
        }
        // A byte at a time: find_first_of would call memchr for every byte of the text.
        row.append('\'');
        size_t start = 0;
        for (size_t at = 0; at < bytes.size(); ++at) {
            const char c = bytes[at];
            if (c != '\\' && c != '\'' && c != '\n' && c != '\r')
                continue;
            row.append(bytes.data() + start, qsizetype(at - start));
            row.append('\\').append(c == '\n' ? 'n' : c == '\r' ? 'r' : c);
            start = at + 1;
        }
        row.append(bytes.data() + start, qsizetype(bytes.size() - start));
        row.append('\'');
        return;
    }
    case FieldKind::Bytes:
        // bytea's hex form, "\x" and two digits a byte.
        if (bytes.size() >= 2 && bytes[0] == '\\' && bytes[1] == 'x')
            row.append(QByteArray::fromHex(QByteArray(bytes.data() + 2, qsizetype(bytes.size()) - 2)).toBase64());
        else
            row.append(QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64());
        return;
    case FieldKind::DecodedText:
        break; // such tables are read through Qt, which tells bytes from text
    }
}

} // namespace

// --- ExportBase ------------------------------------------------------------------------------

ExportBase::ExportBase(ExportFile* file, const DatabaseInfo& database, std::span<const ExportTable> tables)
    : m_file(file),
      m_database(database),
      m_tables(tables),
      m_name(QString::fromLatin1(database.name)),
      m_schema_version(QString::fromLatin1(database.schema_version))
{
}

ExportBase::~ExportBase() = default;

bool ExportBase::open_database()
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
        m_connection.reset();
        return false;
    }
    return true;
}

bool ExportBase::check_database_file()
{
    return Database::check_database_file(*m_file->manager(), m_name, FileAccess::Read);
}

bool ExportBase::check_schema_version()
{
    return Database::check_schema_version(m_connection, m_name, m_schema_version);
}

bool ExportBase::write_database(QIODevice* device)
{
    if (!m_connection) {
        VLOG(VLogger::Error, "'{}' database connection is not open", m_name);
        return false;
    }
    // A file whose framing lines are missing cannot be read back: their loss fails the export.
    if (!write_formatted(device, ">>>DATABASE:{}\n", m_name) || !write_formatted(device, "SCHEMA:{}\n", m_schema_version))
        return false;
    if (!export_tables(device))
        return false;
    return write_text(device, "<<<END:DATABASE\n");
}

bool ExportBase::write_text(QIODevice* device, std::string_view text)
{
    const qint64 written = device->write(text.data(), qint64(text.size()));
    if (written != qint64(text.size())) {
        // A reader of standard output that stopped reading (`| head`) ends the export quietly.
        if (const auto* file = qobject_cast<const QFileDevice*>(device); file && file->handle() == STDOUT_FILENO)
            end_if_output_reader_gone();
        VLOG(VLogger::Error, "Failed to write to file device: {}", device->errorString());
        return false;
    }
    return true;
}

VDb::Handler* ExportBase::init()
{
    return create_database_handler(*m_file->manager(), *m_file->config(), m_database);
}

bool ExportBase::export_tables(QIODevice* device)
{
    if (!m_connection) {
        VLOG(VLogger::Error, "Database connection is not open");
        return false;
    }
    for (const ExportTable& table : m_tables) {
        if (!write_table(device, table))
            return false;
    }
    return true;
}

bool ExportBase::write_table_head(QIODevice* device, const ExportTable& table)
{
    return write_formatted(device, ">>>TABLE:{}\n;{}\n", table.table, table.columns);
}

bool ExportBase::write_section(QIODevice* device, const ExportTable& table, std::string_view rows)
{
    return write_table_head(device, table) && (rows.empty() || write_text(device, rows)) &&
           write_text(device, "<<<END:TABLE\n");
}

bool ExportBase::write_table(QIODevice* device, const ExportTable& table)
{
    if (!write_table_head(device, table))
        return false;
    const char* const failure_name = table.failure_name ? table.failure_name : table.table;

    if (m_connection.type() == VDb::Type::Psql) {
        const bool copied = VDb::CopyIn::available(m_connection) &&
                            std::string_view(table.kinds).find(char(FieldKind::DecodedText)) == std::string_view::npos;
        if (!(copied ? write_rows_by_copy(device, table, failure_name) : write_rows_by_cursor(device, table, failure_name)))
            return false;
        return write_text(device, "<<<END:TABLE\n");
    }
    // Forward only: each row is written before the next one is fetched, and no table is held.
    VDb::Query query(m_connection);
    query.setForwardOnly(true);
    try {
        query.exec_named_query(table.statement);
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query '{}' table: {}", failure_name, e.what());
        return false;
    }
    QByteArray rows;
    while (query.next()) {
        append_row(table, query, rows);
        if (!flush_rows(device, rows, k_chunk))
            return false;
    }
    // A failed fetch ends the rows as the last row would: the table would be cut short unseen.
    if (query.lastError().isValid()) {
        VLOG(VLogger::Error, "Failed to query '{}' table: {}", failure_name, query.lastError().text());
        return false;
    }
    return flush_rows(device, rows, 1) && write_text(device, "<<<END:TABLE\n");
}

void ExportBase::append_row(const ExportTable& table, const VDb::Query& query, QByteArray& rows)
{
    const std::string_view kinds(table.kinds);
    rows.append('|');
    for (size_t i = 0; i < kinds.size(); ++i) {
        append_field(rows, FieldKind(kinds[i]), query.value(int(i)), query);
        rows.append('|');
    }
    rows.append('\n');
}

bool ExportBase::flush_rows(QIODevice* device, QByteArray& rows, qsizetype at_least)
{
    if (rows.size() < at_least)
        return true;
    const bool written = write_text(device, std::string_view(rows.constData(), size_t(rows.size())));
    rows.resize(0);
    return written;
}

bool ExportBase::write_rows_by_copy(QIODevice* device, const ExportTable& table, const char* failure_name)
{
    // COPY hands every row over as one line of text, read without a value made of each field.
    const std::string_view kinds(table.kinds);
    // Bytes come in the hex form the writer decodes, whatever the server's default.
    try {
        VDb::Query(m_connection).exec(QStringLiteral("SET bytea_output = 'hex'"));
        VDb::CopyOut copy(m_connection, m_handler->named_statement(table.statement).sql());
        QByteArray rows;
        std::string bytes;
        std::string_view line;
        while (copy.next(line)) {
            rows.append('|');
            size_t field = 0;
            for (size_t i = 0; i < kinds.size(); ++i) {
                const size_t end = std::min(line.find('\t', field), line.size());
                append_copied_field(rows, FieldKind(kinds[i]), line.substr(field, end - field), bytes);
                rows.append('|');
                field = end + 1;
            }
            rows.append('\n');
            if (!flush_rows(device, rows, k_chunk))
                return false;
        }
        if (!flush_rows(device, rows, 1))
            return false;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query '{}' table: {}", failure_name, e.what());
        return false;
    }
    return true;
}

bool ExportBase::write_rows_by_cursor(QIODevice* device, const ExportTable& table, const char* failure_name)
{
    // A server cursor hands the rows over a batch at a time: one result per batch instead of one
    // per row, and still no table held. A cursor lives in a transaction.
    constexpr int k_fetch = 5000;
    const bool began = !m_connection->in_transaction();
    bool written = true;
    try {
        if (began)
            m_connection->transaction(m_connection);
        VDb::Query query(m_connection);
        query.exec(QStringLiteral("DECLARE orrery_export NO SCROLL CURSOR FOR ") +
                   m_handler->named_statement(table.statement).sql());
        const QString fetch = QStringLiteral("FETCH FORWARD %1 FROM orrery_export").arg(k_fetch);
        QByteArray rows;
        for (int fetched = k_fetch; written && fetched == k_fetch;) {
            query.exec(fetch);
            for (fetched = 0; written && query.next(); ++fetched) {
                append_row(table, query, rows);
                written = flush_rows(device, rows, k_chunk);
            }
        }
        written = written && flush_rows(device, rows, 1);
        if (written)
            query.exec(QStringLiteral("CLOSE orrery_export"));
        query.finish();
        if (began) {
            if (written)
                m_connection->commit(m_connection);
            else
                m_connection->rollback(m_connection);
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query '{}' table: {}", failure_name, e.what());
        if (began && m_connection->in_transaction())
            m_connection->rollback(m_connection);
        return false;
    }
    return written;
}

ExportFile& add_writers(ExportFile& file)
{
    return file.add(std::make_unique<ExportUser>(&file))
        .add(std::make_unique<ExportConf>(&file))
        .add(std::make_unique<ExportJq>(&file))
        .add(std::make_unique<ExportKite>(&file))
        .add(std::make_unique<ExportCt>(&file))
        .add(std::make_unique<ExportMon>(&file));
}

// --- ExportFile ------------------------------------------------------------------------------

ExportFile::ExportFile(VDb::Manager* manager, const VornPHPX::ConfigFile* config) : m_manager(manager), m_config(config)
{
}

ExportFile::~ExportFile() = default;

ExportFile& ExportFile::add(std::unique_ptr<ExportBase> writer)
{
    m_writers.push_back(std::move(writer));
    return *this;
}

bool ExportFile::write(QIODevice* device)
{
    for (const auto& writer : m_writers) {
        if (!writer->open_database())
            return false;
    }
    const QString created = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    const std::optional<QString>& global_prefix = m_manager->global_prefix();
    const QString prefix = global_prefix ? QStringLiteral("'%1'").arg(*global_prefix) : QStringLiteral("<none>");
    if (!write_formatted(device,
                        ";Orrery database export file created on {}\n;From database '{}'\n;With global prefix {}\n"
                        ";DO NOT MODIFY THIS FILE MANUALLY!!!\n",
                        created, m_manager->get_dsn(), prefix))
        return false;
    if (!write_formatted(device, ">>>HEADER\nVERSION:{}\nTIME:{}\nDBTYPE:{}\n<<<END:HEADER\n", k_format_version,
                         created, VDb::type_name(m_manager->type())))
        return false;
    for (const auto& writer : m_writers) {
        if (!writer->write_database(device))
            return false;
    }
    return ExportBase::write_text(device, "<<<END:FILE\n");
}

} // namespace OrreryCtl::Database
