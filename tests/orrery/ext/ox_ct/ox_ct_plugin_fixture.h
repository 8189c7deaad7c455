#pragma once
// The code-tracing plug-in's queue with everything it builds, on the catalogue of each engine, among
// neighbours that stand in for the daemon's: an application registry, the in-memory configuration
// store, the node link's feed objects, a user manager granting per-test bits and a session manager
// that keeps the registered handler.

#include "ox_ct_test_support.h"

#include <ox_ct_queue.h>

#include "../ox_conf/conf_neighbours.h"
#include "../test_plugins/feed_objects.h"
#include "../test_plugins/memory_config.h"

namespace cttest {

class PluginTest : public CatalogueTest
{
protected:
    conftest::Application app;
    TestPlugins::MemoryConfig config_store;
    TestPlugins::PhpFeed php;
    TestPlugins::CodeTraceFeed feed;
    conftest::UserManager users;
    conftest::SessionManager sessions;
    std::unique_ptr<CT::Queue> queue;

    void SetUp() override
    {
        CatalogueTest::SetUp();
        if (IsSkipped())
            return;
        app.registry["IConfig"] = &config_store;
        app.registry["IPhpReal"] = &php;
        app.registry["ICodeTracingReal"] = &feed;
        app.registry["IUserManager"] = &users;
        app.registry["ISession"] = &sessions;
        ASSERT_TRUE(create_schema()) << log.all();
    }

    void TearDown() override
    {
        stop();
        CatalogueTest::TearDown();
    }

    // The queue's init and postInit, as the plug-in runs them.
    bool start(const QString& functions_file = QString())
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

} // namespace cttest
