#pragma once
// The code-tracing plug-in's queue with everything it builds, on the catalogue of each engine, among
// the stand-ins of its neighbours.

#include "ox_ct_neighbours.h"
#include "ox_ct_test_support.h"

namespace cttest {

class PluginTest : public CatalogueTest
{
protected:
    Neighbours around;
    conftest::Application& app = around.app;
    TestPlugins::MemoryConfig& config_store = around.config_store;
    TestPlugins::PhpFeed& php = around.php;
    TestPlugins::CodeTraceFeed& feed = around.feed;
    std::unique_ptr<CT::Queue>& queue = around.queue;

    void SetUp() override
    {
        CatalogueTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(create_schema()) << log.all();
    }

    void TearDown() override
    {
        around.stop();
        CatalogueTest::TearDown();
    }

    bool start(const QString& functions_file = QString()) { return around.start(args, handler, functions_file); }
    void stop() { around.stop(); }
};

} // namespace cttest
