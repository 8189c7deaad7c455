// The live views and the stored arrays of the real binary against the real orreryd with a
// simulated PHP node: a node joining and expiring under `fleet watch`, the INI directive list
// edited and reset, and imported rules that change what the daemon matches, seen by
// `monitoring watch`.

#include "ctl_runner.h"
#include "node_sim_rpc.h"
#include "real_orreryd.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using FakeOrreryd::CtlOptions;
using FakeOrreryd::CtlRun;

namespace {

QJsonArray shipped(const char* name)
{
    QFile f(QStringLiteral(ORRERY_TEST_BUILD_DIR "/etc/%1").arg(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).array() : QJsonArray();
}

QJsonArray exported(const CtlRun& run)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).array();
}

int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

class LiveDaemon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        daemon = std::make_unique<FakeOrreryd::RealDaemon>(m_dir.path());
        // Nodes age within seconds, so that the status check (once a minute) expires a quiet one.
        ASSERT_TRUE(daemon->startReady({QStringLiteral("node_data.active_timeout=1s"), QStringLiteral("node_data.idle_timeout=2s"),
                                        QStringLiteral("node_data.remove_timeout=3s")}))
            << daemon->output().toStdString();
    }

    CtlRun ctl(const QStringList& args, const std::string& input = {})
    {
        CtlOptions options;
        options.input = input;
        return FakeOrreryd::run_ctl(daemon->configPath(), args, options);
    }

    // The watch in the background, ended by SIGINT once `done` holds on its output; `started` is
    // set once it prints.
    std::future<CtlRun> watch(const QStringList& args, std::function<bool(const std::string&)> done, std::atomic<bool>& started)
    {
        return std::async(std::launch::async, [this, args, done = std::move(done), &started] {
            CtlOptions options;
            options.timeout_ms = 150000;
            return FakeOrreryd::run_ctl(daemon->configPath(), args, options, [&](const CtlRun& so_far) {
                if (!so_far.out.empty())
                    started = true;
                return done(so_far.out);
            });
        });
    }

    QTemporaryDir m_dir;
    std::unique_ptr<FakeOrreryd::RealDaemon> daemon;
    zmq::context_t context;
};

} // namespace

TEST_F(LiveDaemon, WatchesIniAndRules)
{
    // fleet watch: an empty table, the node's row, then a table without it once it expired.
    std::atomic<bool> fleet_started{false};
    std::future<CtlRun> fleet = watch(
        {"fleet", "watch"},
        [](const std::string& out) {
            const size_t joined = out.find("\nweb1 ");
            return joined != std::string::npos && out.rfind("NODE-ID") > joined && out.substr(out.rfind("NODE-ID")).find("web1") == std::string::npos;
        },
        fleet_started);
    ASSERT_TRUE(TransportTest::waitFor([&] { return fleet_started.load(); }));
    nodesim::RpcNode node(context, daemon->node_endpoint);
    ASSERT_EQ(node.connect("web1", "host1").code, 1);
    ASSERT_EQ(node.login("web1").code, 1);

    // The directive list, seeded from the shipped file at the daemon's start.
    const QJsonArray defaults = shipped("default_ini_directives.json");
    ASSERT_FALSE(defaults.isEmpty());
    CtlRun r = ctl({"fleet", "ini", "export"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(exported(r), defaults);
    r = ctl({"fleet", "ini", "add", "zz_test," + defaults.first().toString()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("\nAdded 1 directive(s); 1 already present; new conf ID ")) << r.out;
    QJsonArray added = defaults;
    added.append(QStringLiteral("zz_test"));
    EXPECT_EQ(exported(ctl({"fleet", "ini", "export"})), added);
    r = ctl({"fleet", "ini", "remove", "zz_test"});
    EXPECT_TRUE(r.out.starts_with("\nRemoved 1 directive(s); new conf ID ")) << r.out;
    EXPECT_EQ(exported(ctl({"fleet", "ini", "export"})), defaults);
    r = ctl({"fleet", "ini", "import"}, R"(["a","b"])");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(exported(ctl({"fleet", "ini", "export"})), (QJsonArray{"a", "b"}));
    r = ctl({"fleet", "ini", "default"});
    EXPECT_EQ(r.out, "\nDefault INI directives loaded\n") << r.err;
    EXPECT_EQ(exported(ctl({"fleet", "ini", "export"})), defaults);

    // Rules: a request's event names a rule the shipped rules lack, then one imported.
    std::atomic<bool> mon_started{false};
    std::future<CtlRun> mon = watch(
        {"monitoring", "watch", "-u"}, [](const std::string& out) { return out.find("Custom Slow\n") != std::string::npos; },
        mon_started);
    ASSERT_TRUE(TransportTest::waitFor([&] { return mon_started.load(); }));
    const auto play = [&] {
        const std::optional<int64_t> id = node.getRequestId();
        ASSERT_TRUE(id);
        ASSERT_TRUE(node.rinit(*id).isOk());
        ASSERT_TRUE(node.notify(nodesim::tracedRinitNotification(*id, "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                                                                 "GET", "/shop/cart.php"))
                        .isOk());
        ASSERT_TRUE(node.monitor(nodesim::monitorNotification(*id, 2, "Custom Slow", 3000)).isOk());
        ASSERT_TRUE(node.notify(nodesim::rshutdownNotification(*id)).isOk());
        ASSERT_TRUE(node.rshutdown(*id).isOk());
    };
    play();
    ASSERT_TRUE(daemon->waitOutput(QStringLiteral("No monitoring rule with the name \"Custom Slow\" found"))) << daemon->output().toStdString();
    r = ctl({"monitoring", "rules", "import"},
            R"([{"rule_id":1,"rule_type":"request-slow-exec","rule_name":"Custom Slow","rule_description":"test",
                 "conditions":[{"condition_id":1,"severity":"critical","threshold":1000}],"actions":[]}])");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nMonitoring rules imported with new conf ID "), std::string::npos) << r.out;
    EXPECT_EQ(exported(ctl({"monitoring", "rules", "export"})).size(), 1);
    play();
    const CtlRun watched = mon.get();
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_EQ(count_of(watched.out, "  critical  Custom Slow\n"), 1) << watched.out;

    r = ctl({"monitoring", "rules", "default"});
    EXPECT_EQ(r.out, "\nDefault monitoring rules loaded\n") << r.err;
    EXPECT_EQ(exported(ctl({"monitoring", "rules", "export"})), shipped("default_monitor_rules.json"));

    // The node has been quiet since; the status check removes it.
    const CtlRun watched_fleet = fleet.get();
    EXPECT_EQ(watched_fleet.status, 0) << watched_fleet.err;
    EXPECT_TRUE(watched_fleet.out.starts_with("NODE-ID  NAME  STATUS  PHP  SAPI  ORRERY  HOST  OS\n")) << watched_fleet.out;
    EXPECT_NE(watched_fleet.out.find("\nweb1 "), std::string::npos) << watched_fleet.out;
    EXPECT_TRUE(watched_fleet.out.ends_with("\nNODE-ID  NAME  STATUS  PHP  SAPI  ORRERY  HOST  OS\n\n")) << watched_fleet.out;
}
