#pragma once
// The request-inspection database on a real database of each engine, an application registry,
// and builders of the node link's records. A server engine is skipped when its test environment
// is absent.

#include "../../libs/vdb/vdb_test_support.h"

#include "kite_db_application.h"

#include <kite_db_args.h>
#include <kite_db_schema.h>

#include "data/php_vval.h"


#include <QCoreApplication>
#include <QSqlRecord>

#include <map>
#include <memory>

namespace kitetest {

using VDb::Type;

using vdbtest::engine_name;

// Qt's SQL drivers want an application object.
inline void ensure_app()
{
    static int argc = 1;
    static char name[] = "kite_db_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}


// A manager of the engine, the "k_ite" handler with its own global prefix, and the schema.
class DbBase
{
protected:
    Type engine = Type::Sqlite;
    QTemporaryDir tmp;
    vdbtest::LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    std::unique_ptr<VDb::Manager> manager;
    VDb::Handler* handler = nullptr;
    QString global_prefix;
    KiteDB::Args args;
    // A private server's settings, standing in for the shared server's environment.
    const QHash<QString, QString>* server_settings = nullptr;

    // False when the engine's test server is absent.
    bool open(Type type)
    {
        engine = type;
        ensure_app();
        if (!vdbtest::add_engine_directives(config, type, tmp.path(), server_settings))
            return false;
        // SQLite files live in the test's own folder; the servers need a prefix of the test's own.
        if (!is(Type::Sqlite)) {
            global_prefix = vdbtest::unique_name("kt");
            config.add_value("database_prefix", global_prefix);
        }
        start_manager();
        return true;
    }

    void close()
    {
        if (manager && engine != Type::Sqlite)
            drop_own_tables();
        manager.reset();
    }

    bool is(Type t) const { return engine == t; }

    void start_manager()
    {
        ASSERT_TRUE(VDb::Manager::init(config, vdbtest::unique_name("K"), &manager)) << log.all();
        handler = manager->create_handler(QStringLiteral("k_ite"), QStringLiteral("kite"));
        ASSERT_NE(handler, nullptr);
    }

    void create_schema() { ASSERT_TRUE(KiteDB::Schema::create(handler)) << log.all(); }

    // A restart: a new manager and handler over the same tables.
    void reopen()
    {
        manager.reset();
        start_manager();
    }

    VDb::Connection connection() { return handler->connection(QString()); }

    // The statement with the handler's variables ({prefix} and the rest) filled in.
    QVariant scalar(const QString& sql)
    {
        VDb::Query q(connection());
        q.exec(sql, handler->vars());
        return q.next() ? q.value(0) : QVariant();
    }
    qlonglong count(const QString& table, const QString& where = QString())
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_%1%2")
                          .arg(table, where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where))
            .toLongLong();
    }
    // Every row of a select, each as its columns.
    QList<QVariantList> rows(const QString& sql)
    {
        VDb::Query q(connection());
        q.exec(sql, handler->vars());
        QList<QVariantList> all;
        while (q.next()) {
            QVariantList row;
            for (int i = 0; i < q.record().count(); ++i) {
                // NULL of any column type compares as the empty QVariant.
                const QVariant value = q.value(i);
                row.append(value.isNull() ? QVariant() : q.as_string<QVariant>(value));
            }
            all.append(row);
        }
        return all;
    }
    void exec(const QString& sql) { VDb::Query(connection()).exec(sql, handler->vars()); }

    // Makes inserts into `table` whose `column` starts with `prefix` fail, on each engine.
    void refuse(const QString& table, const QString& column, const QString& prefix)
    {
        const QString name = QStringLiteral("{prefix}_%1").arg(table);
        if (is(Type::Sqlite)) {
            exec(QStringLiteral("CREATE TRIGGER %1_refuse BEFORE INSERT ON %1 WHEN NEW.%2 LIKE '%3%' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                     .arg(name, column, prefix));
        } else {
            exec(QStringLiteral("ALTER TABLE %1 ADD CONSTRAINT %1_refuse CHECK (%2 NOT LIKE '%3%')")
                     .arg(name, column, prefix));
        }
    }

    // On the server engines, the first insert into the table (or deletion from it, `event`
    // "DELETE") fails as a deadlock would (which the database library takes as a failure to retry),
    // and the later ones go through: the count that tells the first lives outside of the
    // transactions that the failure rolls back.
    void deadlock_once(const QString& table, const QString& event = QStringLiteral("INSERT"))
    {
        const QString name = QStringLiteral("{prefix}_%1").arg(table);
        if (is(Type::Psql)) {
            exec(QStringLiteral("CREATE SEQUENCE %1_once").arg(name));
            exec(QStringLiteral("CREATE FUNCTION %1_once() RETURNS trigger AS $$ BEGIN IF nextval('%1_once') = 1 THEN "
                                "RAISE EXCEPTION 'deadlock of the test' USING ERRCODE = '40P01'; END IF; "
                                "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW; END $$ LANGUAGE plpgsql")
                     .arg(name));
            exec(QStringLiteral("CREATE TRIGGER %1_once BEFORE %2 ON %1 FOR EACH ROW EXECUTE FUNCTION %1_once()")
                     .arg(name, event));
        } else if (is(Type::Mysql)) {
            exec(QStringLiteral("CREATE TABLE %1_once (n INT) ENGINE=MyISAM").arg(name));
            exec(QStringLiteral("INSERT INTO %1_once VALUES (0)").arg(name));
            exec(QStringLiteral("CREATE TRIGGER %1_once BEFORE %2 ON %1 FOR EACH ROW BEGIN UPDATE %1_once SET n = n + 1; "
                                "IF (SELECT n FROM %1_once) = 1 THEN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, "
                                "MESSAGE_TEXT = 'deadlock of the test'; END IF; END")
                     .arg(name, event));
        }
    }

    // On the server engines, deletions from the table fail as a deadlock would while the table
    // "{prefix}_hold" has a row: the failure goes on for as long as the test likes.
    void deadlock_while_held(const QString& table)
    {
        const QString name = QStringLiteral("{prefix}_%1").arg(table);
        if (is(Type::Psql)) {
            exec(QStringLiteral("CREATE TABLE {prefix}_hold (n INT)"));
            exec(QStringLiteral("CREATE FUNCTION %1_held() RETURNS trigger AS $$ BEGIN IF EXISTS (SELECT 1 FROM "
                                "{prefix}_hold) THEN RAISE EXCEPTION 'deadlock of the test' USING ERRCODE = '40P01'; "
                                "END IF; RETURN OLD; END $$ LANGUAGE plpgsql")
                     .arg(name));
            exec(QStringLiteral("CREATE TRIGGER %1_held BEFORE DELETE ON %1 FOR EACH ROW EXECUTE FUNCTION %1_held()")
                     .arg(name));
        } else if (is(Type::Mysql)) {
            exec(QStringLiteral("CREATE TABLE {prefix}_hold (n INT) ENGINE=MyISAM"));
            exec(QStringLiteral("CREATE TRIGGER %1_held BEFORE DELETE ON %1 FOR EACH ROW BEGIN IF (SELECT COUNT(*) FROM "
                                "{prefix}_hold) > 0 THEN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, "
                                "MESSAGE_TEXT = 'deadlock of the test'; END IF; END")
                     .arg(name));
        }
    }

    void drop_own_tables()
    {
        try {
            VDb::Handler* h = manager->create_handler(QStringLiteral("cleanup"), std::nullopt);
            VDb::Connection c = h->connection(QStringLiteral("cleanup"));
            const QString schema = is(Type::Psql) ? "current_schema()" : "DATABASE()";
            if (is(Type::Mysql))
                VDb::Query(c).exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=0"));
            // Views (other plug-ins of the daemon make some) before tables.
            for (const char* kind : {"VIEW", "BASE TABLE"}) {
                VDb::Query q(c);
                q.prepare(QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = %1 "
                                         "AND table_type = :kind AND table_name LIKE :pattern")
                              .arg(schema));
                q.bind(":kind", kind).bind(":pattern", global_prefix + "%").exec();
                QStringList names;
                while (q.next())
                    names << q.value(0).toString();
                const QString drop = kind == std::string("VIEW") ? "VIEW" : "TABLE";
                for (const QString& name : names)
                    VDb::Query(c).exec(QStringLiteral("DROP %1 IF EXISTS %2%3").arg(drop, name, is(Type::Psql) ? " CASCADE" : ""));
            }
            if (is(Type::Mysql))
                VDb::Query(c).exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=1"));
        } catch (const VException& e) {
            ADD_FAILURE() << "cleanup: " << e.what();
        }
    }
};

class DbFixture : public DbBase, public ::testing::TestWithParam<Type>
{
protected:
    void SetUp() override
    {
        if (!open(GetParam()))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
    }
    void TearDown() override { close(); }
};

// Values of the node link's records.
namespace val {
using namespace orrery::data::php;
inline VVal v(detail::VVal::Value value)
{
    return VVal(new detail::VVal(std::move(value)));
}
inline VVal s(const char* text)
{
    return VVal(std::string_view(text));
}
inline VornArray arr(std::initializer_list<std::pair<VVal, VVal>> pairs)
{
    VornArray a;
    for (const auto& [k, value] : pairs)
        a.push_back(k, value);
    return a;
}
} // namespace val

} // namespace kitetest
