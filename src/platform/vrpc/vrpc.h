#pragma once
// Stand-in for the RPC framework over ZeroMQ: service registry, call context, client and update
// providers, dispatcher and the frame transport. The frame layout is described in
// orrery/rpc_frame.proto; FrameCodec below reads and writes it for both sides.

#include "orrery/rpc_frame.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message_lite.h>
#include <zmq.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orrery::rpc {

struct Status {
    int32_t code = 1;
    std::string message;

    static Status ok() { return {}; }
    bool isOk() const { return code == 1; }
};

// Codes the framework answers with by itself.
namespace codes {
constexpr int32_t Ok = 1;
constexpr int32_t InvalidArgument = 2;
// The caller has no negotiated client record ("Client is not authenticated").
constexpr int32_t Unauthenticated = 3;
constexpr int32_t UnknownMethod = 4;
constexpr int32_t MalformedFrame = 8;
// The call was refused for room; the node may send it again (the code the node link's other
// refusals answer with).
constexpr int32_t Refused = 5;
} // namespace codes

// What decoding one request of a bounded method may cost beyond its own bytes. A request of many
// small entries (node data, job-queue attribute maps) decodes into an object per entry, message,
// string and unknown field, each several times its bytes on the wire; past this it is refused
// before anything is built.
constexpr std::size_t DecodeOverheadBound = std::size_t(64) << 20;

// Whether decoding `bytes` as a `type` keeps the objects it builds within `bound` bytes beyond the
// bytes themselves, estimated while walking the wire format without building anything. Unknown
// fields count like known ones, and the entries of a group one by one. Bytes that do not walk are
// within: the parse refuses them.
bool withinDecodeBound(const google::protobuf::Descriptor* type, std::string_view bytes, std::size_t bound);

// Parses `msg` from `bytes`; false for bytes that no protobuf message can hold (2 GiB or more),
// which a node may still send in one frame: the caller answers them as malformed.
inline bool parseMessage(google::protobuf::MessageLite& msg, std::string_view bytes)
{
    return bytes.size() <= std::size_t(INT_MAX) && msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// One ZeroMQ message, owned; moved along without copying its bytes.
class Frame {
public:
    Frame() { zmq_msg_init(&m_msg); }
    explicit Frame(zmq_msg_t&& msg)
    {
        zmq_msg_init(&m_msg);
        zmq_msg_move(&m_msg, &msg);
    }
    explicit Frame(std::string_view bytes);
    Frame(Frame&& other) noexcept
    {
        zmq_msg_init(&m_msg);
        zmq_msg_move(&m_msg, &other.m_msg);
    }
    Frame& operator=(Frame&& other) noexcept
    {
        if (this != &other)
            zmq_msg_move(&m_msg, &other.m_msg);
        return *this;
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() { zmq_msg_close(&m_msg); }

    zmq_msg_t* handle() { return &m_msg; }
    std::size_t size() const { return zmq_msg_size(const_cast<zmq_msg_t*>(&m_msg)); }
    const uint8_t* data() const { return static_cast<const uint8_t*>(zmq_msg_data(const_cast<zmq_msg_t*>(&m_msg))); }
    std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
    // Moves the message out into `target` (which must be initialised or closed); this frame
    // becomes empty.
    void moveTo(zmq_msg_t& target) { zmq_msg_move(&target, &m_msg); }

private:
    zmq_msg_t m_msg;
};

// A connected node as the client provider knows it.
struct Client {
    uint32_t id = 0;
    std::string node_name;
    std::string host_name;
    uint32_t api_version_min = 0;
    uint32_t api_version_max = 0;
    uint32_t api_version = 0;
    uint32_t flags = 0;
};

struct CallContext {
    // The caller's stored client record; null when it never negotiated or names an id that this
    // server never gave (a node whose id was lost in a daemon restart, or a forged one).
    Client* client = nullptr;
    // The client id as the call named it; 0 when it named none.
    uint32_t client_id = 0;
    std::vector<Frame> attachments;
    // The peer the call came from, as its transport names it (the node link: its address's
    // network); empty when not known.
    std::string peer;

    bool negotiated() const { return client != nullptr; }
};

// Calls that change stored state are served only to negotiated clients. Without a client record
// this returns code 3 "Client is not authenticated" (the server's boundary tells it, rated, naming
// the service and method); with one it returns success.
Status requireNegotiated(const CallContext& context, std::string_view service, std::string_view method);
// "Service.Method" of the call requireNegotiated refused last on this thread, and forgets it; empty
// when none was.
std::string takeRefusedCall();

class Registry;

// Common base of every service class.
class Service {
public:
    virtual ~Service() = default;
    virtual std::string name() const = 0;
    virtual bool register_methods(Registry& registry) = 0;
    virtual bool unregister_methods(Registry& registry) = 0;
};

// Service methods by service name and method number; safe for concurrent use.
class Registry {
public:
    using Handler = std::function<Status(CallContext&, std::string_view request, std::string& reply)>;

    static std::shared_ptr<Registry> make() { return std::shared_ptr<Registry>(new Registry); }

    // Enters all methods of one service at once; false when the service name is taken or empty
    // or a method number is 0.
    bool add(const std::string& service, std::unordered_map<uint32_t, Handler> methods);
    // Removes the service; false when it was not there.
    bool remove(const std::string& service);
    bool contains(const std::string& service) const;
    // Copy of the handler, or an empty function.
    Handler find(const std::string& service, uint32_t method) const;

private:
    Registry() = default;
    mutable std::shared_mutex m_lock;
    std::unordered_map<std::string, std::unordered_map<uint32_t, Handler>> m_services;
};

// A handler's answer: its reply's bytes in `out`, or, for a failed call, its status alone (what a
// handler filled before it failed is not a result).
template <typename Reply> Status replyOut(Status status, const Reply& reply, std::string& out)
{
    if (!status.isOk()) {
        out.clear();
        return status;
    }
    if (!reply.SerializeToString(&out))
        return {codes::MalformedFrame, "Reply could not be serialised"};
    return status;
}

// Helper for service bases: one method that parses its request, calls the handler and writes the
// reply (an empty one when the handler failed).
template <typename Request, typename Reply, typename Impl>
Registry::Handler makeHandler(Impl* impl, Status (Impl::*fn)(CallContext&, const Request&, Reply&))
{
    return [impl, fn](CallContext& context, std::string_view in, std::string& out) -> Status {
        Request request;
        if (!parseMessage(request, in))
            return {codes::MalformedFrame, "Malformed request message"};
        Reply reply;
        return replyOut((impl->*fn)(context, request, reply), reply, out);
    };
}

// The same as makeHandler for a method whose request the handler decodes itself from its bytes
// (a request that can be large, which a whole parse would hold many times over); a handler that
// finds them malformed answers codes::MalformedFrame.
template <typename Reply, typename Impl>
Registry::Handler makeRawHandler(Impl* impl, Status (Impl::*fn)(CallContext&, std::string_view, Reply&))
{
    return [impl, fn](CallContext& context, std::string_view in, std::string& out) -> Status {
        Reply reply;
        return replyOut((impl->*fn)(context, in, reply), reply, out);
    };
}

// The same as makeHandler for a method whose request a node can make of many small entries: it is
// refused when its decode would cost more than DecodeOverheadBound.
template <typename Request, typename Reply, typename Impl>
Registry::Handler makeBoundedHandler(Impl* impl, Status (Impl::*fn)(CallContext&, const Request&, Reply&))
{
    return [inner = makeHandler(impl, fn)](CallContext& context, std::string_view in, std::string& out) -> Status {
        if (!withinDecodeBound(Request::descriptor(), in, DecodeOverheadBound))
            return {codes::Refused, "Request too large to decode"};
        return inner(context, in, out);
    };
}

// The same as makeBoundedHandler for a method that changes stored state: a caller without a client
// record is refused before its request is even walked.
template <typename Request, typename Reply, typename Impl>
Registry::Handler makeChangingHandler(Impl* impl, Status (Impl::*fn)(CallContext&, const Request&, Reply&),
                                      const char* method)
{
    return [impl, method, inner = makeBoundedHandler(impl, fn)](CallContext& context, std::string_view in,
                                                         std::string& out) -> Status {
        if (!context.negotiated())
            return requireNegotiated(context, impl->name(), method);
        return inner(context, in, out);
    };
}

class ClientProvider {
public:
    virtual ~ClientProvider() = default;
    virtual Status onConnect(Client& client) = 0;
    virtual Client* touch(uint32_t id) = 0;
};

using UpdatesRequest = frame::UpdatesRequest;
using UpdatesReply = frame::UpdatesReply;

class TopicUpdateProvider {
public:
    virtual ~TopicUpdateProvider() = default;
    // True when the topic holds data newer than `since`.
    virtual bool hasUpdatesSince(uint64_t since) const = 0;
    // Adds the topic's data to the reply; true when it added anything.
    virtual bool fillUpdates(const UpdatesRequest& request, UpdatesReply& reply) = 0;
};

class UpdateProvider {
public:
    virtual ~UpdateProvider() = default;
    virtual uint64_t currentUpdateId() const = 0;
    virtual uint32_t changedTopics(uint64_t since) const = 0;
    virtual bool collectUpdates(const UpdatesRequest& request, UpdatesReply& reply) = 0;
};

struct DispatcherConfig {
    ClientProvider* client_provider = nullptr;
    UpdateProvider* update_provider = nullptr;
};

struct CallResult {
    Status status;
    std::string reply;
    uint64_t update_id = 0;
    uint32_t changed_topics = 0;
};

class Dispatcher {
public:
    static std::shared_ptr<Dispatcher> make(DispatcherConfig config, std::shared_ptr<Registry> registry);

    // Runs one call: the framework's own methods for an empty service name, else the registered
    // method with the caller's client resolved through the client provider.
    CallResult dispatch(const frame::CallHeader& header, std::string_view body, std::vector<Frame>&& attachments,
                        std::string_view peer = {});

private:
    Dispatcher(DispatcherConfig config, std::shared_ptr<Registry> registry);
    Status connect(std::string_view body, std::string& reply);
    Status pollUpdates(std::string_view body, std::string& reply);

    DispatcherConfig m_config;
    std::shared_ptr<Registry> m_registry;
};

// Reading and writing the first frame of a message.
struct FrameCodec {
    static constexpr uint8_t Version = 1;
    static constexpr uint8_t KindCall = 0;
    static constexpr uint8_t KindReply = 1;
    static constexpr std::size_t PrefixSize = 8;

    // The bytes of a first frame: prefix, header, body.
    static std::string encode(uint8_t kind, const google::protobuf::MessageLite& header, std::string_view body);
    static std::string encodeCall(const frame::CallHeader& header, const google::protobuf::MessageLite& request);

    // Splits a first frame; false on a bad prefix, a header length past the end or a header that
    // does not parse.
    static bool decode(std::string_view bytes, uint8_t& kind, google::protobuf::MessageLite& header,
                       std::string_view& body);
};

} // namespace orrery::rpc

namespace orrery::transport {

struct ServerConfig {
    std::shared_ptr<rpc::Dispatcher> dispatcher;
    // Most attachment frames accepted with one call.
    std::size_t max_attachments = 4096;
};

class Server {
public:
    explicit Server(ServerConfig config) : m_config(std::move(config)) {}
    // Runs the call carried by the frames (first frame first) and fills the bytes of the one
    // reply frame. Code 1 when a reply was built; a call that fails is still answered, with its
    // status in the reply header.
    // `peer` names the caller (CallContext::peer).
    rpc::Status process_frames(std::vector<rpc::Frame>&& frames, std::vector<uint8_t>& reply,
                               std::string_view peer = {});

private:
    ServerConfig m_config;
};

} // namespace orrery::transport

namespace orrery::rpc {

struct BuildResult {
    std::unique_ptr<transport::Server> server;
    std::string error;
};

struct ServerBuilder {
    static BuildResult build(transport::ServerConfig config);
};

} // namespace orrery::rpc
