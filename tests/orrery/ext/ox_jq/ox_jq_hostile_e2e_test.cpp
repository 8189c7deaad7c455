// Hostile input against the job queue end to end: the real orreryd with the sessions, the socket
// transports, the configuration store, monitoring and the job queue; users seeded with single bits
// on "jq" talk over TCP, simulated PHP nodes speak both protocols, and real local HTTP(S) servers
// record every byte they receive. Headers that would split a request, secrets sent on to another
// target or shown to readers and nodes, passwords in URLs, a lenient TLS connection picked up by a
// strict job, and node listings that one request can blow up.

#include "../../../tools/test_time.h"
#include "jq_api_e2e_support.h"

#include <data/vval_qvariant.h>
#include <http_test_server.h>
#include <node_sim.h>
#include <node_sim_rpc.h>
#include <test_ca.h>
#include <vrpc_services.h>

#include "vorn/jq.pb.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <thread>

using namespace jqtest;

namespace {

namespace pb = orrery::rpc::jobqueue::v1;
using S = pb::JobQueueService;

const QString Smuggle = QStringLiteral("a\r\nX-Injected: yes\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
// Far away: jobs that run only when asked to.
const QJsonObject Yearly{{"cron", "0 0 0 1 1 *"}};

class JqHostileE2E : public ApiDaemonFixture
{
protected:
    zmq::context_t context;

    void SetUp() override
    {
        more_plugins << extension("ox_monitor");
        ApiDaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(waitFor([&] {
            return daemon.log().contains("Registered RPC service 'orrery.rpc.jobqueue.v1.JobQueueService'");
        })) << daemon.log().toStdString();
    }

    static qint64 added(const QJsonObject& reply)
    {
        EXPECT_TRUE(reply.value("result").isDouble()) << shown(reply);
        return reply.value("result").toInteger();
    }

    QJsonObject job_view(JsonLineClient& client, qint64 id)
    {
        return client.call("jq.get_job", QJsonObject{{"id", id}}).value("result").toObject();
    }

    // The text of the default queue's export (execute bit).
    QString exported(JsonLineClient& admin)
    {
        return QString::fromUtf8(
            QJsonDocument(admin.call("jq.export_queue", json(R"({"queue": "__default__"})")).value("result").toObject())
                .toJson(QJsonDocument::Compact));
    }
};

// The header map of a node's job as a variant map.
QVariantMap node_headers(const google::protobuf::Map<int32_t, vorn::protobuf::VornPHP::VVal>& attrs)
{
    return attrs.contains(13) ? VornPHPX::qvariant_from_protobuf_vval(attrs.at(13)).toMap() : QVariantMap();
}

QVariantMap node_headers(const google::protobuf::Map<int32_t, orrery::rpc::php::v1::VVal>& attrs)
{
    return attrs.contains(13) ? VornPHPX::qvariant_from_protobuf_vval(attrs.at(13)).toMap() : QVariantMap();
}

TEST_P(JqHostileE2E, HeadersThatWouldSplitTheRequestAreRefusedWhereverAJobEnters)
{
    httptest::Server target;
    ASSERT_NE(target.port(), 0);
    target.route("/ok", httptest::Response{});
    auto writer = user("writer");
    auto reader = user("reader");
    auto admin = user("admin2");

    struct Case {
        QString name;
        QString value;
    };
    const Case cases[] = {
        {"X-Note", Smuggle},
        {"X-Note", "a\nX-Injected: yes"},
        {"X-Note", QStringLiteral("a") + QChar(0) + QStringLiteral("b")},
        {"X-Injected: yes\r\nX-Note", "a"},
        {"X Note", "a"},
        {"X-Note:", "a"},
        {"", "a"},
    };
    const auto definition = [&](const Case& c) {
        return QJsonObject{{"url", target.url("/ok")}, {"http_headers", QJsonObject{{c.name, c.value}}}};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString refused = "-32602 Invalid 'http_headers' element value '" + c.name + "'";
        EXPECT_EQ(error(writer->call("jq.add_job", definition(c))), refused);
        const QJsonArray jobs{QJsonObject{{"url", target.url("/ok")}}, definition(c)};
        EXPECT_EQ(error(writer->call("jq.import_jobs", QJsonObject{{"jobs", jobs}})), refused);
        EXPECT_EQ(error(admin->call("jq.import_queue", QJsonObject{{"queue", QJsonObject{{"name", "imported"}, {"jobs", jobs}}}})),
                  refused);
    }
    EXPECT_EQ(error(writer->call("jq.add_job", QJsonObject{{"type", "http"}, {"url", target.url("/ok")},
                                                           {"env", QJsonObject{{"X-Note", Smuggle}}}})),
              "-32602 Invalid 'env' element value 'X-Note'");

    // A sound job; a change that would split its request leaves it as it was.
    const qint64 id = added(writer->call("jq.add_job", QJsonObject{{"url", target.url("/ok")}, {"schedule", Yearly},
                                                                   {"http_headers", QJsonObject{{"X-Note", "fine"}}}}));
    EXPECT_EQ(error(writer->call("jq.update_job", QJsonObject{{"id", id}, {"http_headers", QJsonObject{{"X-Note", Smuggle}}}})),
              "-32602 Invalid 'http_headers' element value 'X-Note'");

    // Both node protocols.
    const QVariantMap smuggling{{"X-Note", Smuggle}};
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    vorn::protobuf::JQ::AttrList legacy_job;
    ASSERT_TRUE(legacy_job.ParseFromString(
        nodesim::jqAttrList(nodesim::jqHttpJob("__default__", "smuggler", target.url("/ok").toStdString()))));
    VornPHPX::to_protobuf_vval((*legacy_job.mutable_attributes())[13], smuggling);
    const auto nacked = legacy.jobQueue(nodesim::SCHEDULE_JOB, legacy_job);
    ASSERT_TRUE(nacked);
    EXPECT_EQ(nacked->type(), nodesim::NACK);
    EXPECT_EQ(nacked->nackText(), "Invalid 'http_headers' element value 'X-Note'");

    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    pb::QueueAttributeRequest schedule;
    *schedule.mutable_queue() = nodesim::rpcQueue("__default__");
    *schedule.mutable_attributes() = nodesim::rpcAttrList({{1, int64_t(0)}, {6, target.url("/ok").toStdString()}});
    VornPHPX::to_protobuf_vval((*schedule.mutable_attributes()->mutable_attributes())[13], smuggling);
    const orrery::rpc::Status scheduled = node.jobQueue(S::ScheduleJob, schedule);
    EXPECT_EQ(std::make_pair(scheduled.code, scheduled.message),
              std::make_pair(2, std::string("Invalid 'http_headers' element value 'X-Note'")));
    pb::JobAttributeRequest modify;
    *modify.mutable_job() = nodesim::rpcJob(id);
    VornPHPX::to_protobuf_vval((*modify.mutable_attributes()->mutable_attributes())[13], smuggling);
    EXPECT_EQ(node.jobQueue(S::ModifyJob, modify).message, "Invalid 'http_headers' element value 'X-Note'");

    // Nothing was stored but the sound job, whose request arrives alone and whole.
    const QJsonArray jobs = reader->call("jq.get_jobs").value("result").toArray();
    ASSERT_EQ(jobs.size(), 1) << shown(QJsonObject{{"jobs", jobs}});
    EXPECT_EQ(jobs.first().toObject().value("id").toInteger(), id);
    EXPECT_EQ(reader->call("jq.has_queue", json(R"({"queue": "imported"})")).value("result"), QJsonValue(false));
    EXPECT_EQ(job_view(*reader, id).value("http_headers").toObject().value("X-Note"), QJsonValue("fine"));
    EXPECT_EQ(writer->call("jq.run_now", QJsonObject{{"id", id}}).value("result"), QJsonValue("OK"));
    ASSERT_TRUE(target.wait_for_requests(1, 15000, "/ok")) << daemon.log().toStdString();
    EXPECT_EQ(target.requests().size(), 1);
    EXPECT_FALSE(target.received().contains("X-Injected")) << target.received().toStdString();
    EXPECT_FALSE(target.received().contains("/smuggled"));
}

TEST_P(JqHostileE2E, MaskedSecretsTravelOnlyToTheirOwnTarget)
{
    httptest::Server own;
    httptest::Server other;
    ASSERT_TRUE(own.port() != 0 && other.port() != 0);
    for (const char* path : {"/a", "/b"})
        own.route(path, httptest::Response{});
    other.route("/steal", httptest::Response{});
    auto admin = user("admin2");
    auto writer = user("writer");
    auto reader = user("reader");

    const qint64 id = added(admin->call(
        "jq.add_job", QJsonObject{{"name", "billing"}, {"url", own.url("/a")}, {"schedule", Yearly},
                                  {"http_headers", QJsonObject{{"Authorization", "Bearer s3cret"}, {"X-Plain", "1"}}}}));
    const QJsonObject headers = job_view(*reader, id).value("http_headers").toObject();
    EXPECT_EQ(headers.value("Authorization"), QJsonValue("***"));
    EXPECT_EQ(headers.value("X-Plain"), QJsonValue("1"));

    // Another path of the same server: the mask written back keeps the secret.
    const QJsonObject same{{"id", id}, {"url", own.url("/b")},
                           {"http_headers", QJsonObject{{"Authorization", "***"}, {"X-Plain", "2"}}}};
    EXPECT_EQ(writer->call("jq.update_job", same).value("result").toInteger(), id);
    EXPECT_EQ(writer->call("jq.run_now", QJsonObject{{"id", id}}).value("result"), QJsonValue("OK"));
    ASSERT_TRUE(own.wait_for_requests(1, 15000, "/b")) << daemon.log().toStdString();
    EXPECT_EQ(own.requests("/b").first().header("Authorization"), "Bearer s3cret");

    // Another server: neither the mask nor the headers left in place carry the secret there.
    const QString refused = "-32602 The secret value of 'Authorization' must be given again when the job's target changes";
    EXPECT_EQ(error(writer->call("jq.update_job", QJsonObject{{"id", id}, {"url", other.url("/steal")},
                                                              {"http_headers", QJsonObject{{"Authorization", "***"}}}})),
              refused);
    EXPECT_EQ(error(writer->call("jq.update_job", QJsonObject{{"id", id}, {"url", other.url("/steal")}})), refused);
    EXPECT_EQ(job_view(*reader, id).value("url"), QJsonValue(own.url("/b")));
    // A value given in full is the caller's own.
    EXPECT_EQ(writer->call("jq.update_job", QJsonObject{{"id", id}, {"url", other.url("/steal")},
                                                        {"http_headers", QJsonObject{{"Authorization", "mine"}}}})
                  .value("result")
                  .toInteger(),
              id);
    ASSERT_TRUE(waitFor([&] { return writer->call("jq.run_now", QJsonObject{{"id", id}}).value("result") == QJsonValue("OK"); }));
    ASSERT_TRUE(other.wait_for_requests(1, 15000, "/steal")) << daemon.log().toStdString();
    EXPECT_EQ(other.requests("/steal").first().header("Authorization"), "mine");
    EXPECT_FALSE(other.received().contains("s3cret"));
}

TEST_P(JqHostileE2E, UrlPasswordsStayOutOfLogsViewsEventsAndNodes)
{
    httptest::Server web;
    ASSERT_NE(web.port(), 0);
    auto admin = user("admin2");
    auto reader = user("reader");

    // The parser's complaint quotes the URL: neither the reply nor the log shows the password.
    const QJsonObject malformed = admin->call("jq.add_job", QJsonObject{{"url", "http://user:pw-s3cret@127.0.0.1:99999/x"}});
    EXPECT_EQ(error(malformed).left(43), "-32602 Invalid HTTP target url attribute: I") << shown(malformed);
    EXPECT_FALSE(shown(malformed).find("pw-s3cret") != std::string::npos) << shown(malformed);

    // A job that fails (the server has no such path): readers see the mask in the job, the task
    // and monitoring's event; the export, which needs execute, keeps the password.
    const QString url = QStringLiteral("http://user:pw-s3cret@127.0.0.1:%1/gone").arg(web.port());
    const QString masked = QStringLiteral("http://user:***@127.0.0.1:%1/gone").arg(web.port());
    const qint64 id = added(admin->call("jq.add_job", QJsonObject{{"name", "gone"}, {"url", url}, {"max_retry_count", 0},
                                                                  {"persist_output", "yes"}, {"schedule", Yearly},
                                                                  {"http_headers", QJsonObject{{"X-Api-Key", "k3y"}}}}));
    EXPECT_EQ(reader->call("jq.run_now", QJsonObject{{"id", id}}).value("error").toObject().value("message"),
              QJsonValue("Not authorized"));
    EXPECT_EQ(admin->call("jq.run_now", QJsonObject{{"id", id}}).value("result"), QJsonValue("OK"));
    ASSERT_TRUE(web.wait_for_requests(1, 15000, "/gone"));
    ASSERT_TRUE(waitFor([&] {
        return reader->call("jq.get_job_history", QJsonObject{{"filter", QJsonObject{{"job_id", id}}}})
                   .value("result")
                   .toArray()
                   .size() == 1;
    })) << daemon.log().toStdString();
    const qint64 task_id = reader->call("jq.get_job_history", QJsonObject{{"filter", QJsonObject{{"job_id", id}}}})
                               .value("result")
                               .toArray()
                               .first()
                               .toObject()
                               .value("id")
                               .toInteger();
    EXPECT_EQ(job_view(*reader, id).value("url"), QJsonValue(masked));
    const QJsonObject task = reader->call("jq.get_task", QJsonObject{{"id", task_id}}).value("result").toObject();
    EXPECT_EQ(task.value("url"), QJsonValue(masked));
    EXPECT_TRUE(task.contains("output")) << shown(task);
    EXPECT_EQ(shown(task).find("pw-s3cret"), std::string::npos) << shown(task);
    ASSERT_TRUE(waitFor([&] {
        return monitor_scalar(QStringLiteral("SELECT COUNT(*) FROM {prefix}_jobqueue_events WHERE job_id=%1").arg(id)).toInt() > 0;
    })) << daemon.log().toStdString();
    EXPECT_EQ(monitor_scalar(QStringLiteral("SELECT t.url FROM {prefix}_jobqueue_events e "
                                            "INNER JOIN {prefix}_targets t ON t.id=e.target_id WHERE e.job_id=%1")
                                 .arg(id))
                  .toString(),
              masked);
    EXPECT_FALSE(monitor_scalar(QStringLiteral("SELECT reason FROM {prefix}_jobqueue_events WHERE job_id=%1").arg(id))
                     .toString()
                     .contains("pw-s3cret"));
    EXPECT_TRUE(exported(*admin).contains(url));

    // Nodes read jobs without a login (legacy) or without a negotiated client (version 3): they
    // see the masks of the details view.
    nodesim::LegacyNode legacy(context, daemon.endpoint());
    const auto listed = legacy.jobQueue(nodesim::GET_JOBS, nodesim::jqJobIdList({{std::nullopt, id, std::nullopt}}));
    vorn::protobuf::JQ::JobList legacy_jobs;
    ASSERT_TRUE(listed && listed->type() == nodesim::JQ_JOBS && listed->parse(legacy_jobs) && legacy_jobs.jobs_size() == 1);
    const auto& legacy_attrs = legacy_jobs.jobs(0).attributes().attributes();
    EXPECT_EQ(legacy_attrs.at(6).string_value(), masked.toStdString());
    EXPECT_EQ(node_headers(legacy_attrs).value("X-Api-Key"), QVariant("***"));
    nodesim::RpcNode stranger(context, daemon.endpoint());
    pb::JobsRequest all;
    pb::JobListResponse rpc_jobs;
    ASSERT_TRUE(stranger.jobQueue(S::GetJobs, all, &rpc_jobs).isOk());
    ASSERT_EQ(rpc_jobs.jobs_size(), 1);
    const auto& rpc_attrs = rpc_jobs.jobs(0).definition().attributes().attributes();
    EXPECT_EQ(rpc_attrs.at(6).string_value(), masked.toStdString());
    EXPECT_EQ(node_headers(rpc_attrs).value("X-Api-Key"), QVariant("***"));
    for (const std::string& bytes : {legacy_jobs.SerializeAsString(), rpc_jobs.SerializeAsString()}) {
        EXPECT_EQ(bytes.find("pw-s3cret"), std::string::npos);
        EXPECT_EQ(bytes.find("k3y"), std::string::npos);
    }

    // A negotiated node that writes the masks back keeps what is stored.
    nodesim::RpcNode node(context, daemon.endpoint());
    ASSERT_TRUE(node.connect("web1", "host1").isOk());
    pb::JobAttributeRequest modify;
    *modify.mutable_job() = nodesim::rpcJob(id);
    *modify.mutable_attributes() = nodesim::rpcAttrList({{6, masked.toStdString() + "?again=1"}});
    VornPHPX::to_protobuf_vval((*modify.mutable_attributes()->mutable_attributes())[13],
                               QVariantMap{{"X-Api-Key", "***"}, {"X-Plain", "2"}});
    EXPECT_TRUE(node.jobQueue(S::ModifyJob, modify).isOk());
    const QString file = exported(*admin);
    EXPECT_TRUE(file.contains(url + "?again=1")) << file.toStdString();
    EXPECT_TRUE(file.contains(R"("X-Api-Key":"k3y")")) << file.toStdString();

    // Not a line of the log holds the password or the key.
    const QString written = daemon.log();
    EXPECT_FALSE(written.contains("pw-s3cret")) << written.toStdString();
    EXPECT_FALSE(written.contains("k3y"));
}

TEST_P(JqHostileE2E, AJobThatChecksCertificatesNeverRidesALenientConnection)
{
    QTemporaryDir certs;
    httptest::TestCa ca(certs.path());
    ASSERT_TRUE(ca.ok());
    httptest::Server tls(ca.self_signed(QStringLiteral("self")));
    ASSERT_NE(tls.port(), 0);
    tls.route("/open", httptest::Response{});
    tls.route("/checked", httptest::Response{});
    auto admin = user("admin2");

    // Both in the default queue, so on one runner; the first keeps its connection open.
    const qint64 open = added(admin->call(
        "jq.add_job", QJsonObject{{"url", tls.url("/open")}, {"validate_ssl", false},
                                  {"http_headers", QJsonObject{{"Connection", "keep-alive"}}}}));
    ASSERT_TRUE(tls.wait_for_requests(1, 15000, "/open")) << daemon.log().toStdString();
    ASSERT_TRUE(waitFor([&] {
        return admin->call("jq.get_job_history", QJsonObject{{"filter", QJsonObject{{"job_id", open}}}})
                   .value("result")
                   .toArray()
                   .size() == 1;
    }));
    const qint64 checked = added(admin->call(
        "jq.add_job", QJsonObject{{"url", tls.url("/checked")}, {"validate_ssl", true}, {"max_retry_count", 0},
                                  {"schedule", Yearly},
                                  {"http_headers", QJsonObject{{"Authorization", "Bearer s3cret"}, {"Connection", "keep-alive"}}}}));
    EXPECT_EQ(admin->call("jq.run_now", QJsonObject{{"id", checked}}).value("result"), QJsonValue("OK"));
    ASSERT_TRUE(waitFor([&] {
        const QJsonArray tasks = admin->call("jq.get_job_history", QJsonObject{{"filter", QJsonObject{{"job_id", checked}}}})
                                     .value("result")
                                     .toArray();
        return tasks.size() == 1 && tasks.first().toObject().value("status").toString().startsWith("failed");
    })) << daemon.log().toStdString();
    EXPECT_TRUE(tls.requests("/checked").isEmpty());
    EXPECT_FALSE(tls.received().contains("s3cret"));
}

TEST_P(JqHostileE2E, NodeListingsServeRepeatedSelectorsOnceAndStayWithinTheMessageBound)
{
    auto admin = user("admin2");
    // A small queue, and one whose jobs together pass 10 MiB.
    const QJsonObject small{{"url", "http://127.0.0.1:9/"}, {"schedule", Yearly}};
    EXPECT_EQ(admin->call("jq.add_queue", json(R"({"name": "small"})")).value("result").isDouble(), true);
    EXPECT_EQ(admin->call("jq.add_queue", json(R"({"name": "big"})")).value("result").isDouble(), true);
    EXPECT_EQ(admin->call("jq.import_jobs", QJsonObject{{"queue", "small"}, {"jobs", QJsonArray{small, small, small}}})
                  .value("result"),
              QJsonValue("OK"));
    QJsonObject heavy = small;
    heavy.insert("http_method", "post");
    heavy.insert("http_raw_body", QString(200 * 1024, QLatin1Char('x')));
    for (int round = 0; round < 6; ++round) {
        QJsonArray batch;
        for (int i = 0; i < 10; ++i)
            batch.append(heavy);
        ASSERT_EQ(admin->call("jq.import_jobs", QJsonObject{{"queue", "big"}, {"jobs", batch}}).value("result"), QJsonValue("OK"));
    }

    nodesim::LegacyNode legacy(context, daemon.endpoint(), 30000);
    const auto listing = [&](const std::string& queue, int times) {
        return nodesim::jqJobIdList(std::vector<nodesim::JqJob>(size_t(times), nodesim::JqJob{queue, std::nullopt, std::nullopt}));
    };
    const auto once = legacy.jobQueue(nodesim::GET_JOBS, listing("small", 1));
    const auto hundred = legacy.jobQueue(nodesim::GET_JOBS, listing("small", 100));
    vorn::protobuf::JQ::JobList jobs;
    ASSERT_TRUE(hundred && hundred->type() == nodesim::JQ_JOBS && hundred->parse(jobs));
    EXPECT_EQ(jobs.jobs_size(), 3);
    ASSERT_TRUE(once);
    EXPECT_EQ(hundred->payload().size(), once->payload().size());
    const auto too_big = legacy.jobQueue(nodesim::GET_JOBS, listing("big", 1));
    ASSERT_TRUE(too_big);
    EXPECT_EQ(too_big->type(), nodesim::NACK);
    EXPECT_EQ(too_big->nackText(), "The reply would pass the 10 MiB message bound; ask for fewer jobs or queues");

    nodesim::RpcNode node(context, daemon.endpoint(), 30000);
    pb::QueueListRequest queues;
    for (int i = 0; i < 100; ++i)
        *queues.add_queues() = nodesim::rpcQueue("small");
    pb::QueueListResponse queue_list;
    ASSERT_TRUE(node.jobQueue(S::GetQueues, queues, &queue_list).isOk());
    EXPECT_EQ(queue_list.queues_size(), 1);
    pb::JobsRequest big;
    *big.mutable_selector()->mutable_queue() = nodesim::rpcQueue("big");
    const orrery::rpc::Status refused = node.jobQueue(S::GetJobs, big);
    EXPECT_EQ(std::make_pair(refused.code, refused.message),
              std::make_pair(5, std::string("The reply would pass the 10 MiB message bound; ask for fewer jobs or queues")));

    // 200000 selectors in one request, then SIGTERM: the daemon ends within seconds.
    std::thread flood([&] {
        nodesim::LegacyNode flooding(context, daemon.endpoint(), 5000);
        flooding.jobQueue(nodesim::GET_JOBS, listing("small", 200000));
    });
    ASSERT_TRUE(waitFor([&] { return daemon.logCount("Job Queue 0mq request GET_JOBS") == 4; })) << daemon.log().toStdString();
    QElapsedTimer clock;
    clock.start();
    daemon.process.terminate();
    EXPECT_TRUE(daemon.process.waitForFinished(TestTime::scaled(10000))) << "SIGTERM took over 10 s";
    EXPECT_LT(clock.elapsed(), TestTime::scaled(10000));
    flood.join();
}

INSTANTIATE_TEST_SUITE_P(Engines, JqHostileE2E, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
