#pragma once
// The import tests on each engine: the databases that the import covers, each with the plug-in's
// schema maker, its writer and its reader; an import of a text through ImportFile; and the export
// of every covered database as the fingerprint of what the databases hold.

#include "database/vctl_mod_database_export_base.h"
#include "database/vctl_mod_database_import_base.h"
#include "database_test_support.h"

#include <QBuffer>
#include <QSqlRecord>

#include <functional>

namespace DbCtlTest {

struct CoveredDatabase {
    PluginDatabase plugin;
    std::function<std::unique_ptr<OrreryCtl::Database::ExportBase>(OrreryCtl::Database::ExportFile*)> writer;
    std::function<std::unique_ptr<OrreryCtl::Database::ImportBase>(OrreryCtl::Database::ImportFile*)> reader;
    // Every table, children first, and those whose ids the engine generates: for a fresh set.
    QStringList tables;
    QStringList serial_tables;
};

template <typename Writer, typename Reader>
CoveredDatabase covered(PluginDatabase plugin, QStringList tables, QStringList serial_tables)
{
    return {plugin, [](OrreryCtl::Database::ExportFile* f) { return std::make_unique<Writer>(f); },
            [](OrreryCtl::Database::ImportFile* f) { return std::make_unique<Reader>(f); }, std::move(tables),
            std::move(serial_tables)};
}

// Every database that both sides cover, in the file's order.
inline const std::vector<CoveredDatabase>& covered_databases()
{
    using namespace OrreryCtl::Database;
    static const std::vector<CoveredDatabase> databases{
        covered<ExportUser, ImportUser>(plugin_databases()[0],
                                        {"permissions", "user_groups", "users", "groups", "services"},
                                        {"services", "groups", "users"}),
        covered<ExportConf, ImportConf>(plugin_databases()[1], {"values", "namespaces"}, {"namespaces", "values"}),
        covered<ExportCt, ImportCt>(plugin_databases()[4], {"traces", "nodes", "targets"},
                                    {"targets", "nodes", "traces"}),
    };
    return databases;
}

inline std::vector<PluginDatabase> covered_plugins()
{
    std::vector<PluginDatabase> plugins;
    for (const CoveredDatabase& db : covered_databases())
        plugins.push_back(db.plugin);
    return plugins;
}

struct ImportOptions {
    bool dry_run = false;
    bool retain_ids = false;
};

// One import of the device's text into the engine's covered databases, on a manager of its own.
inline bool import_device(Engine& engine, QIODevice* device, ImportOptions options = {})
{
    VDb::Manager manager(engine.config(), QStringLiteral("IMPORT"));
    if (!manager.init())
        return false;
    OrreryCtl::Database::ImportFile file(&manager, &engine.config());
    file.set_dry_run(options.dry_run);
    file.set_retain_ids(options.retain_ids);
    for (const CoveredDatabase& db : covered_databases())
        file.add_importer(db.reader(&file));
    OrreryCtl::Database::ImportInput input{device};
    return file.read(input);
}

inline bool import_text(Engine& engine, const QByteArray& text, ImportOptions options = {})
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    return import_device(engine, &buffer, options);
}

// The export of every covered database, as written.
inline QByteArray export_file(Engine& engine, bool* ok = nullptr)
{
    VDb::Manager manager(engine.config(), QStringLiteral("EXPORT"));
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    bool written = manager.init();
    if (written) {
        OrreryCtl::Database::ExportFile file(&manager, &engine.config());
        for (const CoveredDatabase& db : covered_databases())
            file.add(db.writer(&file));
        written = file.write(&buffer);
    }
    if (ok)
        *ok = written;
    else
        EXPECT_TRUE(written);
    return buffer.data();
}

// The same without the comment block and the instant, and with the rows of every table section
// sorted (some tables have no order): equal for databases that hold the same rows.
inline std::string export_body(Engine& engine)
{
    QStringList lines = QString::fromUtf8(export_file(engine)).split(QLatin1Char('\n'));
    lines.removeIf([](const QString& line) {
        return line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1String("TIME:")) ||
               line.startsWith(QLatin1String("DBTYPE:"));
    });
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith(QLatin1String(">>>TABLE:")))
            continue;
        qsizetype end = i + 1;
        while (end < lines.size() && lines[end].startsWith(QLatin1Char('|')))
            ++end;
        std::sort(lines.begin() + i + 1, lines.begin() + end);
        i = end;
    }
    return lines.join(QLatin1Char('\n')).toStdString();
}

// The rows of a query on one database, each as its column texts joined by "|" (NULL as "~").
inline QStringList query_rows(Engine& engine, const PluginDatabase& db, const QString& sql)
{
    VDb::Manager manager(engine.config(), QStringLiteral("CHECK"));
    EXPECT_TRUE(manager.init());
    const QString prefix = engine.config().get_value(QString::fromLatin1(db.prefix_directive),
                                                     QString::fromLatin1(db.default_prefix));
    VDb::Handler* handler = manager.create_handler(QString::fromLatin1(db.name), prefix);
    if (!handler)
        return {};
    handler->add_vars(OrreryCtl::Database::statement_vars(manager.type(), true));
    QStringList rows;
    try {
        VDb::Query query(handler->connection(QString()));
        query.exec(sql, handler->vars());
        while (query.next()) {
            QStringList columns;
            for (int i = 0; i < query.record().count(); ++i)
                columns << (query.value(i).isNull() ? QStringLiteral("~") : query.value(i).toString());
            rows << columns.join(QLatin1Char('|'));
        }
    } catch (const VDb::Exception& e) {
        ADD_FAILURE() << e.what() << "\n" << sql.toStdString();
    }
    return rows;
}

// Empties the tables and lets the engine count their ids from 1 again, as on a new installation.
inline void empty_fresh(Engine& engine)
{
    for (const CoveredDatabase& db : covered_databases()) {
        engine.empty(db.plugin.name, db.tables);
        if (db.plugin.name == std::string("conf"))
            engine.sql("conf", "DELETE FROM {prefix}_properties WHERE {prop_key} != 'SCHEMA_VERSION'");
        for (const QString& table : db.serial_tables) {
            // Text statements: PostgreSQL prepares no ALTER.
            if (engine.type() == VDb::Type::Psql)
                query_rows(engine, db.plugin, QStringLiteral("ALTER SEQUENCE {prefix}_%1_id_seq RESTART WITH 1").arg(table));
            else if (engine.type() == VDb::Type::Mysql)
                query_rows(engine, db.plugin, QStringLiteral("ALTER TABLE {prefix}_%1 AUTO_INCREMENT=1").arg(table));
        }
    }
}

// The covered databases made by their plug-ins, then emptied as above. One engine's databases are
// made at a time (the makers share their connection names): close the other's maker first.
inline void make_fresh(Engine& engine)
{
    engine.make(covered_plugins());
    empty_fresh(engine);
}

} // namespace DbCtlTest
