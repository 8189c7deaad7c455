// Writes the seed inputs of request_data_fuzz into a folder: the node simulator's whole request
// over the legacy protocol and over version 3, both interleaved, and nested SQL transactions.
//   request_data_seeds <folder>

#include "fuzz_input.h"

#include "node_sim.h"
#include "node_sim_rpc.h"

#include "vorn/kite.pb.h"

#include <vrpc_services.h>

#include <fstream>
#include <iostream>

namespace {

// The two protocols use different request ids, so the input that holds both never sends one id
// over both links.
constexpr int32_t kLegacyId = 1;
constexpr int64_t kRpcId = 2;
// Calls carry this id without the reply to the connect being read. It equals the value to which
// the fuzz target resets its client counter before each input.
constexpr uint32_t kClientId = 1;

// Appends the simulator's steps in their given order. Only request-scoped step types carry the id;
// the others are framed without one.
void legacyRequest(fuzzinput::Writer& out, int32_t id)
{
    for (const nodesim::Step& step : nodesim::fullRequest()) {
        const bool scoped = nodesim::isRequestScoped(step.type);
        out.legacy(nodesim::buildFrame(step.type, scoped ? std::optional<int32_t>(id) : std::nullopt, step.payload));
    }
}

// Packs the call header and the request message into one frame. Attachments are not part of it;
// the caller sends them as further frames.
std::string encode(uint32_t clientId, const std::string& service, uint32_t method,
                   const google::protobuf::MessageLite& request)
{
    orrery::rpc::frame::CallHeader header;
    header.set_client_id(clientId);
    header.set_service(service);
    header.set_method(method);
    return orrery::rpc::FrameCodec::encodeCall(header, request);
}

// Opens the version-3 conversation. Minimum, maximum and chosen API version are all the same, and
// the header sets neither client id nor service. It has to precede the calls in an input, since
// these already name a client.
void rpcConnect(fuzzinput::Writer& out)
{
    orrery::rpc::frame::ConnectRequest connect;
    connect.set_node_name("node-sim");
    connect.set_host_name("node-sim");
    connect.set_api_version_min(nodesim::kRpcApiVersion);
    connect.set_api_version_max(nodesim::kRpcApiVersion);
    connect.set_api_version(nodesim::kRpcApiVersion);
    orrery::rpc::frame::CallHeader header;
    header.set_method(orrery::rpc::frame::METHOD_CONNECT);
    out.rpc({orrery::rpc::FrameCodec::encodeCall(header, connect)});
}

void rpcRequest(fuzzinput::Writer& out, int64_t id)
{
    for (const nodesim::RpcCall& call : nodesim::requestCalls(id)) {
        std::vector<std::string> frames{encode(kClientId, call.service, call.method, *call.request)};
        // Attachments follow the call frame within the same message. The fuzz target takes the
        // frame count modulo 8, so a call with more than six attachments would not be read back as
        // it was written.
        frames.insert(frames.end(), call.attachments.begin(), call.attachments.end());
        out.rpc(frames);
    }
}

// Sends 300 chained transactions over each protocol, with faults placed at regular steps so that
// walking from child to parent meets repeated ids, gaps and self-references.
void nestedTransactions(fuzzinput::Writer& out)
{
    vorn::protobuf::Kite::SqlTransactions legacy;
    orrery::rpc::kite::v1::NotifyRequest rpc;
    rpc.mutable_request_id()->set_value(kRpcId);
    for (uint32_t i = 1; i <= 300; ++i) {
        auto* t = legacy.add_transaction();
        // At i = 7 the id is 6 and so is the parent: a repeated id that names itself. The entry
        // for i = 8 then has parent 7, an id that no entry holds.
        t->set_id(i % 7 == 0 ? i - 1 : i);
        t->set_parent_id(i - 1);
        auto* u = rpc.mutable_sql_queries()->add_transaction();
        u->set_id(i);
        // At i = 5 the parent is 5 itself, so a walk up from 6 reaches 5 and stays there.
        u->set_parent_id(i % 5 == 0 ? i : i - 1);
    }
    // The query hangs on the last transaction, which is its own parent because 300 is a multiple
    // of 5.
    rpc.mutable_sql_queries()->add_query()->set_transaction_id(300);

    out.legacy(nodesim::buildFrame(nodesim::RINIT, kLegacyId, {}));
    out.legacy(nodesim::buildFrame(nodesim::KITE_SQL_TRANSACTIONS, kLegacyId, legacy.SerializeAsString()));
    out.legacy(nodesim::buildFrame(nodesim::KITE_SQL_QUERIES, kLegacyId,
                                   nodesim::defaultPayload(nodesim::KITE_SQL_QUERIES)));
    // The same list goes out again after the queries, so every id arrives a second time while the
    // request is open.
    out.legacy(nodesim::buildFrame(nodesim::KITE_SQL_TRANSACTIONS, kLegacyId, legacy.SerializeAsString()));

    orrery::rpc::php::v1::RinitRequest start;
    start.mutable_request_id()->set_value(kRpcId);
    using Php = orrery::rpc::php::v1::PhpService;
    using Kite = orrery::rpc::kite::v1::KiteService;
    out.rpc({encode(kClientId, Php::ServiceName, Php::HandleRinit, start)});
    out.rpc({encode(kClientId, Kite::ServiceName, Kite::Notify, rpc)});
}

bool write(const std::string& folder, const std::string& name, const fuzzinput::Writer& in)
{
    // Binary mode keeps the bytes free of newline translation, and truncation replaces a seed left
    // by an earlier run.
    std::ofstream file(folder + "/" + name, std::ios::binary | std::ios::trunc);
    file.write(in.bytes().data(), std::streamsize(in.bytes().size()));
    return bool(file);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: request_data_seeds <folder>\n";
        return 2;
    }
    const std::string folder = argv[1];
    fuzzinput::Writer legacy, rpc, both, chains;
    legacyRequest(legacy, kLegacyId);
    rpcConnect(rpc);
    rpcRequest(rpc, kRpcId);
    legacyRequest(both, kLegacyId);
    rpcConnect(both);
    rpcRequest(both, kRpcId);
    rpcConnect(chains);
    nestedTransactions(chains);
    // The chain of && stops at the first seed that fails, so the ones after it are not written.
    const bool ok = write(folder, "legacy-request", legacy) && write(folder, "rpc-request", rpc) &&
                    write(folder, "both-requests", both) && write(folder, "sql-transaction-chains", chains);
    if (!ok)
        std::cerr << "cannot write the seeds into " << folder << "\n";
    return ok ? 0 : 1;
}
