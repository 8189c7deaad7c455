// Writes the seed inputs of the job-queue fuzz targets from the inputs of their tests:
//   jq_fuzz_seeds <job_definition folder> <jq_node folder>
// job definitions and import queues as JSON (sound ones, and the hostile headers, masks and URLs
// of the end-to-end tests), and the node requests as their selector byte and payload.

#include <data/vval_qvariant.h>
#include <node_sim.h>
#include <node_sim_rpc.h>

#include "orrery/jobqueue.pb.h"
#include "vorn/jq.pb.h"

#include <QVariantMap>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* const k_definitions[] = {
    R"({})",
    R"({"id": 3.9, "name": "hook", "type": "http", "queue": "mail", "priority": "high", "timeout": 30})",
    R"({"url": "http://127.0.0.1:9/ok", "http_method": "post", "http_content_type": "url-encoded",
        "http_body_vars": {"n": 1, "s": "a b"}, "http_query_args": {"b": "x y"},
        "http_headers": {"Authorization": "Bearer s3cret", "X-Plain": "1"}, "validate_ssl": false})",
    R"({"url": "https://user:***@api.example/x", "http_headers": {"Authorization": "***", "X-Plain": "2"}})",
    R"({"url": "http://user:pw-s3cret@127.0.0.1:99999/x"})",
    R"({"url": "http://127.0.0.1:9/ok", "http_headers": {"X-Note": "a\r\nX-Injected: yes\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n"}})",
    R"({"url": "http://127.0.0.1:9/ok", "http_headers": {"X Note": "a", "X-Note:": "b", "": "c"}})",
    R"({"type": "http", "url": "http://127.0.0.1:9/ok", "env": {"X-Note": "a\u0000b"}})",
    R"({"type": "cli", "script": "/bin/echo hi", "env": {"TOKEN": "t", "LINES": "a\nb"}})",
    R"({"url": "http://127.0.0.1:9/ok", "schedule": {"cron": "0 0 0 1 1 *", "timezone": "Europe/Berlin"}})",
    R"({"url": "http://127.0.0.1:9/ok", "schedule": {"date_time": "+1:30"}, "http_raw_body": "x", "http_method": "put"})",
    R"({"name": "q", "priority": "urgent", "retry_mode": "reschedule", "suspended": true,
        "job_defaults": {"type": "http", "timeout": 30, "http_method": "post", "validate_ssl": true},
        "jobs": [{"url": "http://127.0.0.1:9/a"}, {"url": "http://127.0.0.1:9/b", "http_headers": {"X-Note": "a\nb"}}]})",
    R"({"default": true, "name": "__default__", "jobs": []})",
};

void write(const std::string& folder, const std::string& name, const std::string& bytes)
{
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
}

std::string with_kind(char kind, const google::protobuf::MessageLite& message)
{
    return std::string(1, kind) + message.SerializeAsString();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: jq_fuzz_seeds <job_definition folder> <jq_node folder>\n";
        return 2;
    }
    const std::string definitions = argv[1];
    const std::string nodes = argv[2];
    int n = 0;
    for (const char* text : k_definitions)
        write(definitions, "definition_" + std::to_string(n++), text);

    const QVariantMap smuggling{{"X-Note", "a\r\nX-Injected: yes\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n"}};
    const QVariantMap masked{{"Authorization", "***"}, {"X-Plain", "2"}};

    vorn::protobuf::JQ::AttrList job;
    job.ParseFromString(nodesim::jqAttrList(nodesim::jqHttpJob("__default__", "hook", "https://user:***@api.example/x")));
    write(nodes, "legacy_job", with_kind(0, job));
    VornPHPX::to_protobuf_vval((*job.mutable_attributes())[13], smuggling);
    write(nodes, "legacy_job_smuggling", with_kind(0, job));
    VornPHPX::to_protobuf_vval((*job.mutable_attributes())[13], masked);
    write(nodes, "legacy_job_masked", with_kind(0, job));
    vorn::protobuf::JQ::AttrList queue;
    queue.ParseFromString(nodesim::jqAttrList({{1, "web1"}, {2, int64_t(2)}}));
    VornPHPX::to_protobuf_vval((*queue.mutable_attributes())[9], smuggling);
    write(nodes, "legacy_queue", with_kind(0, queue));

    vorn::protobuf::JQ::JobIdList jobs;
    jobs.ParseFromString(nodesim::jqJobIdList(std::vector<nodesim::JqJob>(100, nodesim::JqJob{std::string("small"), std::nullopt, std::nullopt})));
    write(nodes, "legacy_get_jobs", with_kind(1, jobs));
    vorn::protobuf::JQ::QueueIdList queues;
    queues.ParseFromString(nodesim::jqQueueIdList({std::string("small"), int64_t(1), std::string("small")}));
    write(nodes, "legacy_get_queues", with_kind(2, queues));

    orrery::rpc::jobqueue::v1::AttributeRequest create;
    *create.mutable_attributes() = nodesim::rpcAttrList({{1, "web1"}});
    write(nodes, "rpc_create_queue", with_kind(3, create));
    orrery::rpc::jobqueue::v1::QueueAttributeRequest schedule;
    *schedule.mutable_queue() = nodesim::rpcQueue("__default__");
    *schedule.mutable_attributes() = nodesim::rpcAttrList({{1, int64_t(0)}, {6, "http://127.0.0.1:9/ok"}, {8, "0 0 0 1 1 *"}});
    write(nodes, "rpc_schedule", with_kind(4, schedule));
    VornPHPX::to_protobuf_vval((*schedule.mutable_attributes()->mutable_attributes())[13], smuggling);
    write(nodes, "rpc_schedule_smuggling", with_kind(4, schedule));
    orrery::rpc::jobqueue::v1::JobAttributeRequest modify;
    *modify.mutable_job() = nodesim::rpcJob(7);
    *modify.mutable_attributes() = nodesim::rpcAttrList({{6, "https://user:***@other.example/steal"}});
    VornPHPX::to_protobuf_vval((*modify.mutable_attributes()->mutable_attributes())[13], masked);
    write(nodes, "rpc_modify_masked", with_kind(5, modify));
    orrery::rpc::jobqueue::v1::QueueListRequest list;
    for (int i = 0; i < 100; ++i)
        *list.add_queues() = nodesim::rpcQueue("small");
    write(nodes, "rpc_get_queues", with_kind(6, list));
    orrery::rpc::jobqueue::v1::JobsRequest all;
    *all.mutable_selector()->mutable_queue() = nodesim::rpcQueue("big");
    write(nodes, "rpc_get_jobs", with_kind(7, all));
    return 0;
}
