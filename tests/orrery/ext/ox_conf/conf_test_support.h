#pragma once
// A configuration store on a real database of each engine, for the store, namespace and node
// service tests. A server engine is skipped when its test environment is absent.

#include "../../libs/vdb/vdb_test_support.h"

#include <ox_conf_db.h>
#include <ox_conf_store.h>

#include <QCoreApplication>

#include <memory>

namespace conftest {

using VDb::Type;

using vdbtest::engine_name;

using vdbtest::ensure_app;

class StoreFixture : public ::testing::TestWithParam<Type>
{
protected:
    QTemporaryDir tmp;
    vdbtest::LogCapture log;
    VornPHPX::ConfigFile config{QString(), QString()};
    std::unique_ptr<VDb::Manager> manager;
    VDb::Handler* handler = nullptr;
    std::shared_ptr<Conf::ConfigImpl> store;
    QString global_prefix;

    void SetUp() override
    {
        ensure_app();
        if (!vdbtest::add_engine_directives(config, GetParam(), tmp.path()))
            GTEST_SKIP() << "no test server for " << VDb::type_name(GetParam());
        global_prefix = vdbtest::unique_name("ct");
        config.add_value("database_prefix", global_prefix);
        start_manager();
    }

    void TearDown() override
    {
        store.reset();
        if (manager && GetParam() != Type::Sqlite)
            drop_own_tables();
        manager.reset();
    }

    bool is(Type t) const { return GetParam() == t; }

    void start_manager()
    {
        ASSERT_TRUE(VDb::Manager::init(config, vdbtest::unique_name("C"), &manager)) << log.all();
        handler = manager->create_handler(QStringLiteral("conf"), QStringLiteral("conf"));
        ASSERT_NE(handler, nullptr);
    }

    // Schema and a loaded store, as the plug-in's start does them.
    void open_store()
    {
        ASSERT_TRUE(Conf::DbSchema::upgrade(handler)) << log.all();
        store = std::make_shared<Conf::ConfigImpl>(handler);
        ASSERT_TRUE(store->load()) << log.all();
    }

    // A restart: a new manager over the same tables.
    void reopen()
    {
        store.reset();
        manager.reset();
        start_manager();
        open_store();
    }

    VDb::Connection connection() { return handler->connection(QStringLiteral("test")); }

    QVariant scalar(const QString& sql)
    {
        VDb::Query q(connection());
        q.exec(sql, handler->vars());
        return q.next() ? q.value(0) : QVariant();
    }

    void drop_own_tables() { vdbtest::drop_tables(*manager, global_prefix); }
};

} // namespace conftest
