/*
 * Loads the configuration part of an exported file into the target database. Namespaces and values
 * are described by tables that ImportBase works from, while properties are stored by code of their
 * own. Clearing has to come before importing: clear_tables saves the stored configuration id in
 * m_current_id, and import_property later compares the file's id with it.
 */
#include "vctl_mod_database_import_base.h"

#include "vctl_mod_database_format.h"

#include <vexception.h>

#include <VLogger.h>

namespace OrreryCtl::Database {

namespace {

enum Map { Namespaces };

const ImportReference value_references[] = {
    {1, Namespaces, nullptr, false, "Configuration value with unknown namespace ID {} ignored"},
};

// Properties follow their own rule (ImportConf::import_property).
const ImportTable conf_tables[] = {
    {.table = "namespaces", .kinds = "it", .store = "store-namespace", .map = Namespaces,
     .duplicate = "Duplicate namespace ID {}"},
    {.table = "values", .kinds = "iitxt", .store = "store-value", .references = value_references},
};

// Values are emptied before namespaces because their records refer to namespaces.
const char* const conf_clear_order[] = {"properties", "values", "namespaces"};

const ImportLayout conf_layout{conf_tables, conf_clear_order, "Failed to clean up '{}.{}': {}", "Unknown table '{0}'", 1};

} // namespace

ImportConf::ImportConf(ImportFile* file) : ImportBase(file, conf_database, conf_layout) {}

bool ImportConf::clear_tables()
{
    if (!connection()) {
        VLOG(VLogger::Error, "Database connection is not open");
        return false;
    }
    // The configuration id outlives the import: a file's id that is not greater is replaced.
    try {
        // Has to run before ImportBase::clear_tables, which empties the properties table and the
        // stored id with it.
        VDb::Query query(connection());
        query.exec_named_query("get-conf-id");
        if (query.next()) {
            bool ok = false;
            // With no row, or an id that is not a number, m_current_id is left as it was; while it
            // holds nothing, import_property stores the file's id unchanged.
            const qint64 id = query.value(0).toString().toLongLong(&ok);
            if (ok) {
                m_current_id = id;
                VLOG(VLogger::Info, "Current conf ID: {}", id);
            }
        }
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to query '{}.properties' table: {}", name(), e.what());
        return false;
    }
    return ImportBase::clear_tables();
}

// Properties have no entry in conf_tables, so they are taken out here before the base class looks
// the table up.
void ImportConf::import_table(const QString& table, const QList<QStringView>& fields)
{
    require_connection();
    if (table == QLatin1StringView("properties"))
        import_property(fields);
    else
        ImportBase::import_table(table, fields);
}

void ImportConf::import_property(const QList<QStringView>& fields)
{
    if (fields.size() != 2)
        throw VException(
            fmt::format("Invalid number of fields {} in the 'properties' table record; expected 2", fields.size()));
    const QVariant key = decode_text(fields[0]);
    QVariant value = decode_text(fields[1]);
    // With 7 stored before the import, a file id of 5 or 7 becomes 8, while 9 is kept as it is.
    if (m_current_id && key.toString() == QLatin1StringView("id")) {
        // A value that is not a number reads as 0.
        const qint64 file_id = value.toString().toLongLong();
        if (*m_current_id >= file_id)
            value = QString::number(*m_current_id + 1);
    }
    try {
        // The shared statement's named placeholders, bound by position.
        VDb::Query& query = statement("store-property");
        query.bindValue(0, key);
        query.bindValue(1, value);
        query.exec();
    } catch (const VDb::Exception& e) {
        throw VException(fmt::format("Failed to store '{}.properties' record: {}", name(), e.what()));
    }
}

} // namespace OrreryCtl::Database
