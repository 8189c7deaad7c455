// Node messages through the node link's request-data path: legacy frames through the socket
// server's handlers, version-3 messages through the RPC server with the node link's request
// services, into records and signals; after each input every request still in flight is released
// as the time-out releases it. No sockets: the bytes go straight to the handlers.
//
// An input is a run of messages, each: a kind byte (even: one legacy frame; odd: one version-3
// message), for version 3 a frame count byte (taken modulo 8, at least 1), then per frame its
// length (4 bytes, little-endian, cut to what is left) and its bytes. request_data_seeds writes
// the node simulator's messages in this form.

#include "fuzz_input.h"

#include "ox_zmq_args.h"
#include <ox_legacy_message.h>
#include "ox_zmq_rpc_clients.h"
#include "ox_zmq_rpc_codetrace.h"
#include "ox_zmq_rpc_kite.h"
#include "ox_zmq_rpc_monitor.h"
#include "ox_zmq_rpc_php.h"
#include "ox_zmq_socket.h"

#include <VLogger.h>
#include <vrpc.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Lines are formatted, so that the escaping of node text runs too, and then dropped.
class DropSink : public VLogger::Sink {
public:
    DropSink() : VLogger::Sink("drop") {}
    void write(int, std::string_view) override {}
    void flush() override {}
};

struct NodeLink {
    ZMQ::Args args;
    ZMQ::SocketServer server{&args};
    ZMQ::RequestIdCounter requestIds;
    std::shared_ptr<orrery::rpc::Registry> registry = orrery::rpc::Registry::make();
    ZMQ::rpc::PhpService php{nullptr, server.requestTracker(), nullptr, requestIds};
    ZMQ::rpc::KiteService kite{server.requestTracker()};
    ZMQ::rpc::MonitorService monitor{server.requestTracker()};
    ZMQ::rpc::CodetraceService codetrace{server.requestTracker()};
    quint32 nextClientId = 1;

    NodeLink()
    {
        php.register_methods(*registry);
        kite.register_methods(*registry);
        monitor.register_methods(*registry);
        codetrace.register_methods(*registry);
    }

    // What the socket worker checks before it hands a legacy frame to the handlers; LOGIN,
    // GET_REQUEST_ID, GET_CONF_ID and GET_CONF are answered by the worker itself.
    void legacy(std::string_view bytes)
    {
        ZMQ::Message msg(bytes.size());
        if (!msg.valid())
            return;
        if (!bytes.empty())
            std::memcpy(msg.data(), bytes.data(), bytes.size());
        Orrery::Message frame(std::move(msg));
        if ( frame.size() < Orrery::Message::HeaderSize ||
            frame.headerVersion() != Orrery::Message::HeaderVersion ||
            frame.apiVersion() != Orrery::Message::ApiVersion || frame.rawType() > int(Orrery::MessageType::JQ_DONE))
            return;
        switch (frame.type()) {
        case Orrery::MessageType::LOGIN:
        case Orrery::MessageType::GET_REQUEST_ID:
        case Orrery::MessageType::GET_CONF_ID:
        case Orrery::MessageType::GET_CONF:
            return;
        default:
            break;
        }
        const auto reply = server.dispatchMessage(frame);
        if (!reply || !reply->valid())
            __builtin_trap();
    }

    void rpc(orrery::transport::Server& transport, std::vector<std::string_view>&& parts)
    {
        std::vector<orrery::rpc::Frame> frames;
        frames.reserve(parts.size());
        for (std::string_view part : parts)
            frames.emplace_back(part);
        std::vector<uint8_t> reply;
        transport.process_frames(std::move(frames), reply);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    VLogger::addSink(std::make_unique<DropSink>(), VLogger::Debug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NodeLink link;
    // A fresh client table per input, as after a restart.
    link.nextClientId = 1;
    ZMQ::rpc::ClientProvider clients(nullptr, link.nextClientId);
    orrery::rpc::DispatcherConfig config;
    config.client_provider = &clients;
    orrery::transport::ServerConfig serverConfig;
    serverConfig.dispatcher = orrery::rpc::Dispatcher::make(config, link.registry);
    auto built = orrery::rpc::ServerBuilder::build(std::move(serverConfig));

    fuzzinput::Reader in(data, size);
    while (!in.empty()) {
        const uint8_t kind = in.byte();
        if (kind % 2 == 0) {
            link.legacy(in.frame());
            continue;
        }
        const int count = std::max(1, in.byte() % 8);
        std::vector<std::string_view> parts;
        for (int i = 0; i < count; ++i)
            parts.push_back(in.frame());
        link.rpc(*built.server, std::move(parts));
    }
    // Whatever is still in flight goes as the time-out takes it, with its SQL context.
    ZMQ::RequestTracker& tracker = link.server.requestTracker();
    const VTime::Timestamp later = VTime::monotonicClock() + VTime::Duration(86400, 0);
    while (tracker.expireRequests(VTime::Duration(0, 0), later)) {
    }
    if (tracker.size() != 0)
        __builtin_trap();
    return 0;
}
