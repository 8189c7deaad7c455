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
        covered<ExportJq, ImportJq>(plugin_databases()[2], jobqueue_tables(), jobqueue_tables()),
        covered<ExportKite, ImportKite>(plugin_databases()[3], kite_tables() << "request_id", kite_tables()),
        covered<ExportCt, ImportCt>(plugin_databases()[4], {"traces", "nodes", "targets"},
                                    {"targets", "nodes", "traces"}),
        covered<ExportMon, ImportMon>(plugin_databases()[5], monitor_tables(), monitor_tables()),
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

const char* const k_header = ">>>HEADER\nVERSION:1.0\nTIME:2026-01-02T03:04:05Z\nDBTYPE:sqlite\n<<<END:HEADER\n";

// A file of the given database sections.
inline QByteArray file_of(const char* body)
{
    return QByteArray(k_header) + body + "<<<END:FILE\n";
}

struct ImportOptions {
    bool dry_run = false;
    bool retain_ids = false;
    // Runs after the read, before the readers are released (their maps are still there).
    std::function<void(OrreryCtl::Database::ImportFile&)> after = {};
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
    OrreryCtl::Database::ImportInput input{device, 0, {}};
    const bool read = file.read(input);
    if (options.after)
        options.after(file);
    return read;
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

// Rows with ids from 1 up in every table, so that a fresh set of databases gives them the same ids
// again; texts that need escaping, NULL beside empty values.
inline void plant_covered(Engine& e)
{
    const QString services = "INSERT INTO {prefix}_services (id, name, comment) VALUES (?, ?, ?)";
    e.sql("user", services, {1, "kiteh", "Request history"});
    e.sql("user", services, {2, "conf", DbCtlTest::null_text()});
    const QString groups = "INSERT INTO {prefix}_groups (id, is_default, is_disabled, name, comment) VALUES (?, ?, ?, ?, ?)";
    e.sql("user", groups, {1, true, false, "admin", ""});
    e.sql("user", groups, {2, false, true, "ops|x", DbCtlTest::null_text()});
    const QString users = "INSERT INTO {prefix}_users (id, is_default, is_disabled, name, hash, comment, is_locked, "
                          "last_failed_login_sec, failed_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    e.sql("user", users, {1, true, false, "admin", "$pbkdf2-sha256$29000$abc", "", false, DbCtlTest::null_int(), 0});
    e.sql("user", users, {2, false, true, "bob", DbCtlTest::null_text(), "line1\r\nline2 'q' \\", true,
                          qlonglong(1700000000), 3});
    e.sql("user", users, {3, false, false, QStringLiteral("j\u00f6rg"), "h", DbCtlTest::null_text(), false, 0, 0});
    for (const auto& [u, g] : {std::pair{1, 1}, {2, 2}, {2, 1}, {3, 2}})
        e.sql("user", "INSERT INTO {prefix}_user_groups (user_id, group_id) VALUES (?, ?)", {u, g});
    for (const auto& [g, s, p] : {std::tuple{1, 1, 7}, {1, 2, 6}, {2, 1, 4}})
        e.sql("user", "INSERT INTO {prefix}_permissions (group_id, service_id, permissions) VALUES (?, ?, ?)", {g, s, p});

    const QString property = "INSERT INTO {prefix}_properties ({prop_key}, value) VALUES (?, ?)";
    e.sql("conf", property, {"id", "7"});
    e.sql("conf", property, {"system_uuid", "u-1"});
    e.sql("conf", property, {"note", DbCtlTest::null_text()});
    e.sql("conf", property, {"blank", ""});
    const QString ns = "INSERT INTO {prefix}_namespaces (id, namespace) VALUES (?, ?)";
    e.sql("conf", ns, {1, "monitor"});
    e.sql("conf", ns, {2, "a|b;c"});
    const QString value = "INSERT INTO {prefix}_values (id, namespace_id, {value_key}, value, json_value) VALUES (?, ?, ?, ?, ?)";
    e.sql("conf", value, {1, 1, "k1", QByteArray("\x00\xff\x41", 3), "{\"a\":\"it's\"}"});
    e.sql("conf", value, {2, 2, "k2", QVariant(QMetaType::fromType<QByteArray>()), DbCtlTest::null_text()});
    e.sql("conf", value, {3, 1, "multi\nline", QByteArray("x"), ""});

    const QString target = "INSERT INTO {prefix}_targets (id, url_hash, url) VALUES (?, ?, ?)";
    e.sql("codetracing", target, {1, "9f86d081884c7d65", "https://example.test/a?b=c|d"});
    e.sql("codetracing", target, {2, "e3b0c44298fc1c14", "/x"});
    e.sql("codetracing", "INSERT INTO {prefix}_nodes (id, name) VALUES (?, ?)", {1, "node-1"});
    const QString trace = "INSERT INTO {prefix}_traces (id, request_id, dump_reason, php_major_version, "
                          "php_minor_version, php_release, php_api_version, time_usec, method, target_id, node_id, "
                          "status, filename, size, processed_filename, processed_size) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // Unprocessed, processed; the file names are text to the import.
    e.sql("codetracing", trace, {1, 77, 1, 8, 2, 7, 20220829, qlonglong(1700000000123456), "GET", 1, 1, 0,
                                 "/var/lib/orrery/ct/77.ct", 1234, DbCtlTest::null_text(), 0});
    e.sql("codetracing", trace, {2, 78, 2, DbCtlTest::null_int(), DbCtlTest::null_int(), DbCtlTest::null_int(),
                                 DbCtlTest::null_int(), qlonglong(1700000000999999), DbCtlTest::null_text(), 2, 1, 2,
                                 "../../x", 10, "/elsewhere/78.json", 99});

    plant_jobqueue(e);
    plant_kite(e);
    e.sql("k_ite", "INSERT INTO {prefix}_request_id (id, request_id) VALUES (?, ?)", {1, 779});
    plant_monitor(e);
    // -1 is how SQLite says "no request"; on a server it would be a request id that a move to SQLite
    // could not tell from none.
    if (e.type() != VDb::Type::Sqlite)
        e.sql("monitor", "UPDATE {prefix}_events SET request_id=NULL WHERE request_id=-1");
}

// Empties the tables and lets the engine count their ids from 1 again, as on a new installation.
inline void empty_fresh(Engine& engine)
{
    for (const CoveredDatabase& db : covered_databases()) {
        engine.empty(db.plugin.name, db.tables);
        if (db.plugin.name == std::string("conf"))
            engine.sql("conf", "DELETE FROM {prefix}_properties WHERE {prop_key} != 'SCHEMA_VERSION'");
        for (const QString& table : db.serial_tables) {
            // Text statements (no values): PostgreSQL prepares no ALTER.
            if (engine.type() == VDb::Type::Psql)
                engine.sql(db.plugin.name, QStringLiteral("ALTER SEQUENCE {prefix}_%1_id_seq RESTART WITH 1").arg(table));
            else if (engine.type() == VDb::Type::Mysql)
                engine.sql(db.plugin.name, QStringLiteral("ALTER TABLE {prefix}_%1 AUTO_INCREMENT=1").arg(table));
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

// A test on one engine's databases, made fresh by the plug-ins; skipped where the server is not configured.
class EngineTest : public ::testing::TestWithParam<VDb::Type>
{
protected:
    void SetUp() override
    {
        engine = std::make_unique<Engine>(GetParam());
        if (!engine->available())
            GTEST_SKIP() << engine_name(GetParam()) << " test server not configured";
        make_fresh(*engine);
    }

    QStringList rows(const PluginDatabase& db, const char* sql)
    {
        return query_rows(*engine, db, QString::fromLatin1(sql));
    }

    std::unique_ptr<Engine> engine;
};

// A plug-in's database by its place in plugin_databases().
inline const PluginDatabase& user_db() { return plugin_databases()[0]; }
inline const PluginDatabase& conf_db() { return plugin_databases()[1]; }
inline const PluginDatabase& jq_db() { return plugin_databases()[2]; }
inline const PluginDatabase& kite_db() { return plugin_databases()[3]; }
inline const PluginDatabase& ct_db() { return plugin_databases()[4]; }
inline const PluginDatabase& mon_db() { return plugin_databases()[5]; }

} // namespace DbCtlTest
