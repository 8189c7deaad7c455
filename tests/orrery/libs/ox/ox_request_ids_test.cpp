// Where a start of the request-id counter may hand out ids: past every id that the daemon's stores
// hold ahead of where it resumes, the stores meeting in one chain of "IRequestIdHolder"; and a
// counter whose first block comes after the node link's start.

#include <iapplication.h>
#include <ox_request_id_blocks.h>
#include <ox_request_id_holder.h>
#include <vexception.h>

#include <gtest/gtest.h>

#include <QSet>

#include <algorithm>
#include <map>
#include <thread>

using VornPHPX::RequestIdBlocks;
using VornPHPX::RequestIdHolder;

namespace {

class Registry : public VornPHPX::IApplication
{
public:
    bool isInitOnly() const override { return false; }
    bool isRunning() const override { return false; }
    std::string apiVersion() const override { return VornPHPX::PLUGIN_API_VERSION; }
    void requestRestart() override {}
    bool registerInterface(const std::string& name, QObject* object) override
    {
        m_objects[name] = object;
        return true;
    }
    void unregisterInterface(const std::string& name, QObject*) override { m_objects.erase(name); }
    QObject* getInterface(const std::string& name) override
    {
        const auto it = m_objects.find(name);
        return it == m_objects.end() ? nullptr : it->second;
    }

private:
    std::map<std::string, QObject*> m_objects;
};

// A store that holds the ids given.
RequestIdHolder::Highest holding(QSet<unsigned int> held)
{
    return [held](unsigned int from, unsigned int to) {
        unsigned int highest = 0;
        for (const unsigned int id : held)
            if (id >= from && id <= to)
                highest = std::max(highest, id);
        return highest;
    };
}

} // namespace

TEST(RequestIdHolders, StoresMeetInOneChainThatAnswersForAllAndComesApartInReverse)
{
    Registry app;
    RequestIdHolder monitoring(holding({5, 900}), QStringLiteral("monitor.db"));
    RequestIdHolder tracing(holding({40}), QStringLiteral("codetracing.db"));
    monitoring.join(&app);
    tracing.join(&app);
    auto* top = VornPHPX::find_interface<VornPHPX::IRequestIdHolder>(&app, "IRequestIdHolder");
    ASSERT_EQ(top, &tracing);
    EXPECT_EQ(top->highestRequestId(1, 100), 40u);
    EXPECT_EQ(top->highestRequestId(1, 1000), 900u);
    EXPECT_EQ(top->highestRequestId(901, 1000), 0u);

    tracing.leave(&app);
    EXPECT_EQ(app.getInterface("IRequestIdHolder"), &monitoring);
    monitoring.leave(&app);
    EXPECT_EQ(app.getInterface("IRequestIdHolder"), nullptr);

    // A store that cannot answer is named with its reason.
    RequestIdHolder broken([](unsigned int, unsigned int) -> unsigned int { throw VException("disk I/O error"); },
                           QStringLiteral("/var/db/monitor.db"));
    try {
        broken.highestRequestId(1, 2);
        ADD_FAILURE() << "no failure";
    } catch (const VException& e) {
        EXPECT_STREQ(e.what(), "/var/db/monitor.db: disk I/O error");
    }
}

TEST(RequestIdBlocks, AStartGoesPastTheIdsThatStoresHoldAheadOfWhereItResumes)
{
    constexpr unsigned int max = RequestIdBlocks::MaxId;
    constexpr unsigned int window = RequestIdBlocks::AheadWindow;
    const struct {
        const char* what;
        unsigned int from; // 0: no record to resume from
        QSet<unsigned int> held;
        unsigned int next;
    } cases[] = {
        {"nothing held", 500, {}, 500},
        {"held behind", 500, {10, 499}, 500},
        {"held ahead (the record lost or behind)", 500, {10, 600, 700}, 701},
        {"held where it resumes", 500, {500}, 501},
        {"held beyond half of the circle: before the record", 100, {100 + window}, 100},
        {"ahead past the wrap, and behind before it", max - 50, {max - 60, max - 10, 30}, 31},
        {"no record, nothing held", 0, {}, 1},
        {"no record: past the highest held anywhere", 0, {7, 2000000000}, 2000000001},
        {"no record, the highest id held", 0, {max}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RequestIdHolder store(holding(c.held), QStringLiteral("store"));
        EXPECT_EQ(RequestIdBlocks::past_held(c.from, &store), c.next);
    }
    // Without stores, where it resumes.
    EXPECT_EQ(RequestIdBlocks::past_held(500, nullptr), 500u);
    EXPECT_EQ(RequestIdBlocks::past_held(0, nullptr), 1u);

    // Ids held all around the circle leave no place known to be free.
    RequestIdHolder everywhere(holding({1, 900000000, 1800000000}), QStringLiteral("store"));
    EXPECT_THROW(RequestIdBlocks::past_held(1, &everywhere), VException);
}

// The node link may ask before its owner's start wrote the first block: it waits for it, and once
// the counter is closed nobody waits.
TEST(RequestIdBlocks, AnIdAskedForBeforeTheFirstBlockWaitsForIt)
{
    RequestIdBlocks ids;
    unsigned int taken = 0;
    std::thread node([&] { taken = ids.take(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ids.open(7, 17);
    node.join();
    EXPECT_EQ(taken, 7u);
    EXPECT_EQ(ids.take(), 8u);

    ids.close();
    EXPECT_EQ(ids.take(), 0u);
}
