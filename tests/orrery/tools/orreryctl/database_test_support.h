#pragma once
// The database commands' tests on each engine: a configuration for SQLite (a folder of its own) or
// a test server (a global table prefix of its own), the databases made by the plug-ins' own schema
// code, rows planted by SQL through bound values, and the sections of an export file.

#include "../../libs/vdb/vdb_test_support.h"

#include <kite_db_schema.h>
#include <ox_conf_db.h>
#include <ox_ct_db_schema.h>
#include <ox_jq_db.h>
#include <ox_monitor_db.h>
#include <ox_sess_db.h>

#include <QBuffer>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace DbCtlTest {

inline const char* engine_name(VDb::Type type)
{
    return VDb::type_name(type);
}

inline std::string param_name(const ::testing::TestParamInfo<VDb::Type>& info)
{
    return engine_name(info.param);
}

// A schema made by its plug-in: the handler is prepared and its tables created.
using SchemaMaker = std::function<bool(VDb::Handler*)>;

struct PluginDatabase {
    const char* name;
    const char* prefix_directive;
    const char* default_prefix;
    SchemaMaker make;
};

inline const std::vector<PluginDatabase>& plugin_databases()
{
    static const std::vector<PluginDatabase> databases{
        {"user", "session.database_prefix", "user", Session::UserDbSchema::create},
        {"conf", "conf.database_prefix", "conf", Conf::DbSchema::upgrade},
        {"jobqueue", "jobqueue.database_prefix", "jobqueue", JQ::Db::init_schema},
        {"k_ite", "kite_db.database_prefix", "kite", KiteDB::Schema::create},
        {"codetracing", "codetracing.database_prefix", "codetracing", CT::DbSchema::init},
        {"monitor", "monitor.database_prefix", "monitor", Monitor::DbSchema::init},
    };
    return databases;
}

// One engine's configuration and the databases on it. On a server every table of the test starts
// with a global prefix of its own, and all of them are dropped at the end.
class Engine
{
public:
    explicit Engine(VDb::Type type) : m_type(type), m_config(vdbtest::make_config({}))
    {
        vdbtest::ensure_app();
        m_available = vdbtest::add_engine_directives(m_config, type, m_dir.path());
        if (m_available && type != VDb::Type::Sqlite) {
            m_global_prefix = vdbtest::unique_name("ctl");
            m_config.add_value(QStringLiteral("database_prefix"), m_global_prefix);
        }
    }

    ~Engine()
    {
        m_maker.reset();
        if (m_available && m_type != VDb::Type::Sqlite) {
            VDb::Manager manager(m_config, QStringLiteral("CLEANUP"));
            if (manager.init())
                vdbtest::drop_tables(manager, m_global_prefix + QLatin1Char('_'));
        }
    }

    bool available() const { return m_available; }
    VDb::Type type() const { return m_type; }
    VornPHPX::ConfigFile& config() { return m_config; }
    const QString& global_prefix() const { return m_global_prefix; }
    QString dir() const { return m_dir.path(); }

    // Creates the databases through the plug-ins' schema code, on a manager of their own that stays
    // open for planting rows.
    void make(const std::vector<PluginDatabase>& databases = plugin_databases())
    {
        if (!m_maker) {
            m_maker = std::make_unique<VDb::Manager>(m_config, QStringLiteral("MAKE"));
            ASSERT_TRUE(m_maker->init());
        }
        for (const PluginDatabase& db : databases) {
            const QString prefix = m_config.get_value(QString::fromLatin1(db.prefix_directive),
                                                      QString::fromLatin1(db.default_prefix));
            VDb::Handler* handler = m_maker->create_handler(QString::fromLatin1(db.name), prefix);
            ASSERT_NE(handler, nullptr) << db.name;
            ASSERT_TRUE(db.make(handler)) << db.name;
        }
    }

    // Runs SQL with the handler's variables ({prefix}, {value_key}, ...) and positional values.
    void sql(const char* database, const QString& text, const QVariantList& values = {})
    {
        ASSERT_TRUE(m_maker);
        VDb::Handler* handler = m_maker->handler(QString::fromLatin1(database));
        ASSERT_NE(handler, nullptr) << database;
        try {
            VDb::Connection connection = handler->connection(QString());
            VDb::Query query(connection);
            query.prepare(text, handler->vars());
            for (int i = 0; i < values.size(); ++i)
                query.bindValue(i, values[i]);
            query.exec();
        } catch (const VDb::Exception& e) {
            FAIL() << database << ": " << e.what() << "\n" << text.toStdString();
        }
    }

    // Empties the tables that the plug-ins seed, so that only planted rows remain.
    void empty(const char* database, const QStringList& tables)
    {
        for (const QString& table : tables)
            sql(database, QStringLiteral("DELETE FROM {prefix}_%1").arg(table));
    }

    // Closes the maker's connections (SQLite files stay as they are).
    void close_maker() { m_maker.reset(); }

private:
    VDb::Type m_type;
    QTemporaryDir m_dir;
    VornPHPX::ConfigFile m_config;
    bool m_available = false;
    QString m_global_prefix;
    std::unique_ptr<VDb::Manager> m_maker;
};

// A typed null, as a driver hands back a NULL column.
inline QVariant null_text()
{
    return QVariant(QMetaType::fromType<QString>());
}
inline QVariant null_int()
{
    return QVariant(QMetaType::fromType<qlonglong>());
}
inline QVariant null_bool()
{
    return QVariant(QMetaType::fromType<bool>());
}
inline QVariant null_double()
{
    return QVariant(QMetaType::fromType<double>());
}

// Row lines of a section: "|" and each field followed by "|".
inline std::string rows(std::initializer_list<std::initializer_list<const char*>> lines)
{
    std::string text;
    for (const auto& fields : lines) {
        text += '|';
        for (const char* field : fields)
            text += std::string(field) + '|';
        text += '\n';
    }
    return text;
}

// The text of one table section of one database, rows sorted when asked (for the sections that
// carry no order); empty when the section is missing.
inline std::string section(const std::string& file, const std::string& database, const std::string& table,
                           bool sort_rows = false)
{
    const std::string db_start = ">>>DATABASE:" + database + "\n";
    const size_t db = file.find(db_start);
    if (db == std::string::npos)
        return std::string();
    const size_t db_end = file.find("<<<END:DATABASE\n", db);
    const std::string start = ">>>TABLE:" + table + "\n";
    const size_t begin = file.find(start, db);
    if (begin == std::string::npos || begin > db_end)
        return std::string();
    const size_t end = file.find("<<<END:TABLE\n", begin);
    if (end == std::string::npos)
        return std::string();
    std::string text = file.substr(begin, end + 13 - begin);
    if (!sort_rows)
        return text;
    QStringList lines = QString::fromStdString(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    std::sort(lines.begin() + 2, lines.end() - 1);
    return lines.join(QLatin1Char('\n')).toStdString() + "\n";
}

} // namespace DbCtlTest
