// The node link's version-3 services in process: the update topics behind IVornRPC, client
// negotiation, the daemon service and the request-data services with a real request tracker
// and node registry.

#include "log_capture.h"
#include "ox_zmq_args.h"
#include "ox_zmq_node_data_collector.h"
#include "ox_zmq_feeds.h"
#include "ox_zmq_request_tracker.h"
#include "ox_zmq_rpc_clients.h"
#include "ox_zmq_rpc_codetrace.h"
#include "ox_zmq_rpc_daemon.h"
#include "ox_zmq_rpc_ivornrpc.h"
#include "ox_zmq_rpc_kite.h"
#include "ox_zmq_rpc_monitor.h"
#include "ox_zmq_rpc_php.h"

#include "iphprequest.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <QStringList>

using OxZmqTest::LogCapture;
using orrery::rpc::CallContext;
using orrery::rpc::Client;
using orrery::rpc::Status;

namespace {

// Drives the node link's version-3 services by direct calls instead of sockets: a test fills a
// protobuf request, passes it with a CallContext, and checks the Status, the reply, the Qt signals
// emitted and the log lines captured. The request-data services in a test share one
// RequestTracker, so an id has to be tracked there before a service takes data for it, and the
// room that held records use up is counted there too. Objects handed to a service by reference or
// pointer are declared before it and so outlive it. Topic and the other small classes here give
// the tests an update source, a service and an id source whose answers they control.
class Topic : public orrery::rpc::TopicUpdateProvider {
public:
    explicit Topic(uint32_t number) : m_number(number) {}
    // The comparison is strict: with stamp 2, a poll since 1 finds something new and a poll since
    // 2 does not.
    bool hasUpdatesSince(uint64_t since) const override { return since < stamp; }
    bool fillUpdates(const orrery::rpc::UpdatesRequest& request, orrery::rpc::UpdatesReply& reply) override
    {
        // Counted before the check below, so a test sees that the provider was asked even when it
        // had nothing to give.
        ++fills;
        // Leaves before add_update(), so a provider without news adds nothing to the reply.
        if (request.since() >= stamp)
            return false;
        auto* u = reply.add_update();
        u->set_topic(m_number);
        u->set_data("values");
        return true;
    }
    // Update id of the topic's last change, set by the test from nextUpdateId(). At 0 the topic
    // has nothing to report, as no unsigned since value lies below it.
    uint64_t stamp = 0;
    int fills = 0;

private:
    uint32_t m_number;
};

// Turns down both registration and removal, so the failure path of registerService() can be
// reached; the name is what the log line is matched against.
class RefusingService : public orrery::rpc::Service {
public:
    std::string name() const override { return "test.Refusing"; }
    bool register_methods(orrery::rpc::Registry&) override { return false; }
    bool unregister_methods(orrery::rpc::Registry&) override { return false; }
};

} // namespace

TEST(RpcUpdates, CounterTopicsAndPolls)
{
    ZMQ::rpc::VornRPC rpc;
    auto* updates = rpc.updateProvider();
    // The counter starts at 1, which leaves 0 for a node that has seen nothing: it gets all 32
    // topic bits set, while a node at 1 is up to date.
    EXPECT_EQ(updates->currentUpdateId(), 1u);
    EXPECT_EQ(updates->changedTopics(0), 0xFFFFFFFFu);
    EXPECT_EQ(updates->changedTopics(1), 0u);

    // Both providers carry topic number 1, because the second one takes the first one's place
    // further down.
    Topic first(1), second(1);
    EXPECT_TRUE(rpc.registerUpdateProvider(1, &first));
    // nextUpdateId() moves the counter from 1 to 2 and returns the new value, so the topic now
    // counts as changed for a node that has seen 1 but not for one that has seen 2.
    first.stamp = rpc.nextUpdateId();
    EXPECT_EQ(first.stamp, 2u);
    // Topic 1 is the lowest bit of the mask, so the mask reads 1.
    EXPECT_EQ(updates->changedTopics(1), 1u);
    EXPECT_EQ(updates->changedTopics(2), 0u);

    orrery::rpc::UpdatesRequest request;
    // The topics field stays unset here and topic 1 is still delivered: a mask of 0 means no
    // filter, not an empty selection.
    request.set_since(1);
    orrery::rpc::UpdatesReply reply;
    ASSERT_TRUE(updates->collectUpdates(request, reply));
    // The reply tells the node which span it covers: from the 1 it asked with to the counter's
    // present 2.
    EXPECT_EQ(reply.first_update_id(), 1u);
    EXPECT_EQ(reply.last_update_id(), 2u);
    ASSERT_EQ(reply.update_size(), 1);

    // A mask without topic 1 leaves the reply untouched; so does a poll that is up to date.
    orrery::rpc::UpdatesReply untouched;
    request.set_topics(2);
    EXPECT_FALSE(updates->collectUpdates(request, untouched));
    // With the mask back at 0 nothing is filtered out, so it is since 2, equal to the counter,
    // that ends this poll without updates.
    request.set_topics(0);
    request.set_since(2);
    EXPECT_FALSE(updates->collectUpdates(request, untouched));
    // A serialized size of 0 shows that not even the two update ids were written by the polls that
    // returned false.
    EXPECT_EQ(untouched.ByteSizeLong(), 0u);

    // A second provider replaces the first; removing an unknown topic does nothing.
    EXPECT_TRUE(rpc.registerUpdateProvider(1, &second));
    // Since 1 is behind the counter's 2, so the poll does reach the provider. The count of the
    // first provider is reset to prove that it is no longer asked.
    request.set_since(1);
    first.fills = 0;
    EXPECT_FALSE(updates->collectUpdates(request, untouched)); // second has no data
    EXPECT_EQ(first.fills, 0);
    // The second provider's stamp is 0, yet its fillUpdates() was called: collecting relies on
    // what that call returns, not on hasUpdatesSince().
    EXPECT_EQ(second.fills, 1);
    rpc.unregisterUpdateProvider(4);
    rpc.unregisterUpdateProvider(1);
    EXPECT_EQ(updates->changedTopics(1), 0u);
}

TEST(RpcUpdates, RegisterServiceLogsTheOutcome)
{
    // Capturing has to start before the registrations whose lines are counted below.
    LogCapture log;
    ZMQ::rpc::VornRPC rpc;
    RefusingService refusing;
    EXPECT_FALSE(rpc.registerService(&refusing));
    EXPECT_EQ(log.count("Failed to register RPC service 'test.Refusing' in the Orrery v3 RPC server"), 1);

    ZMQ::RequestTracker tracker;
    ZMQ::rpc::KiteService kite(tracker);
    EXPECT_TRUE(rpc.registerService(&kite));
    EXPECT_EQ(log.count("Registered RPC service 'orrery.rpc.kite.v1.KiteService' in the Orrery v3 RPC server"), 1);
    EXPECT_TRUE(rpc.registry()->contains("orrery.rpc.kite.v1.KiteService"));
    // The service was registered by address and, being declared after rpc, is destroyed before it;
    // removing it here keeps the registry from outliving one of its entries.
    EXPECT_TRUE(rpc.unregisterService(&kite));
    EXPECT_FALSE(rpc.registry()->contains("orrery.rpc.kite.v1.KiteService"));
}

namespace {
// Builds a client as it looks before negotiation: api_version holds the version it arrived with,
// which onConnect() replaces by the negotiated one, and the id is left for the provider to assign.
Client offered(const std::string& name, uint32_t lo, uint32_t hi, uint32_t arrival = 20260811,
               const std::string& host = "host-a")
{
    Client c;
    c.node_name = name;
    c.host_name = host;
    c.api_version_min = lo;
    c.api_version_max = hi;
    c.api_version = arrival;
    return c;
}
} // namespace

TEST(RpcClients, NegotiatesTheApiVersion)
{
    // One offered range and its expected outcome. For a refused range negotiated is 0 and is not
    // compared.
    struct Case {
        uint32_t lo, hi;
        int code;
        std::string message;
        uint32_t negotiated;
        bool oldWarning;
    };
    // The daemon supports 20260313 to 20260811 and picks the highest version both sides know. An
    // offer up to 30000000 is cut to 20260811; an offer up to 20260511 gets 20260511 and a warning
    // that it is older than expected. The first range ends just below the daemon's lowest version,
    // and a 0 at either end counts as no offer.
    const std::vector<Case> cases = {
        {20260101, 20260312, 7, "Unsupported API version", 0, false},
        {20260313, 30000000, 1, "", 20260811, false},
        {20260313, 20260511, 1, "", 20260511, true},
        {0, 20260811, 7, "Client did not provide any supported API versions", 0, false},
        {20260313, 0, 7, "Client did not provide any supported API versions", 0, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new log, counter and provider for each case, so the id expected is always 1 and no
        // earlier warning is counted or holds back a later one.
        LogCapture log;
        quint32 next = 1;
        ZMQ::rpc::ClientProvider provider(nullptr, next);
        Client client = offered("node" + std::to_string(n++), c.lo, c.hi);
        const Status status = provider.onConnect(client);
        EXPECT_EQ(status.code, c.code) << c.lo << ".." << c.hi;
        EXPECT_EQ(status.message, c.message);
        if (c.code == 1) {
            EXPECT_EQ(client.api_version, c.negotiated);
            EXPECT_EQ(client.id, 1u);
            // Asserted, not just expected, because the next line dereferences the result.
            ASSERT_NE(provider.touch(1), nullptr);
            EXPECT_EQ(provider.touch(1)->api_version, c.negotiated);
        } else {
            // A refused client is not stored, so the id that an accepted one would have got finds
            // nothing.
            EXPECT_EQ(provider.touch(1), nullptr);
        }
        EXPECT_EQ(log.count("some features may not work properly"), c.oldWarning ? 1 : 0);
        if (c.oldWarning) {
            EXPECT_EQ(log.count("is using vorn-rpc API version 20260511, but version 20260811 is expected"), 1);
        }
    }
}

TEST(RpcClients, WarnsOnceReconnectsAndKeysOldNodesByHost)
{
    LogCapture log;
    quint32 next = 1;
    ZMQ::rpc::ClientProvider provider(nullptr, next);

    // A failing node is warned about once per interval.
    Client bad = offered("web", 20260101, 20260312);
    EXPECT_EQ(provider.onConnect(bad).code, 7);
    // Built anew for each attempt, since onConnect() takes the client by reference and may change
    // its fields.
    bad = offered("web", 20260101, 20260312);
    EXPECT_EQ(provider.onConnect(bad).code, 7);
    EXPECT_EQ(log.count("PHP node 'web' requested vorn-rpc API 20260101..20260312, but daemon supports "
                        "20260313..20260811"),
              1);
    Client good = offered("web", 20260313, 20260811);
    ASSERT_TRUE(provider.onConnect(good).isOk());
    // The two refusals before this used up no id: the first accepted client still gets 1.
    EXPECT_EQ(good.id, 1u);
    EXPECT_EQ(log.count("PHP node 'web' (hostname: 'host-a') connected using vorn-rpc API version 20260811"), 1);

    // Re-connect with the same version: same id, no line; with another: the re-connected line.
    const int before = log.lines().size();
    // The host differs but the name is the same. A node of this version is known by its name, so
    // it keeps id 1, and the stored host name is updated without a log line.
    Client again = offered("web", 20260313, 20260811, 20260811, "host-b");
    ASSERT_TRUE(provider.onConnect(again).isOk());
    EXPECT_EQ(again.id, 1u);
    EXPECT_EQ(log.lines().size(), before);
    EXPECT_EQ(provider.touch(1)->host_name, "host-b");
    // The upper end 20260600 lowers the negotiated version from 20260811 to 20260600. That change
    // is what makes the provider log again, while the id stays 1.
    Client older = offered("web", 20260313, 20260600);
    ASSERT_TRUE(provider.onConnect(older).isOk());
    EXPECT_EQ(older.id, 1u);
    EXPECT_EQ(log.count("PHP node 'web' (hostname: 'host-a') re-connected using vorn-rpc API version 20260600"), 1);

    // A failed re-connect forgets the client; within the interval its warning is only counted.
    Client lost = offered("web", 20260101, 20260312);
    EXPECT_EQ(provider.onConnect(lost).code, 7);
    EXPECT_EQ(provider.touch(1), nullptr);
    // The one line counted here is still that of the very first refusal.
    EXPECT_EQ(log.count("requested vorn-rpc API 20260101..20260312"), 1);

    // Up to 20260510 a node is known by its host name.
    Client byHost = offered("n1", 20260313, 20260811, 20260510, "h1");
    ASSERT_TRUE(provider.onConnect(byHost).isOk());
    EXPECT_EQ(byHost.node_name, "h1");
    Client byName = offered("n2", 20260313, 20260811, 20260511, "h2");
    ASSERT_TRUE(provider.onConnect(byName).isOk());
    EXPECT_EQ(byName.node_name, "n2");
    // Ids so far: 1 for web, 2 for h1, 3 for n2. Forgetting web did not free its id for another
    // node.
    EXPECT_EQ(byName.id, 3u);
}

TEST(RpcClients, IdsAreNotReusedAfterARebuild)
{
    // The counter lives outside the provider, which takes it by reference; that is how numbering
    // carries on when the provider is replaced.
    quint32 next = 1;
    auto first = std::make_unique<ZMQ::rpc::ClientProvider>(nullptr, next);
    Client a = offered("a", 20260313, 20260811);
    ASSERT_TRUE(first->onConnect(a).isOk());
    first = std::make_unique<ZMQ::rpc::ClientProvider>(nullptr, next); // the server was rebuilt
    Client b = offered("b", 20260313, 20260811);
    ASSERT_TRUE(first->onConnect(b).isOk());
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    // The new provider does not know id 1. A node still using the id it got before the rebuild is
    // therefore not taken for b, which holds 2.
    EXPECT_EQ(first->touch(1), nullptr);
}

TEST(RpcDaemon, LoginInfoAndNodeData)
{
    orrery::rpc::v1::VersionInfo v;
    v.set_major(1);
    v.set_minor(2);
    v.set_patch(3);
    EXPECT_EQ(ZMQ::rpc::versionText(v), "1.2.3");
    // A suffix is appended after another dot; without one the text ends at the patch number. The
    // same value serves as the PHP version of the login below.
    v.set_suffix("beta");
    EXPECT_EQ(ZMQ::rpc::versionText(v), "1.2.3.beta");

    LogCapture log;
    ZMQ::Args args;
    ZMQ::NodeDataCollector nodes(args);
    ZMQ::rpc::DaemonService daemon(&nodes, nullptr);

    // Without a client: the daemon version, no trigger, nothing registered.
    CallContext none;
    // The request carries neither a host name nor an extension version, hence 'unknown' and
    // '0.0.0' in the log line; the id 0 comes from the missing client.
    orrery::rpc::v1::LoginRequest login;
    login.set_node_name("web1");
    *login.mutable_php_version() = v;
    orrery::rpc::v1::LoginReply reply;
    EXPECT_TRUE(daemon.login(none, login, reply).isOk());
    EXPECT_EQ(reply.daemon_version().major(), ZMQ::rpc::ReleaseMajor);
    EXPECT_FALSE(reply.has_node_data_trigger());
    EXPECT_EQ(log.count("PHP node 'web1' (hostname: 'unknown') logged in: PHP version '1.2.3.beta', Orrery extension "
                        "version '0.0.0', id: 0"),
              1);
    EXPECT_TRUE(nodes.nodes().isEmpty());

    // With a client the first login registers the node and asks for its node data.
    Client client = offered("web1", 20260313, 20260811);
    client.id = 7;
    client.api_version = 20260811;
    CallContext known;
    known.client = &client;
    // The reply is used a second time; clearing it makes sure that the fields checked next were
    // set by this call.
    reply.Clear();
    EXPECT_TRUE(daemon.login(known, login, reply).isOk());
    EXPECT_TRUE(reply.has_node_data_trigger());
    EXPECT_EQ(nodes.nodes().size(), 1);

    orrery::rpc::v1::UpdateNodeDataRequest data;
    orrery::rpc::v1::UpdateNodeDataReply empty;
    // Login is answered without a client, but node data is not: the same context that logged in
    // above gets status 3 here.
    const Status refused = daemon.updateNodeData(none, data, empty);
    EXPECT_EQ(refused.code, 3);
    EXPECT_EQ(refused.message, "Client is not authenticated");
    EXPECT_TRUE(daemon.updateNodeData(known, data, empty).isOk());
}

namespace {
// An id source that returns 0, which is not a valid request id, to reach the path where no id can
// be handed out.
class FixedIds : public VornPHPX::IPhpRequest {
public:
    unsigned int nextRequestId() override { return 0; }
};
} // namespace

TEST(RpcPhp, RequestIds)
{
    ZMQ::RequestTracker tracker;
    ZMQ::RequestIdCounter counter;
    // Has to exist before the service, whose constructor writes the line about the fallback.
    LogCapture log;
    // The null third argument is the IPhpRequest interface; without it the service draws its ids
    // from the counter.
    ZMQ::rpc::PhpService internal(nullptr, tracker, nullptr, counter);
    EXPECT_EQ(log.count("IPhpRequest interface is not available, using internal request ID counter"), 1);
    CallContext ctx;
    orrery::rpc::php::v1::GetRequestIdRequest req;
    orrery::rpc::php::v1::GetRequestIdReply reply;
    for (int64_t expected : {1, 2, 3}) {
        ASSERT_TRUE(internal.getRequestId(ctx, req, reply).isOk());
        EXPECT_EQ(reply.request_id().value(), expected);
    }
    // The counter is the one the legacy path draws from too.
    EXPECT_EQ(counter.next(), 4);

    // The argument is the first id handed out. After 2147483647, the largest signed 32-bit value,
    // the counter goes back to 1, so it yields neither 0 nor a negative id.
    ZMQ::RequestIdCounter nearEnd(2147483647);
    EXPECT_EQ(nearEnd.next(), 2147483647);
    EXPECT_EQ(nearEnd.next(), 1);

    FixedIds zero;
    // With an interface present its answer decides: the 0 leads to status 9, and the counter does
    // not step in although it could supply an id.
    ZMQ::rpc::PhpService external(nullptr, tracker, &zero, counter);
    const Status status = external.getRequestId(ctx, req, reply);
    EXPECT_EQ(status.code, 9);
    EXPECT_EQ(status.message, "No request ID");
    EXPECT_EQ(log.count("Failed to get a valid request ID"), 1);
}

TEST(RpcPhp, NotificationsEmitInOrderAndChecksRefuse)
{
    ZMQ::RequestTracker tracker;
    ZMQ::RequestIdCounter counter;
    ZMQ::rpc::PhpService php(nullptr, tracker, nullptr, counter);
    QStringList seen;
    // Makes a slot that takes whatever arguments a signal has and records just the name. The name
    // is captured by value because add() has returned by the time the slot runs; the pointer stays
    // valid as it points to a string literal.
    auto add = [&seen](const char* name) { return [&seen, name](auto&&...) { seen.append(name); }; };
    // Connections to a lambda without a context object are direct, so the slots run inside the
    // emitting call and the list shows the order of emission.
    QObject::connect(&php, &ZMQ::rpc::PhpService::rinit, add("rinit"));
    QObject::connect(&php, &ZMQ::rpc::PhpService::rinit_data, add("rinit_data"));
    QObject::connect(&php, &ZMQ::rpc::PhpService::request_headers, add("request_headers"));
    QObject::connect(&php, &ZMQ::rpc::PhpService::post_data, add("post_data"));
    QObject::connect(&php, &ZMQ::rpc::PhpService::superglobals, add("superglobals"));
    QObject::connect(&php, &ZMQ::rpc::PhpService::response_headers, add("response_headers"));
    QObject::connect(&php, &ZMQ::rpc::PhpService::response_body, add("response_body"));
    QObject::connect(&php, &ZMQ::rpc::PhpService::superglobals_changed, add("superglobals_changed"));
    QObject::connect(&php, &ZMQ::rpc::PhpService::rshutdown_data, add("rshutdown_data"));
    QObject::connect(&php, &ZMQ::rpc::PhpService::rshutdown, add("rshutdown"));
    QObject::connect(&php, &ZMQ::rpc::PhpService::job_scheduled,
                     [&seen](auto, qlonglong job) { seen.append(QString("job_scheduled %1").arg(job)); });

    CallContext ctx;
    orrery::rpc::php::v1::NotifyRequest n;
    orrery::rpc::php::v1::NotifyReply r;
    // No id, then an id that was never started.
    n.mutable_rinit();
    // notify() takes the serialized bytes, whereas handleRinit() and handleRshutdown() take the
    // parsed message. The event is already set here, which leaves the missing id as the one reason
    // to refuse.
    Status s = php.notify(ctx, n.SerializeAsString(), r);
    EXPECT_EQ(s.code, 2);
    EXPECT_EQ(s.message, "Invalid request ID");
    n.mutable_request_id()->set_value(5);
    s = php.notify(ctx, n.SerializeAsString(), r);
    EXPECT_EQ(s.code, 5);
    EXPECT_EQ(s.message, "Unknown request ID");

    orrery::rpc::php::v1::RinitRequest start;
    orrery::rpc::php::v1::RinitReply started;
    start.mutable_request_id()->set_value(5);
    // This is what starts tracking id 5; the same notification that was refused above is accepted
    // afterwards.
    ASSERT_TRUE(php.handleRinit(ctx, start, started).isOk());
    EXPECT_TRUE(tracker.contains(5));

    // Request headers only: rinit_data then request_headers.
    n.mutable_rinit()->mutable_request()->mutable_headers();
    // Cleared before the call so that the list holds the signals of this one notification.
    seen.clear();
    ASSERT_TRUE(php.notify(ctx, n.SerializeAsString(), r).isOk());
    EXPECT_EQ(seen, (QStringList{"rinit_data", "request_headers"}));
    // The message keeps its headers and gains two parts, so the same request may send start data
    // again, and the signals come in a fixed order with rinit_data first.
    n.mutable_rinit()->mutable_request()->mutable_post_data();
    n.mutable_rinit()->mutable_superglobals();
    seen.clear();
    ASSERT_TRUE(php.notify(ctx, n.SerializeAsString(), r).isOk());
    EXPECT_EQ(seen, (QStringList{"rinit_data", "request_headers", "post_data", "superglobals"}));

    // End data without a response part.
    orrery::rpc::php::v1::NotifyRequest end;
    end.mutable_request_id()->set_value(5);
    // The absent response part is skipped, not reported as empty: neither response signal appears,
    // and rshutdown_data comes last.
    end.mutable_rshutdown()->mutable_superglobals();
    seen.clear();
    ASSERT_TRUE(php.notify(ctx, end.SerializeAsString(), r).isOk());
    EXPECT_EQ(seen, (QStringList{"superglobals_changed", "rshutdown_data"}));
    // A request's end data comes once: the next end is another request's.
    start.mutable_request_id()->set_value(6);
    ASSERT_TRUE(php.handleRinit(ctx, start, started).isOk());
    end.mutable_request_id()->set_value(6);
    // The end message is reused and still holds the superglobals set for request 5, which is why
    // superglobals_changed is expected here too.
    end.mutable_rshutdown()->mutable_response()->mutable_headers();
    end.mutable_rshutdown()->mutable_response()->mutable_body();
    seen.clear();
    ASSERT_TRUE(php.notify(ctx, end.SerializeAsString(), r).isOk());
    EXPECT_EQ(seen, (QStringList{"response_headers", "response_body", "superglobals_changed", "rshutdown_data"}));

    orrery::rpc::php::v1::NotifyRequest job;
    // Request 5 has already sent its end data, but it stays tracked until handleRshutdown(), so it
    // can still report a job.
    job.mutable_request_id()->set_value(5);
    job.mutable_job_scheduled()->mutable_job_info()->set_job_id(77);
    seen.clear();
    ASSERT_TRUE(php.notify(ctx, job.SerializeAsString(), r).isOk());
    // Without job info the job id reads as the protobuf default 0, and the signal is emitted all
    // the same.
    job.mutable_job_scheduled()->clear_job_info();
    ASSERT_TRUE(php.notify(ctx, job.SerializeAsString(), r).isOk());
    EXPECT_EQ(seen, (QStringList{"job_scheduled 77", "job_scheduled 0"}));

    orrery::rpc::php::v1::NotifyRequest nothing;
    nothing.mutable_request_id()->set_value(5);
    s = php.notify(ctx, nothing.SerializeAsString(), r);
    EXPECT_EQ(s.code, 2);
    EXPECT_EQ(s.message, "Unknown event type");

    // The end, once; a second end (or one after expiry) is unknown and emits nothing.
    orrery::rpc::php::v1::RshutdownRequest stop;
    orrery::rpc::php::v1::RshutdownReply stopped;
    stop.mutable_request_id()->set_value(5);
    // Cleared once for both calls below: a single entry at the end proves that the refused one
    // emitted nothing.
    seen.clear();
    ASSERT_TRUE(php.handleRshutdown(ctx, stop, stopped).isOk());
    s = php.handleRshutdown(ctx, stop, stopped);
    EXPECT_EQ(s.code, 5);
    EXPECT_EQ(seen, QStringList{"rshutdown"});
}

TEST(RpcRequestData, MonitorKiteAndCodetraceChecks)
{
    ZMQ::RequestTracker tracker;
    // Tracked but not started. That is enough for the monitor and Kite checks; the code-trace
    // header further down needs the start as well.
    tracker.track(9);
    CallContext ctx;

    ZMQ::rpc::MonitorService monitor(tracker);
    int events = 0;
    QObject::connect(&monitor, &ZMQ::rpc::MonitorService::monitor_event, [&events](auto&) { ++events; });
    orrery::rpc::monitor::v1::NotifyRequest m;
    orrery::rpc::monitor::v1::NotifyReply mr;
    m.mutable_request_id()->set_value(9);
    Status s = monitor.notify(ctx, m, mr);
    EXPECT_EQ(s.code, 2);
    EXPECT_EQ(s.message, "Invalid event data");
    m.mutable_slow_request()->mutable_duration()->set_seconds(2);
    EXPECT_TRUE(monitor.notify(ctx, m, mr).isOk());
    // Now the event is complete but id 10 is not tracked. The count of 1 below shows that neither
    // refused call emitted an event.
    m.mutable_request_id()->set_value(10);
    EXPECT_EQ(monitor.notify(ctx, m, mr).code, 5);
    EXPECT_EQ(events, 1);

    ZMQ::rpc::KiteService kite(tracker);
    orrery::rpc::kite::v1::NotifyRequest k;
    orrery::rpc::kite::v1::NotifyReply kr;
    k.mutable_request_id()->set_value(9);
    s = kite.notify(ctx, k, kr);
    EXPECT_EQ(s.code, 2);
    EXPECT_EQ(s.message, "Unknown event type");
    // An empty storage message is enough, as touching the field selects the event type.
    k.mutable_storage();
    EXPECT_TRUE(kite.notify(ctx, k, kr).isOk());

    ZMQ::rpc::CodetraceService ct(tracker);
    QList<std::string> chunks;
    QObject::connect(&ct, &ZMQ::rpc::CodetraceService::codetrace_data, [&chunks](const orrery::data::codetrace::Data& d) {
        // The payload is a pointer with a size, so the length is passed on and no terminating zero
        // is relied on.
        chunks.append(std::string(d->payload_data, d->payload_size));
    });
    orrery::rpc::codetrace::v1::NotifyRequest c;
    orrery::rpc::codetrace::v1::NotifyReply cr;
    // The id is valid and tracked but no event is set, and this service answers with status 6
    // where the two above use 2.
    c.mutable_request_id()->set_value(9);
    s = ct.notify(ctx, c, cr);
    EXPECT_EQ(s.code, 6);
    EXPECT_EQ(s.message, "Unsupported Codetrace event type");

    orrery::rpc::codetrace::v1::UploadRequest up;
    orrery::rpc::codetrace::v1::UploadReply ur;
    up.mutable_request_id()->set_value(12345); // unknown id: the frame check still comes first
    up.set_frames(2);
    up.mutable_data();
    // One count below and one above the 2 frames declared: the number has to match exactly.
    for (int n : {0, 3}) {
        ctx.attachments.clear();
        for (int i = 0; i < n; ++i)
            ctx.attachments.emplace_back(std::string_view("x"));
        s = ct.upload(ctx, up, ur);
        EXPECT_EQ(s.code, 2);
        EXPECT_EQ(s.message, "Invalid number of attachment frames");
    }
    ctx.attachments.clear();
    ctx.attachments.emplace_back(std::string_view("one"));
    ctx.attachments.emplace_back(std::string_view("two"));
    // Two frames now match the declaration, so the call gets as far as the id and fails there with
    // status 5.
    EXPECT_EQ(ct.upload(ctx, up, ur).code, 5);
    up.mutable_request_id()->set_value(9);
    up.clear_kind();
    s = ct.upload(ctx, up, ur);
    EXPECT_EQ(s.message, "Upload request must have either data or add_data");
    up.mutable_data();
    // Data without a header in progress is refused; after a header declaring 6 bytes of DATA it
    // goes on, and bytes past the declaration are refused.
    EXPECT_EQ(ct.upload(ctx, up, ur).message, "No Code Trace dump in progress for the request");
    // Six bytes are just what the two waiting frames hold: "one" and "two", 3 + 3.
    c.mutable_header()->set_data_size(6);
    // Not before the request's start data was taken: without it the dump could not be catalogued.
    EXPECT_EQ(ct.notify(ctx, c, cr).message, "Unknown request ID");
    ZMQ::RequestTracker::started(*tracker.find(9), QStringLiteral("web1"));
    ASSERT_TRUE(ct.notify(ctx, c, cr).isOk());
    ASSERT_TRUE(ct.upload(ctx, up, ur).isOk());
    // One signal for each frame, in the order of the attachments.
    EXPECT_EQ(chunks, (QList<std::string>{"one", "two"}));
    ctx.attachments.clear();
    ctx.attachments.emplace_back(std::string_view("x"));
    // The declared frame count has to follow the attachments, or the frame check would refuse
    // first. The dump is full at 6 bytes, so this "x" would be the seventh.
    up.set_frames(1);
    EXPECT_EQ(ct.upload(ctx, up, ur).message, "Code Trace data past the size its header declared");
}

// The parts of a request's code trace are no request data, but they keep the request from going
// quiet: a request whose dump is still uploading is not ended to give its room back, which would
// roll its dump back.
TEST(RpcRequestData, CodeTraceUploadsKeepTheirRequestFromGoingQuiet)
{
    ZMQ::RequestTracker tracker;
    // Half of the 60 seconds by which the request's last activity is set back below, so without a
    // fresh sign of life it would count as idle.
    tracker.setIdleTimeout(VTime::Duration(30, 0));
    // Request data fills the bound: quiet requests would give their room back.
    tracker.track(8);
    // The result is kept until the end of the test because its charge is what occupies the room
    // while expireIdle() runs.
    const ZMQ::RequestTracker::Admitted filling = tracker.admitData(8, 1, int64_t(1) << 30, false, {});
    ASSERT_TRUE(filling.charge);
    ZMQ::RequestTracker::TrackedRequest& request = *tracker.track(9);
    // Set by hand, since no start data goes through a PhpService in this test.
    request.admission = ZMQ::RequestTracker::Admission::Admitted;
    ZMQ::RequestTracker::started(request, QStringLiteral("web1"));
    ZMQ::rpc::CodetraceService ct(tracker);
    CallContext ctx;
    orrery::rpc::codetrace::v1::NotifyRequest c;
    orrery::rpc::codetrace::v1::NotifyReply cr;
    c.mutable_request_id()->set_value(9);
    c.mutable_header()->set_data_size(6);
    ASSERT_TRUE(ct.notify(ctx, c, cr).isOk());
    // Its last request data a minute ago; a chunk of its dump now.
    tracker.find(9)->last = VTime::monotonicClock() - VTime::Duration(60, 0);
    orrery::rpc::codetrace::v1::UploadRequest up;
    orrery::rpc::codetrace::v1::UploadReply ur;
    up.mutable_request_id()->set_value(9);
    up.set_frames(1);
    up.mutable_data();
    ctx.attachments.emplace_back(std::string_view("x"));
    // One of the six declared bytes, so the dump stays in progress. The upload has to renew the
    // request's time, which was set back past the 30-second limit.
    ASSERT_TRUE(ct.upload(ctx, up, ur).isOk());
    EXPECT_EQ(tracker.expireIdle(VTime::monotonicClock()), 0);
    EXPECT_TRUE(tracker.contains(9));
}

// Version-3 request data and events count against their consumer's bound while their records are
// held: past it a new request's first data and a new event are refused with the node link's
// refusal (status 5, as a full code-trace intake is), and taken again once the records go. A
// request taken goes on past the bound to its end; one that went on past its refused first data,
// or after its end, is refused as unknown. A job's id is bookkeeping and always taken.
TEST(RpcRequestData, DataWaitingForStorageIsRefusedPastTheBound)
{
    ZMQ::RequestTracker tracker;
    ZMQ::PhpReal phpFeed;
    ZMQ::MonitorReal monitorFeed;
    // Room for the two requests tracked at once (their starts count), and not one byte more.
    phpFeed.setStorageBound(2 * ZMQ::RequestTracker::startCost({}) + 1);
    // A bound this small is filled by a single held event.
    monitorFeed.setStorageBound(1);
    // The gate inside the tracker takes its bounds from the two feeds: inspected requests from the
    // first, monitoring events from the second.
    tracker.storage().setBoundSources(&phpFeed, &monitorFeed);
    ZMQ::RequestIdCounter counter;
    ZMQ::rpc::PhpService php(nullptr, tracker, nullptr, counter);
    ZMQ::rpc::KiteService kite(tracker);
    ZMQ::rpc::MonitorService monitor(tracker);
    // The records as a storage queue that does not move would hold them.
    QList<std::shared_ptr<const void>> held;
    QObject::connect(&php, &ZMQ::rpc::PhpService::rinit_data, [&](const auto& r) { held << r.charge(); });
    QObject::connect(&php, &ZMQ::rpc::PhpService::rshutdown_data, [&](const auto& r) { held << r.charge(); });
    QObject::connect(&kite, &ZMQ::rpc::KiteService::storage, [&](const auto& r) { held << r.charge(); });
    QObject::connect(&monitor, &ZMQ::rpc::MonitorService::monitor_event, [&](const auto& r) { held << r.charge(); });
    CallContext ctx;

    const auto startOf = [](int64_t id) {
        orrery::rpc::php::v1::NotifyRequest start;
        start.mutable_request_id()->set_value(id);
        start.mutable_rinit()->mutable_request()->mutable_headers();
        return start.SerializeAsString();
    };
    const auto endOf = [](int64_t id) {
        orrery::rpc::php::v1::NotifyRequest end;
        end.mutable_request_id()->set_value(id);
        end.mutable_rshutdown();
        return end.SerializeAsString();
    };
    const auto storageOf = [](int64_t id) {
        orrery::rpc::kite::v1::NotifyRequest storage;
        storage.mutable_request_id()->set_value(id);
        storage.mutable_storage();
        return storage;
    };
    const auto eventOf = [](int64_t id) {
        orrery::rpc::monitor::v1::NotifyRequest event;
        event.mutable_request_id()->set_value(id);
        event.mutable_slow_request()->mutable_duration()->set_seconds(2);
        return event;
    };
    const auto phpCall = [&](const std::string& bytes) {
        orrery::rpc::php::v1::NotifyReply r;
        return php.notify(ctx, bytes, r);
    };
    const auto kiteCall = [&](int64_t id) {
        orrery::rpc::kite::v1::NotifyReply r;
        return kite.notify(ctx, storageOf(id), r);
    };
    const auto eventCall = [&](int64_t id) {
        orrery::rpc::monitor::v1::NotifyReply r;
        return monitor.notify(ctx, eventOf(id), r);
    };
    const std::string requestsFull = "The storage queue of inspected requests is full";
    const std::string eventsFull = "The storage queue of monitoring events is full";
    // The refusal is a reference to one of the two strings above, which have to outlive the table.
    struct Case {
        const char* name;
        std::function<Status(int64_t)> call;
        const std::string& refusal;
    };
    const Case cases[] = {
        {"php start data", [&](int64_t id) { return phpCall(startOf(id)); }, requestsFull},
        {"kite storage", kiteCall, requestsFull},
        {"monitoring event", eventCall, eventsFull},
    };
    // Incremented before use, so the three cases work on 9 and 10, 11 and 12, 13 and 14, and no
    // state of one case reaches the next through its id.
    int64_t id = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t taken = ++id, waiting = ++id;
        tracker.track(taken);
        tracker.track(waiting);
        EXPECT_TRUE(c.call(taken).isOk());
        ASSERT_EQ(held.size(), 1);
        // The first record is still held, so the second request finds no room. The unchanged list
        // size shows that the refusal came before the signal.
        const Status refused = c.call(waiting);
        EXPECT_EQ(refused.code, 5);
        EXPECT_EQ(refused.message, c.refusal);
        EXPECT_EQ(held.size(), 1);
        held.clear();
        // The same id that was refused is taken as soon as the room is free: a refusal for lack of
        // room may be tried again.
        EXPECT_TRUE(c.call(waiting).isOk());
        held.clear();
        // The start of a tracked request counts against the bound too, so both are taken out
        // before the next case needs the full room.
        tracker.untrack(taken);
        tracker.untrack(waiting);
    }

    // A request taken goes on past the bound to its end, once; one that skipped its refused start
    // is not held.
    tracker.track(20);
    tracker.track(21);
    ASSERT_TRUE(phpCall(startOf(20)).isOk());
    EXPECT_EQ(phpCall(startOf(21)).message, requestsFull);
    // The room is as full as when request 21 was refused one line earlier; request 20 passes
    // because it was already taken.
    EXPECT_TRUE(kiteCall(20).isOk());
    EXPECT_TRUE(phpCall(endOf(20)).isOk());
    // A braced list is evaluated from left to right, so these three calls run in the order
    // written: a second end for 20, then two tries of 21 to go on without its start.
    for (const Status& s : {phpCall(endOf(20)), kiteCall(21), phpCall(endOf(21))}) {
        EXPECT_EQ(s.code, 5);
        EXPECT_EQ(s.message, "Unknown request ID");
    }
    // The three records are the start, storage and end of request 20; the refused calls added
    // none.
    EXPECT_EQ(held.size(), 3);

    // Nor is an event of the request that skipped its refused start: it would be stored without it.
    EXPECT_EQ(eventCall(21).message, "Unknown request ID");

    // Request data held does not refuse events, nor a job's id.
    orrery::rpc::php::v1::NotifyReply r;
    orrery::rpc::php::v1::NotifyRequest job;
    job.mutable_request_id()->set_value(21);
    job.mutable_job_scheduled()->mutable_job_info()->set_job_id(77);
    // Request 21 was refused as unknown for its data, but its job id is still accepted.
    EXPECT_TRUE(php.notify(ctx, job.SerializeAsString(), r).isOk());
    tracker.track(22);
    // Events have a gate of their own. The three request records still held do not count there,
    // and request 22 has no refused start behind it.
    EXPECT_TRUE(eventCall(22).isOk());
    // One refusal each from the PHP and Kite cases above, plus the start of request 21. The
    // monitoring refusal belongs to the other kind, and calls answered with "Unknown request ID"
    // are not counted.
    EXPECT_EQ(tracker.storage().pending(ZMQ::StorageGate::Kind::RequestData).refused(), 3);
}

// An id the daemon never hands out (above 2147483647, or negative) would fail in the stores after
// an OK answer: every request-data service refuses it, naming the value in its first warning of
// the interval and counting the others, told when the service goes.
TEST(RpcRequestData, IdsOutsideTheDaemonsRangeAreRefused)
{
    ZMQ::RequestTracker tracker;
    ZMQ::RequestIdCounter counter;
    LogCapture log;
    // Held by pointer so that the test can end the services, and the refusal log after them, while
    // the captured log can still be read.
    auto php = std::make_unique<ZMQ::rpc::PhpService>(nullptr, tracker, nullptr, counter);
    auto kite = std::make_unique<ZMQ::rpc::KiteService>(tracker);
    auto monitor = std::make_unique<ZMQ::rpc::MonitorService>(tracker);
    auto ct = std::make_unique<ZMQ::rpc::CodetraceService>(tracker);
    auto refusals = std::make_unique<Orrery::RefusalLog>(60000);
    CallContext ctx;
    qsizetype calls = 0;
    // One past the largest id, a negative one, and one whose low 32 bits are all zero, so cutting
    // it to 32 bits would hide it as 0. The cast comes before the shift because shifting a plain
    // int by 40 is undefined.
    for (const int64_t id : {int64_t(2147483648), int64_t(-1), int64_t(1) << 40}) {
        SCOPED_TRACE(id);
        orrery::rpc::php::v1::RinitRequest start;
        orrery::rpc::php::v1::RinitReply started;
        start.mutable_request_id()->set_value(id);
        orrery::rpc::php::v1::NotifyRequest n;
        orrery::rpc::php::v1::NotifyReply nr;
        n.mutable_request_id()->set_value(id);
        // The event is set, as it is for Kite and the monitor below, so that the id is the one
        // thing wrong with the message.
        n.mutable_rinit();
        orrery::rpc::php::v1::RshutdownRequest end;
        orrery::rpc::php::v1::RshutdownReply ended;
        end.mutable_request_id()->set_value(id);
        orrery::rpc::kite::v1::NotifyRequest k;
        orrery::rpc::kite::v1::NotifyReply kr;
        k.mutable_request_id()->set_value(id);
        k.mutable_storage();
        orrery::rpc::monitor::v1::NotifyRequest m;
        orrery::rpc::monitor::v1::NotifyReply mr;
        m.mutable_request_id()->set_value(id);
        m.mutable_slow_request()->mutable_duration()->set_seconds(2);
        orrery::rpc::codetrace::v1::NotifyRequest c;
        orrery::rpc::codetrace::v1::NotifyReply cr;
        // No event is set here, yet the expected answer is the one about the id: this check comes
        // before that of the event type.
        c.mutable_request_id()->set_value(id);
        // Each call at its boundary, as the node link's server makes it.
        const auto at = [&refusals](const char* method, const auto& call) {
            // Lives until the call has returned, so a refusal inside it is logged under this
            // method's name.
            Orrery::RefusalLog::Call boundary(*refusals, QString::fromLatin1(method));
            return call();
        };
        const QList<Status> answers = {
            at("PhpService.HandleRinit", [&] { return php->handleRinit(ctx, start, started); }),
            at("PhpService.Notify", [&] { return php->notify(ctx, n.SerializeAsString(), nr); }),
            at("PhpService.HandleRshutdown", [&] { return php->handleRshutdown(ctx, end, ended); }),
            at("KiteService.Notify", [&] { return kite->notify(ctx, k, kr); }),
            at("MonitorService.Notify", [&] { return monitor->notify(ctx, m, mr); }),
            at("CodetraceService.Notify", [&] { return ct->notify(ctx, c, cr); })};
        // Six calls for each of three ids, 18 in the end.
        calls += answers.size();
        for (const Status& s : answers) {
            EXPECT_EQ(s.code, 2);
            EXPECT_EQ(s.message, "Invalid request ID");
        }
        // Matters most for handleRinit(), which would otherwise have started tracking the id.
        EXPECT_FALSE(tracker.contains(id));
    }
    // The first id named once for each method; every other call counted.
    EXPECT_EQ(log.count(QStringLiteral("Request ID 2147483648 is outside the IDs 1 to 2147483647 that the daemon hands out")),
              6);
    // The shorter text matches whatever id is named. Six again means that the two later ids got no
    // line of their own.
    EXPECT_EQ(log.count(QStringLiteral("is outside the IDs 1 to 2147483647")), 6);
    orrery::rpc::php::v1::RinitRequest last;
    orrery::rpc::php::v1::RinitReply started;
    last.mutable_request_id()->set_value(2147483647);
    // The upper end itself is valid. This has to be checked before the service is destroyed below.
    EXPECT_TRUE(php->handleRinit(ctx, last, started).isOk());
    php.reset();
    kite.reset();
    monitor.reset();
    ct.reset();
    // The counts held back are written when these objects go, so the log is searched only after
    // this.
    refusals.reset();
    qsizetype counted = 0;
    // The summary line shows an ellipsis in place of the numbers, as it covers several ids; the
    // captured group is the count of calls it stands for.
    static const QRegularExpression more(
        QStringLiteral("Service\\.[A-Za-z]+: Request ID \u2026 is outside the IDs 1 to \u2026 that the daemon hands out: "
                       "(\\d+) more since the last warning"));
    for (const QString& line : log.lines())
        if (const QRegularExpressionMatch match = more.match(line); match.hasMatch())
            counted += match.captured(1).toLongLong();
    // Of the 18 calls, 6 were logged by name, which leaves 12 to be found in the summary lines.
    EXPECT_EQ(counted, calls - 6);
}
