#pragma once
// What code tracing finds around it in the daemon, stood in for: an application registry with the
// in-memory configuration store, the node link's feed objects, a user manager granting per-test
// bits and a session manager that keeps the registered handler; and the queue started among them
// as the plug-in starts it. Shared by the tests, the fuzz targets and the benchmarks; no gtest.
// Also a catalogue on SQLite for the fuzz targets.

#include <ox_ct_args.h>
#include <ox_ct_db_schema.h>
#include <ox_ct_queue.h>

#include <vconfigfile.h>
#include <vdb.h>

#include "../ox_conf/conf_neighbours.h"
#include "../test_plugins/feed_objects.h"
#include "../test_plugins/memory_config.h"

#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace cttest {

struct Neighbours {
    conftest::Application app;
    TestPlugins::MemoryConfig config_store;
    TestPlugins::PhpFeed php;
    TestPlugins::CodeTraceFeed feed;
    conftest::UserManager users;
    conftest::SessionManager sessions;
    std::unique_ptr<CT::Queue> queue;

    Neighbours()
    {
        app.registry["IConfig"] = &config_store;
        app.registry["IPhpReal"] = &php;
        app.registry["ICodeTracingReal"] = &feed;
        app.registry["IUserManager"] = &users;
        app.registry["ISession"] = &sessions;
    }
    ~Neighbours() { stop(); }
    Neighbours(const Neighbours&) = delete;
    Neighbours& operator=(const Neighbours&) = delete;

    // The queue's init and postInit, as the plug-in runs them; false at the first failure.
    bool start(const CT::Args& args, VDb::Handler* handler, const QString& functions_file = QString())
    {
        queue = std::make_unique<CT::Queue>(args);
        if (!functions_file.isEmpty())
            queue->setDefaultFunctionsFile(functions_file);
        return queue->init(&app, handler) && queue->postInit(&app);
    }

    void stop()
    {
        if (!queue)
            return;
        queue->preShutdown(&app);
        queue->finalize(&app);
        queue.reset();
    }
};

// The catalogue on SQLite in a folder of its own, with its schema, and the trace folder inside; the
// retention limits off unless a caller sets them. For fuzz targets, which run without gtest.
struct SqliteCatalogue {
    QTemporaryDir tmp;
    CT::Args args;
    std::unique_ptr<VDb::Manager> manager;
    VDb::Handler* handler = nullptr;

    bool open(const char* name)
    {
        VornPHPX::ConfigFile file{QString(), QString()};
        file.add_value(QStringLiteral("database.type"), QStringLiteral("sqlite"));
        file.add_value(QStringLiteral("database.path"), tmp.path());
        if (!VDb::Manager::init(file, QString::fromLatin1(name), &manager))
            return false;
        handler = manager->create_handler(QStringLiteral("codetracing"), args.database_prefix);
        args.path = tmp.filePath(QStringLiteral("traces"));
        args.history_traces = args.history_time = args.history_size = 0;
        return QDir().mkpath(args.path) && handler && CT::DbSchema::init(handler);
    }

    void exec(const QString& sql) { VDb::Query(handler->connection(QString())).exec(sql, handler->vars()); }
};

} // namespace cttest
