// The RPC framework stand-in: framing of the first frame, dispatch with client resolution,
// attachments and update reporting, and a real REQ/REP round trip through RpcClient.

#include "log_capture.h"
#include "vrpc.h"
#include "vrpc_client.h"
#include "vrpc_services.h"

#include <gtest/gtest.h>

#include <thread>

using namespace orrery::rpc;

namespace {

// Embedded zero bytes survive, since each view takes the string's own length. The strings of a
// braced list live until the end of the calling expression, so the result is passed straight into
// process_frames and not kept.
std::vector<Frame> framesOf(std::initializer_list<std::string> parts)
{
    std::vector<Frame> frames;
    for (const auto& p : parts)
        frames.emplace_back(std::string_view(p));
    return frames;
}

// Splits a reply into its header, which is returned, and its body, which is copied out only when
// asked for. The checks are EXPECT because ASSERT would need a function returning void, so after a
// failed decode the caller still gets whatever the header holds.
frame::ReplyHeader decodeReply(const std::vector<uint8_t>& bytes, std::string* body = nullptr)
{
    frame::ReplyHeader head;
    uint8_t kind = 9;
    std::string_view rest;
    std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_TRUE(FrameCodec::decode(all, kind, head, rest));
    EXPECT_EQ(kind, FrameCodec::KindReply);
    // A copy, because rest points into the reply buffer, which the tests reuse for the next call.
    if (body)
        *body = std::string(rest);
    return head;
}

// Records what reached the method so a test can look at it once the call is over. Each call
// overwrites the record of the one before.
class EchoService : public kite::v1::KiteService {
public:
    Status notify(CallContext& context, const kite::v1::NotifyRequest& request, kite::v1::NotifyReply&) override
    {
        // A call whose client could not be resolved still arrives here, with a null client, and is
        // recorded as 0.
        seenClient = context.client ? context.client->id : 0;
        seenAttachments.clear();
        for (auto& f : context.attachments)
            seenAttachments.emplace_back(f.view());
        seenRequestId = request.request_id().value();
        // The status depends only on the request id: 0 gives code 2 with a message, and another
        // value, such as 5, gives code 1 with an empty message.
        return {request.request_id().value() == 0 ? 2 : 1, request.request_id().value() == 0 ? "Invalid request ID" : ""};
    }
    uint32_t seenClient = 0;
    int64_t seenRequestId = 0;
    std::vector<std::string> seenAttachments;
};

// One method that reads and one that changes stored state.
class StoreService : public ServiceBase {
public:
    std::string name() const override { return "test.Store"; }
    Status read(CallContext&, const kite::v1::NotifyRequest&, kite::v1::NotifyReply&)
    {
        ++reads;
        return Status::ok();
    }
    Status write(CallContext&, const kite::v1::NotifyRequest&, kite::v1::NotifyReply&)
    {
        ++writes;
        return Status::ok();
    }
    int reads = 0;
    int writes = 0;

protected:
    // Method number 1 is open to callers without a resolved client. Number 2 goes through
    // makeChangingHandler, which refuses such callers before write runs, so a method that alters
    // state has to be registered that way.
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        return {{1, makeHandler(this, &StoreService::read)},
                {2, makeChangingHandler(this, &StoreService::write, "Write")}};
    }
};

// Remembers a single client, the last one accepted, which is enough to tell a known id from an
// unknown one.
class Clients : public ClientProvider {
public:
    Status onConnect(Client& client) override
    {
        // Refused before anything is assigned, so a failed connect leaves the stored client as it
        // was. A maximum of 4 is turned away; 6 is accepted and becomes the negotiated version.
        if (client.api_version_max < 5)
            return {7, "Unsupported API version"};
        client.id = 42;
        client.api_version = client.api_version_max;
        // Copied after the id and version are set, because touch compares against the copy's id.
        stored = client;
        return Status::ok();
    }
    Client* touch(uint32_t id) override { return id == stored.id ? &stored : nullptr; }
    Client stored;
};

// A fixed update source standing at id 7. A caller that has seen less than 7 is told of topic mask
// 1, and one that has seen 7 gets 0.
class Updates : public UpdateProvider {
public:
    uint64_t currentUpdateId() const override { return 7; }
    uint32_t changedTopics(uint64_t since) const override { return since < 7 ? 1 : 0; }
    bool collectUpdates(const UpdatesRequest& request, UpdatesReply& reply) override
    {
        // Echoes the requested start, so a poll since 3 answers with the range 3 to 7 and shows
        // that the request body reached the provider.
        reply.set_first_update_id(request.since());
        reply.set_last_update_id(7);
        reply.add_update()->set_topic(1);
        return true;
    }
};

} // namespace

TEST(VrpcFraming, EncodeDecodeRoundTripAndRejects)
{
    frame::CallHeader header;
    header.set_client_id(3);
    header.set_service("svc");
    header.set_method(2);
    kite::v1::NotifyRequest req;
    req.mutable_request_id()->set_value(99);
    const std::string bytes = FrameCodec::encodeCall(header, req);
    ASSERT_GE(bytes.size(), 8u);
    // The prefix is eight bytes: two letters, a version byte, a kind byte (0 for a call) and four
    // bytes of header length. Lengths are given to the string constructors because the literals
    // contain zero bytes, where a plain C string would end.
    EXPECT_EQ(bytes.substr(0, 4), std::string("OR\x01\x00", 4));

    frame::CallHeader back;
    uint8_t kind = 7;
    std::string_view body;
    ASSERT_TRUE(FrameCodec::decode(bytes, kind, back, body));
    EXPECT_EQ(kind, FrameCodec::KindCall);
    EXPECT_EQ(back.client_id(), 3u);
    EXPECT_EQ(back.service(), "svc");
    kite::v1::NotifyRequest parsed;
    ASSERT_TRUE(parsed.ParseFromArray(body.data(), static_cast<int>(body.size())));
    EXPECT_EQ(parsed.request_id().value(), 99);

    // Broken prefixes and a header length past the end.
    std::string longHeader = bytes;
    // Byte 4 belongs to the header length. With 0x7F there the length is at least 127 in either
    // byte order, more than the few bytes that follow.
    longHeader[4] = '\x7F';
    // In order: nothing at all, fewer than eight bytes, a wrong first letter, version 2, kind 5,
    // and the overlong header. The middle three are full-length prefixes with just one byte wrong.
    const std::vector<std::string> bad = {"", std::string("OR\x01", 3), std::string("XR\x01\x00\0\0\0\0", 8),
                                          std::string("OR\x02\x00\0\0\0\0", 8), std::string("OR\x01\x05\0\0\0\0", 8),
                                          longHeader};
    for (const auto& b : bad)
        EXPECT_FALSE(FrameCodec::decode(b, kind, back, body)) << testing::PrintToString(b);
    // An empty header and body are fine.
    EXPECT_TRUE(FrameCodec::decode(std::string("OR\x01\x01\0\0\0\0", 8), kind, back, body));
    // Only the length may be read here: the temporary string that was decoded is already gone.
    EXPECT_TRUE(body.empty());
}

// A body of 4 GiB or more, which a node can send in one frame, is malformed: never its first bytes
// taken for the whole (the length cut to an int) nor a parse past the bytes.
TEST(VrpcFraming, ABodyTooLargeForAMessageIsMalformed)
{
    kite::v1::NotifyRequest req;
    req.mutable_request_id()->set_value(99);
    const std::string bytes = req.SerializeAsString();
    // Only the length is looked at: nothing past the real bytes is read.
    const std::string_view huge(bytes.data(), (std::size_t(1) << 32) + bytes.size());
    StoreService store;
    const Registry::Handler handler = makeHandler(&store, &StoreService::read);
    CallContext context;
    std::string reply;
    EXPECT_EQ(handler(context, huge, reply).code, codes::MalformedFrame);
    // The method was never entered: the handler refuses the body before it calls read.
    EXPECT_EQ(store.reads, 0);
    kite::v1::NotifyRequest parsed;
    EXPECT_FALSE(parseMessage(parsed, huge));
    EXPECT_TRUE(parseMessage(parsed, bytes));
    EXPECT_EQ(parsed.request_id().value(), 99);
}

TEST(VrpcRegistry, AddRemoveAndDuplicates)
{
    auto registry = Registry::make();
    EchoService a, b;
    EXPECT_TRUE(a.register_methods(*registry));
    EXPECT_FALSE(b.register_methods(*registry)); // same name taken
    EXPECT_TRUE(registry->find(kite::v1::KiteService::ServiceName, 1));
    EXPECT_FALSE(registry->find(kite::v1::KiteService::ServiceName, 2));
    // The refused registration of b left a's entry in place, so a can still remove it, but only
    // once.
    EXPECT_TRUE(a.unregister_methods(*registry));
    EXPECT_FALSE(a.unregister_methods(*registry));
    EXPECT_FALSE(registry->find(kite::v1::KiteService::ServiceName, 1));
    EXPECT_FALSE(registry->add("", {}));
}

TEST(VrpcServer, DispatchesCallsWithClientAttachmentsAndUpdates)
{
    auto registry = Registry::make();
    EchoService echo;
    ASSERT_TRUE(echo.register_methods(*registry));
    Clients clients;
    Updates updates;
    auto built = ServerBuilder::build({Dispatcher::make({&clients, &updates}, registry)});
    ASSERT_TRUE(built.server);
    auto& server = *built.server;

    // Connect: refused, then accepted with the id the provider gave.
    frame::CallHeader connectHeader;
    // Connect is the framework's own method, so the header names no service and carries no client
    // id.
    connectHeader.set_method(frame::METHOD_CONNECT);
    frame::ConnectRequest connect;
    connect.set_api_version_max(4);
    std::vector<uint8_t> reply;
    // isOk here says only that a reply was produced. The refusal itself, code 7 from onConnect,
    // travels in the reply header.
    ASSERT_TRUE(server.process_frames(framesOf({FrameCodec::encodeCall(connectHeader, connect)}), reply).isOk());
    auto head = decodeReply(reply);
    EXPECT_EQ(head.status_code(), 7);
    EXPECT_EQ(head.status_message(), "Unsupported API version");
    connect.set_api_version_max(6);
    std::string body;
    ASSERT_TRUE(server.process_frames(framesOf({FrameCodec::encodeCall(connectHeader, connect)}), reply).isOk());
    head = decodeReply(reply, &body);
    EXPECT_EQ(head.status_code(), 1);
    frame::ConnectReply connected;
    ASSERT_TRUE(connected.ParseFromString(body));
    EXPECT_EQ(connected.client_id(), 42u);
    EXPECT_EQ(connected.api_version(), 6u);
    EXPECT_EQ(head.update_id(), 7u);
    // The connect header gave no seen update id, which reads as 0; that is below 7, so the topic
    // mask is 1. The next call says it has seen 7 and gets 0.
    EXPECT_EQ(head.changed_topics(), 1u);

    // A call with a known client and two attachments; then with an unknown client id.
    frame::CallHeader call;
    call.set_client_id(42);
    call.set_service(kite::v1::KiteService::ServiceName);
    call.set_method(kite::v1::KiteService::Notify);
    call.set_seen_update_id(7);
    kite::v1::NotifyRequest req;
    req.mutable_request_id()->set_value(5);
    // The first frame holds the call, and the frames after it become the attachments in the order
    // sent.
    ASSERT_TRUE(server.process_frames(framesOf({FrameCodec::encodeCall(call, req), "a", "bc"}), reply).isOk());
    head = decodeReply(reply);
    EXPECT_EQ(head.status_code(), 1);
    EXPECT_EQ(head.changed_topics(), 0u);
    EXPECT_EQ(echo.seenClient, 42u);
    EXPECT_EQ(echo.seenAttachments, (std::vector<std::string>{"a", "bc"}));
    // No stored client has id 8, yet the call is still dispatched. Request id 0 makes the service
    // answer 2, which proves that the method ran, and seenClient falls from 42 to 0.
    call.set_client_id(8);
    req.mutable_request_id()->set_value(0);
    ASSERT_TRUE(server.process_frames(framesOf({FrameCodec::encodeCall(call, req)}), reply).isOk());
    head = decodeReply(reply);
    EXPECT_EQ(head.status_code(), 2);
    EXPECT_EQ(head.status_message(), "Invalid request ID");
    EXPECT_EQ(echo.seenClient, 0u);

    // Failures answered in the reply: unknown service/method, malformed body, malformed frame.
    struct Case { std::string first; int code; };
    frame::CallHeader unknown = call;
    unknown.set_service("nope");
    frame::CallHeader badMethod = call;
    badMethod.set_method(9);
    // The first two carry a valid body, so only the routing can fail. The third body is a varint
    // that never ends. The fourth prefix promises header bytes that are not there, and the last is
    // well formed but of the reply kind, which a server does not take.
    const std::vector<Case> cases = {
        {FrameCodec::encodeCall(unknown, req), codes::UnknownMethod},
        {FrameCodec::encodeCall(badMethod, req), codes::UnknownMethod},
        {FrameCodec::encode(FrameCodec::KindCall, call, "\xFF\xFF\xFF"), codes::MalformedFrame},
        {std::string("OR\x01\x00\0\0\0\x40", 8), codes::MalformedFrame},
        {FrameCodec::encode(FrameCodec::KindReply, call, ""), codes::MalformedFrame},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(server.process_frames(framesOf({c.first}), reply).isOk());
        EXPECT_EQ(decodeReply(reply).status_code(), c.code);
    }
    // Nothing to process at all is the transport's failure.
    EXPECT_FALSE(server.process_frames({}, reply).isOk());

    // Update poll through the framework's own method.
    frame::CallHeader poll;
    poll.set_method(frame::METHOD_POLL_UPDATES);
    UpdatesRequest ureq;
    ureq.set_since(3);
    ASSERT_TRUE(server.process_frames(framesOf({FrameCodec::encodeCall(poll, ureq)}), reply).isOk());
    head = decodeReply(reply, &body);
    UpdatesReply ureply;
    ASSERT_TRUE(ureply.ParseFromString(body));
    EXPECT_EQ(ureply.first_update_id(), 3u);
    EXPECT_EQ(ureply.last_update_id(), 7u);
    ASSERT_EQ(ureply.update_size(), 1);
}

TEST(VrpcClient, RoundTripOverRealSockets)
{
    auto registry = Registry::make();
    EchoService echo;
    ASSERT_TRUE(echo.register_methods(*registry));
    Clients clients;
    auto built = ServerBuilder::build({Dispatcher::make({&clients, nullptr}, registry)});
    ASSERT_TRUE(built.server);

    // Both sockets must share this context, since inproc addresses are visible only within one.
    void* ctx = zmq_ctx_new();
    void* rep = zmq_socket(ctx, ZMQ_REP);
    ASSERT_EQ(zmq_bind(rep, "inproc://vrpc-test"), 0);
    void* req = zmq_socket(ctx, ZMQ_REQ);
    ASSERT_EQ(zmq_connect(req, "inproc://vrpc-test"), 0);

    std::thread server([&] {
        // Exactly two requests are served, the connect and the call. If the client sent fewer, the
        // thread would wait in receive and the join below would hang.
        for (int i = 0; i < 2; ++i) {
            std::vector<Frame> frames;
            int more = 1;
            while (more) {
                Frame f;
                zmq_msg_recv(f.handle(), rep, 0);
                // Asked before the move, which takes the message out of f. All parts must be read
                // before the reply, as a REP socket alternates between one whole request and one
                // reply.
                more = zmq_msg_more(f.handle());
                frames.push_back(std::move(f));
            }
            std::vector<uint8_t> out;
            built.server->process_frames(std::move(frames), out);
            zmq_send(rep, out.data(), out.size(), 0);
        }
    });

    RpcClient client(req);
    frame::ConnectRequest connect;
    connect.set_api_version_max(9);
    // EXPECT and not ASSERT while the thread runs: an early return would destroy a joinable
    // std::thread and end the process.
    EXPECT_TRUE(client.connect(connect).isOk());
    EXPECT_EQ(client.clientId(), 42u);
    kite::v1::NotifyRequest note;
    note.mutable_request_id()->set_value(11);
    kite::v1::NotifyReply nr;
    EXPECT_TRUE(client.call(kite::v1::KiteService::ServiceName, 1, note, &nr, {"chunk"}).isOk());
    // The join comes before the echo fields are read and before rep is closed, because the other
    // thread wrote the fields and used the socket.
    server.join();
    EXPECT_EQ(echo.seenRequestId, 11);
    EXPECT_EQ(echo.seenAttachments, std::vector<std::string>{"chunk"});
    zmq_close(req);
    zmq_close(rep);
    // Terminating the context blocks until its sockets are closed, so this comes last.
    zmq_ctx_term(ctx);
}

TEST(VrpcServer, ChangingMethodsNeedANegotiatedClient)
{
    OxZmqTest::LogCapture log(VLogger::Warning);
    auto registry = Registry::make();
    StoreService store;
    ASSERT_TRUE(store.register_methods(*registry));
    Clients clients;
    // Set directly in place of a connect, so 42 is the one id that touch resolves.
    clients.stored.id = 42;
    auto built = ServerBuilder::build({Dispatcher::make({&clients, nullptr}, registry)});
    ASSERT_TRUE(built.server);

    // Takes the body as raw bytes so that a malformed one can be sent. The default empty body is a
    // valid message with all fields unset.
    const auto call = [&](uint32_t clientId, uint32_t method, std::string body = {}) {
        frame::CallHeader header;
        header.set_client_id(clientId);
        header.set_service("test.Store");
        header.set_method(method);
        std::vector<uint8_t> reply;
        EXPECT_TRUE(built.server->process_frames(framesOf({FrameCodec::encode(FrameCodec::KindCall, header, body)}),
                                                 reply)
                        .isOk());
        return decodeReply(reply);
    };
    // No client id, and one this server never gave: reads pass, the change is refused before its
    // request is even parsed.
    for (uint32_t id : {0u, 7u}) {
        EXPECT_EQ(call(id, 1).status_code(), codes::Ok);
        const auto refused = call(id, 2, "\xFF\xFF");
        EXPECT_EQ(refused.status_code(), codes::Unauthenticated);
        EXPECT_EQ(refused.status_message(), "Client is not authenticated");
    }
    // One read for each of the two ids, and no write.
    EXPECT_EQ(store.reads, 2);
    EXPECT_EQ(store.writes, 0);
    // Told by the node link's boundary, rated, not by the framework call after call.
    EXPECT_EQ(log.count("without a negotiated client"), 0);

    // The negotiated client changes it.
    EXPECT_EQ(call(42, 2).status_code(), codes::Ok);
    EXPECT_EQ(store.writes, 1);
    // The same bytes that gave Unauthenticated above now give MalformedFrame: the client check
    // comes first, and parsing only after it passes.
    EXPECT_EQ(call(42, 2, "\xFF\xFF").status_code(), codes::MalformedFrame);
}
