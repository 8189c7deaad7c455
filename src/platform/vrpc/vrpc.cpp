/*
 * Carries a call from raw ZeroMQ frames to a service method and its answer back into one reply
 * frame. Server::process_frames decodes the first frame, passes the others on as attachments, and
 * lets the Dispatcher either run a built-in method or copy a handler out of the Registry and call
 * it. The outcome, good or bad, travels in the reply header next to the encoded body. Beside that
 * path, DecodeWalk estimates what a request would cost in memory before it is parsed, and a
 * per-thread string remembers the last call refused for lack of a client record.
 */
#include "vrpc.h"

#include <utility>

#include <VLogger.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstring>
#include <mutex>

namespace orrery::rpc {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;

// What protobuf holds per object beyond the bytes it copies, roughly (object, allocation and
// container slot); generous rather than exact, since it only decides refusals at a wide bound.
constexpr std::size_t kMessageCost = 64;
// Charged for a string or bytes field whatever its length, since the bound counts only what comes
// on top of the bytes.
constexpr std::size_t kStringCost = 32;
// Charged for each element of an unpacked repeated field, and for each byte of a packed one.
constexpr std::size_t kScalarCost = 8;
constexpr std::size_t kUnknownCost = 48;
// protobuf's own limit on nesting; deeper bytes fail its parse.
constexpr int kMaxDepth = 100;

// Adds up the estimated cost of a message while reading its wire format. False from walk() means
// only that the cost passed the bound; malformed input returns true with m_malformed set, so a
// nested call needs both checks before the caller reads on. One object serves one walk, as cost
// and flag are not reset.
class DecodeWalk {
public:
    explicit DecodeWalk(std::size_t bound) : m_bound(bound) {}

    // Walks the fields of `type` (null: unknown fields, as in a group) up to the end of the input or
    // of the group that `endTag` closes; false once the cost passes the bound.
    bool walk(google::protobuf::io::CodedInputStream& in, const google::protobuf::Descriptor* type, int depth,
              uint32_t endTag)
    {
        // The top message has depth 0, and this check also bounds the recursion of this walk on
        // hostile nesting.
        if (depth > kMaxDepth)
            return malformed();
        for (;;) {
            const uint32_t tag = in.ReadTag();
            // ReadTag gives 0 at the end of the input or of the pushed limit. That ends a message
            // normally, but a group must be closed by its own end tag, so there it counts as
            // malformed.
            if (tag == 0)
                return endTag == 0 || malformed();
            if (tag == endTag)
                return true;
            const FieldDescriptor* field = type ? type->FindFieldByNumber(int(WireFormatLite::GetTagFieldNumber(tag)))
                                                : nullptr;
            const auto wire = WireFormatLite::GetTagWireType(tag);
            // An end tag other than the expected one closes a group that was not opened here.
            if (wire == WireFormatLite::WIRETYPE_END_GROUP)
                return malformed();
            if (!field) {
                if (!charge(kUnknownCost))
                    return false;
                if (wire == WireFormatLite::WIRETYPE_START_GROUP) {
                    // The end tag has the same field number with another wire type: field 3 opens
                    // with (3 << 3) | 3 = 27 and closes with (3 << 3) | 4 = 28.
                    const uint32_t end = WireFormatLite::MakeTag(WireFormatLite::GetTagFieldNumber(tag),
                                                                 WireFormatLite::WIRETYPE_END_GROUP);
                    // With no descriptor every entry inside the group is unknown too and is
                    // charged on its own; skipping the group whole would count it once.
                    if (!walk(in, nullptr, depth + 1, end))
                        return false;
                    if (m_malformed)
                        return true;
                    continue;
                }
                if (!WireFormatLite::SkipField(&in, tag))
                    return malformed();
                continue;
            }
            if (wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                uint32_t length = 0;
                // PushLimit and Skip take an int, so a longer length must stop here.
                if (!in.ReadVarint32(&length) || length > uint32_t(INT_MAX))
                    return malformed();
                if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
                    if (!charge(kMessageCost))
                        return false;
                    // The limit makes ReadTag report the end at the last byte of the nested
                    // message; PopLimit then restores the outer end. The early returns leave it in
                    // place because the whole walk stops with them.
                    const auto limit = in.PushLimit(int(length));
                    if (!walk(in, field->message_type(), depth + 1, 0))
                        return false;
                    if (m_malformed)
                        return true;
                    in.PopLimit(limit);
                    continue;
                }
                // A string or bytes is an object holding a copy; packed scalars are at most one per byte.
                const bool text = field->type() == FieldDescriptor::TYPE_STRING || field->type() == FieldDescriptor::TYPE_BYTES;
                // The charge comes first, so an oversized packed run is refused without being
                // skipped over. With a bound of 64 MiB, a packed run of 8388608 bytes costs
                // exactly the bound and passes; one byte more does not. If the charge held, the
                // failure came from Skip and the input is malformed.
                if (!charge(text ? kStringCost : std::size_t(length) * kScalarCost) || !in.Skip(int(length)))
                    return !over() && malformed();
                continue;
            }
            // A singular scalar adds nothing, as its room is part of the message already charged.
            if (field->is_repeated() && !charge(kScalarCost))
                return false;
            if (!WireFormatLite::SkipField(&in, tag))
                return malformed();
        }
    }

    bool over() const { return m_cost > m_bound; }

private:
    // Returns false from the first charge that passes the bound; a cost equal to the bound is
    // still within it.
    bool charge(std::size_t cost)
    {
        m_cost += cost;
        return !over();
    }
    // Within the bound as far as it walked: the parse refuses what does not walk.
    bool malformed()
    {
        m_malformed = true;
        return true;
    }

    const std::size_t m_bound;
    std::size_t m_cost = 0;
    bool m_malformed = false;
};

} // namespace

// The top message itself is not charged, only what it holds. With a bound of 64 MiB, 1048576 empty
// nested messages at 64 each just fit, though they may take only 2 bytes each on the wire; one
// more is refused.
bool withinDecodeBound(const google::protobuf::Descriptor* type, std::string_view bytes, std::size_t bound)
{
    // CodedInputStream takes an int size. Longer input counts as within because parseMessage turns
    // it down.
    if (bytes.size() > std::size_t(INT_MAX))
        return true;
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
    DecodeWalk walk(bound);
    return walk.walk(in, type, 0, 0) && !walk.over();
}

namespace {
// The call requireNegotiated refused last on this thread: calls are served on the thread that took them.
thread_local std::string t_refused_call;
} // namespace

// A later refusal on the same thread overwrites the name, while a successful check leaves an
// earlier one in place until takeRefusedCall fetches it.
Status requireNegotiated(const CallContext& context, std::string_view service, std::string_view method)
{
    if (context.negotiated())
        return Status::ok();
    t_refused_call.assign(service).append(".").append(method);
    return {codes::Unauthenticated, "Client is not authenticated"};
}

// Must run on the thread that served the call; the exchange empties the string, so one refusal is
// reported once.
std::string takeRefusedCall()
{
    return std::exchange(t_refused_call, std::string());
}

// Copies the bytes into a message of its own, so the view may end after this. The copy is skipped
// for empty input, whose data pointer may be null.
Frame::Frame(std::string_view bytes)
{
    zmq_msg_init_size(&m_msg, bytes.size());
    if (!bytes.empty())
        std::memcpy(zmq_msg_data(&m_msg), bytes.data(), bytes.size());
}

// All methods are checked before the lock is taken, so one bad entry rejects the service as a
// whole. A name already present keeps its existing methods.
bool Registry::add(const std::string& service, std::unordered_map<uint32_t, Handler> methods)
{
    if (service.empty())
        return false;
    for (const auto& [number, handler] : methods) {
        if (number == 0 || !handler)
            return false;
    }
    std::unique_lock lock(m_lock);
    return m_services.emplace(service, std::move(methods)).second;
}

// Does not wait for calls under way: a handler that find() copied earlier can still run after the
// removal.
bool Registry::remove(const std::string& service)
{
    std::unique_lock lock(m_lock);
    return m_services.erase(service) > 0;
}

bool Registry::contains(const std::string& service) const
{
    std::shared_lock lock(m_lock);
    return m_services.count(service) > 0;
}

// Returning a copy lets the handler run after the lock is released, so a slow call does not hold
// up add() or remove().
Registry::Handler Registry::find(const std::string& service, uint32_t method) const
{
    std::shared_lock lock(m_lock);
    auto it = m_services.find(service);
    if (it == m_services.end())
        return {};
    auto m = it->second.find(method);
    return m == it->second.end() ? Handler{} : m->second;
}

std::shared_ptr<Dispatcher> Dispatcher::make(DispatcherConfig config, std::shared_ptr<Registry> registry)
{
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<Dispatcher>(new Dispatcher(config, std::move(registry)));
}

Dispatcher::Dispatcher(DispatcherConfig config, std::shared_ptr<Registry> registry)
    : m_config(config), m_registry(std::move(registry))
{
}

CallResult Dispatcher::dispatch(const frame::CallHeader& header, std::string_view body,
                                std::vector<Frame>&& attachments, std::string_view peer)
{
    CallResult result;
    // An empty service name selects the built-in methods; Registry::add refuses that name, so no
    // service can take their place.
    if (header.service().empty()) {
        switch (header.method()) {
        case frame::METHOD_CONNECT:
            result.status = connect(body, result.reply);
            break;
        case frame::METHOD_POLL_UPDATES:
            result.status = pollUpdates(body, result.reply);
            break;
        default:
            result.status = {codes::UnknownMethod, "Unknown method"};
            break;
        }
    } else {
        Registry::Handler handler = m_registry ? m_registry->find(header.service(), header.method()) : Registry::Handler{};
        if (!handler) {
            result.status = {codes::UnknownMethod, "Unknown method"};
        } else {
            CallContext context;
            context.client_id = header.client_id();
            // Id 0 means the caller named none, so the provider is not asked and the client stays
            // null. The handler still runs then: refusing is left to handlers such as those of
            // makeChangingHandler.
            if (header.client_id() != 0 && m_config.client_provider)
                context.client = m_config.client_provider->touch(header.client_id());
            context.attachments = std::move(attachments);
            context.peer = std::string(peer);
            result.status = handler(context, body, result.reply);
        }
    }
    // Read after the handler has run, and added to every result, including failed and unknown
    // calls, so a node learns of changed topics from any call.
    if (m_config.update_provider) {
        result.update_id = m_config.update_provider->currentUpdateId();
        result.changed_topics = m_config.update_provider->changedTopics(header.seen_update_id());
    }
    return result;
}

Status Dispatcher::connect(std::string_view body, std::string& reply)
{
    frame::ConnectRequest request;
    if (!parseMessage(request, body))
        return {codes::MalformedFrame, "Malformed request message"};
    if (!m_config.client_provider)
        return {codes::UnknownMethod, "Unknown method"};
    Client client;
    client.node_name = request.node_name();
    client.host_name = request.host_name();
    client.api_version_min = request.api_version_min();
    client.api_version_max = request.api_version_max();
    client.api_version = request.api_version();
    client.flags = request.flags();
    // The provider works on the record in place: the id and the API version are read back from it
    // below.
    Status status = m_config.client_provider->onConnect(client);
    frame::ConnectReply out;
    // A refused connect leaves the reply message without fields; the reason travels in the
    // returned status.
    if (status.isOk()) {
        out.set_client_id(client.id);
        out.set_api_version(client.api_version);
    }
    out.SerializeToString(&reply);
    return status;
}

Status Dispatcher::pollUpdates(std::string_view body, std::string& reply)
{
    UpdatesRequest request;
    if (!parseMessage(request, body))
        return {codes::MalformedFrame, "Malformed request message"};
    UpdatesReply out;
    // Without a provider the poll succeeds with an empty reply.
    if (m_config.update_provider)
        m_config.update_provider->collectUpdates(request, out);
    out.SerializeToString(&reply);
    return Status::ok();
}

// Lays out 8 prefix bytes, the header and the body. The prefix is 'O', 'R', version, kind and the
// header length with the highest byte first: a header of 300 bytes gives 00 00 01 2C. The body
// needs no length, as it runs to the end of the frame.
std::string FrameCodec::encode(uint8_t kind, const google::protobuf::MessageLite& header, std::string_view body)
{
    const std::string head = header.SerializeAsString();
    const auto n = static_cast<uint32_t>(head.size());
    std::string out;
    out.reserve(PrefixSize + head.size() + body.size());
    out.push_back('O');
    out.push_back('R');
    out.push_back(static_cast<char>(Version));
    out.push_back(static_cast<char>(kind));
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out += head;
    out.append(body.data(), body.size());
    return out;
}

std::string FrameCodec::encodeCall(const frame::CallHeader& header, const google::protobuf::MessageLite& request)
{
    return encode(KindCall, header, request.SerializeAsString());
}

// On success `body` points into `bytes` and is valid only as long as they are. On failure `kind`
// and `header` may already have been changed, so neither should be used.
bool FrameCodec::decode(std::string_view bytes, uint8_t& kind, google::protobuf::MessageLite& header,
                        std::string_view& body)
{
    if (bytes.size() < PrefixSize || bytes[0] != 'O' || bytes[1] != 'R' || static_cast<uint8_t>(bytes[2]) != Version)
        return false;
    kind = static_cast<uint8_t>(bytes[3]);
    if (kind != KindCall && kind != KindReply)
        return false;
    // The step through uint8_t matters where char is signed: 0xFF would otherwise widen to
    // 0xFFFFFFFF and spoil the other length bytes.
    const auto byte = [&bytes](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    const uint32_t n = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
    // The subtraction cannot wrap, as the size was checked above. In a frame of 20 bytes a length
    // of 12 passes and leaves an empty body; 13 is refused.
    if (n > bytes.size() - PrefixSize)
        return false;
    if (!parseMessage(header, bytes.substr(PrefixSize, n)))
        return false;
    body = bytes.substr(PrefixSize + n);
    return true;
}

// Fills either the server or the error, so a null server means that `error` tells why.
BuildResult ServerBuilder::build(transport::ServerConfig config)
{
    BuildResult result;
    if (!config.dispatcher) {
        result.error = "No dispatcher";
        return result;
    }
    result.server = std::make_unique<transport::Server>(std::move(config));
    return result;
}

} // namespace orrery::rpc

namespace orrery::transport {

rpc::Status Server::process_frames(std::vector<rpc::Frame>&& frames, std::vector<uint8_t>& reply,
                                   std::string_view peer)
{
    rpc::frame::ReplyHeader out;
    std::string body;
    // Encodes whatever `out` and `body` hold when it is called, so both must be filled first. It
    // returns success even for a refused call, because a reply was built.
    auto finish = [&]() {
        const std::string bytes = rpc::FrameCodec::encode(rpc::FrameCodec::KindReply, out, body);
        reply.assign(bytes.begin(), bytes.end());
        return rpc::Status::ok();
    };
    // Used before the dispatch, so the reply has an empty body and no update id or changed topics.
    auto refuse = [&](int32_t code, const char* text) {
        out.set_status_code(code);
        out.set_status_message(text);
        return finish();
    };

    // The one path that returns a failure and leaves `reply` untouched. Past it there is at least
    // one frame, so the `size() - 1` below cannot wrap.
    if (frames.empty())
        return {rpc::codes::MalformedFrame, "No frames"};
    rpc::frame::CallHeader header;
    uint8_t kind = 0;
    std::string_view requestBody;
    if (!rpc::FrameCodec::decode(frames.front().view(), kind, header, requestBody))
        return refuse(rpc::codes::MalformedFrame, "Malformed frame");
    if (kind != rpc::FrameCodec::KindCall)
        return refuse(rpc::codes::MalformedFrame, "Unexpected frame kind");
    if (frames.size() - 1 > m_config.max_attachments)
        return refuse(rpc::codes::InvalidArgument, "Too many attachment frames");

    std::vector<rpc::Frame> attachments;
    attachments.reserve(frames.size() - 1);
    // Starts at 1 because frame 0 has to stay where it is: `requestBody` points into its bytes
    // until the dispatch is done.
    for (std::size_t i = 1; i < frames.size(); ++i)
        attachments.push_back(std::move(frames[i]));

    rpc::CallResult result = m_config.dispatcher->dispatch(header, requestBody, std::move(attachments), peer);
    out.set_status_code(result.status.code);
    out.set_status_message(result.status.message);
    out.set_update_id(result.update_id);
    out.set_changed_topics(result.changed_topics);
    body = std::move(result.reply);
    return finish();
}

} // namespace orrery::transport
