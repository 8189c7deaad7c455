// The socket server's handling of legacy frames: login, request ids, configuration, request data
// and the hand-over of other types to the registered handlers. Worker thread only.

#include "iphprequest.h"
#include "ox_utils.h"
#include "ox_zmq_args.h"
#include "ox_zmq_link_lock.h"
#include "ox_zmq_rpc_php.h"
#include "ox_zmq_socket.h"
#include "ox_zmq_frame_classifier.h"
#include "ox_zmq_zeromq.h"

#include "data/known_fields.h"
#include "data/memory_cost.h"
#include "data/node_message_shapes.h"
#include "data/php_bounded_decoder.h"
#include "data/wire_cutter.h"

#include "vorn/config.pb.h"
#include "vorn/ct.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/login.pb.h"
#include "vorn/monitor.pb.h"
#include "vorn/vornphp.pb.h"

#include <QHash>

#include <VLogger.h>
#include <VUtils.h>
#include <algorithm>
#include <climits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <zmq.h>

namespace ZMQ {

namespace {

using Orrery::MessageType;
using orrery::data::php::RequestId;
using MessagePtr = std::unique_ptr<Orrery::Message>;

// Shows at most 64 bytes, so that a large frame from a node cannot fill the log.
std::string hexHead(const Orrery::Message& frame)
{
    return VUtils::toHexStr(frame.data(), std::min<std::size_t>(frame.size(), 64));
}

// The log texts that differ between the four request-data handlers.
struct HandlerTexts {
    // Serves both as the log text and as the kind in the warning key, so it takes no placeholders.
    const char* invalidFrame;
    // Takes one argument, the message type.
    const char* zeroId;
    // Takes the message type and the request id. Null for the two handlers that word this case
    // elsewhere, so it must not be logged from shared code without a check.
    const char* unknownId;
};

constexpr HandlerTexts kPhpTexts{"0MQ socket worker received an invalid VornPHP message",
                                 "0MQ socket worker received a VornPHP message {} with zero request ID", nullptr};
constexpr HandlerTexts kKiteTexts{"0MQ socket worker received an invalid Kite message",
                                  "0MQ socket worker received a Kite message {} with zero request ID",
                                  "0MQ socket worker received a Kite message {} for unknown request ID {}"};
constexpr HandlerTexts kMonitorTexts{"0MQ socket worker received an invalid Monitoring message",
                                     "0MQ socket worker received a Monitoring message {} with zero request ID",
                                     "0MQ socket worker received a Monitoring message {} for unknown request ID {}"};
constexpr HandlerTexts kCodeTraceTexts{"0MQ socket worker received an invalid Code Trace message",
                                       "0MQ socket worker received a Code Trace message {} with zero request ID",
                                       nullptr};

// Where the warnings of one message go: a node can repeat each of them per frame, so each kind is
// told once per interval for each peer, with the count of the others.
struct Teller {
    // Both members are references: a Teller is built on the handler's stack and must not outlive
    // the peer string it was given.
    Orrery::RateWarning& warnings;
    const QString& peer;
};

bool checkMonitorEventType(const Teller& tell, MessageType type, const orrery::data::monitor::Event& event);

// The kind and the peer together form the rate key. Keep ids and other values of the message out
// of `kind`: with them, each message would have a key of its own and be logged in full.
#define VLOG_NODE(tell, kind, ...)                                                                                   \
    VLOG_RATED((tell).warnings, SocketServer::nodeWarningKey((kind), (tell).peer), VLogger::Warning, __VA_ARGS__)

// The common first steps: take the frame over and read a valid request id. Returns the NACK to
// answer with, or null when the frame may be handled.
MessagePtr openRequestFrame(const Teller& tell, Orrery::Message& frame, Orrery::Message& local,
                            const HandlerTexts& texts, int& type, RequestId& id)
{
    // From here on the handler works on `local`; the caller's frame has been moved from and must
    // not be read again.
    local = std::move(frame);
    // The size check has to precede the reads of the type and the request id below, which lie in
    // the header it covers.
    if (!local.valid() || local.size() < Orrery::Message::RequestHeaderSize) {
        VLOG_NODE(tell, texts.invalidFrame, texts.invalidFrame);
        return SocketServer::makeNack("Invalid message");
    }
    type = local.rawType();
    // Read as signed, so that an id with the top bit set shows up as negative. 0x80000001 arrives
    // as -2147483647, is refused below, and is logged as 2147483649 through the cast to unsigned.
    const int32_t raw = local.requestId();
    if (raw == 0) {
        VLOG_NODE(tell, "Messages with zero request ID", texts.zeroId, type);
        return SocketServer::makeNack("Invalid request ID");
    }
    // The top bit set: an id beyond those the daemon hands out, not a zero one.
    if (raw < 0) {
        VLOG_NODE(tell, "Messages with a request ID out of range",
                  "0MQ socket worker received a message {} with the request ID {} outside 1 to {}", type,
                  uint32_t(raw), MaxRequestId);
        return SocketServer::makeNack("Invalid request ID");
    }
    // Set on success only: after a NACK the caller's id is still the default one and must not be
    // used.
    id = RequestId(raw);
    return nullptr;
}

// The name of a request-data payload in the texts of a NACK; null for a type without one.
const char* payloadName(int type)
{
    // The names match those that the handlers pass to their parsers, so a payload that ran out of
    // memory is refused with the same words as one that does not parse. The six event types share
    // MON_EVENT, as in handleMonitorMessage().
    switch (MessageType(type)) {
    case MessageType::RINIT_DATA: return "RINIT_DATA";
    case MessageType::RSHUTDOWN_DATA: return "RSHUTDOWN_DATA";
    case MessageType::KITE_FUNCTIONS: return "KITE_FUNCTIONS";
    case MessageType::KITE_ERROR: return "KITE_ERROR";
    case MessageType::KITE_STORAGE: return "KITE_STORAGE";
    case MessageType::KITE_SUPERGLOBALS: return "KITE_SUPERGLOBALS";
    case MessageType::KITE_RESPONSE_HEADERS: return "KITE_RESPONSE_HEADERS";
    case MessageType::KITE_REQUEST_HEADERS: return "KITE_REQUEST_HEADERS";
    case MessageType::KITE_RAW_POST_DATA: return "KITE_RAW_POST_DATA";
    case MessageType::KITE_RESPONSE_BODY: return "KITE_RESPONSE_BODY";
    case MessageType::KITE_SQL_CONNECTIONS: return "KITE_SQL_CONNECTIONS";
    case MessageType::KITE_SQL_TRANSACTIONS: return "KITE_SQL_TRANSACTIONS";
    case MessageType::KITE_SQL_QUERIES: return "KITE_SQL_QUERIES";
    case MessageType::MON_SERVER_VARS: return "MON_SERVER_VARS";
    case MessageType::MON_FUNCTION_ERROR:
    case MessageType::MON_FUNCTION_SLOW_EXEC:
    case MessageType::MON_PHP_ERROR:
    case MessageType::MON_REQUEST_SLOW_EXEC:
    case MessageType::MON_REQUEST_HIGH_MEM_USAGE:
    case MessageType::MON_CUSTOM: return "MON_EVENT";
    case MessageType::CT_HEADER: return "CT_HEADER";
    default: return nullptr;
    }
}

MessagePtr invalidPayload(const Teller& tell, const char* name)
{
    // The name is part of the key, so each payload kind has its own interval. That stays a small
    // set because callers pass literals, never text from the node.
    VLOG_NODE(tell, fmt::format("Invalid {} messages", name), "Failed to parse {} message from the php extension",
              name);
    return SocketServer::makeNack(fmt::format("Invalid {} message", name));
}

// Parses the payload after the request id; on failure logs and returns the NACK.
template <class Proto> MessagePtr parsePayload(const Teller& tell, const Orrery::Message& frame, Proto& proto, const char* name)
{
    // Unlike parseBoundedPayload(), this does not step out of the link lock, so a tracked request
    // looked up before the call can still be used after it. handleCodeTraceMessage() depends on
    // that when it reads the request's node after parsing the header.
    const QByteArrayView payload = frame.payload();
    if (orrery::data::parseKnownFields(proto, {payload.data(), std::size_t(payload.size())}))
        return nullptr;
    return invalidPayload(tell, name);
}

// After a decode outside the link lock: a request that ended meanwhile (its end is on its way to the
// main thread) takes nothing more. The node is told "Unknown request ID", as for its later messages,
// rather than acknowledged for a record that no receiver would keep. What was decoded is let go of
// outside the link lock by its caller (LinkLock::FreedOutside). Null while the request is tracked.
MessagePtr endedDuringDecode(const Teller& tell, const RequestTracker& tracker, RequestId id, const char* name)
{
    // Call this with the link lock held again, and emit or store the result before letting go of
    // it: the answer holds only as long as the lock does.
    if (tracker.contains(id))
        return nullptr;
    VLOG_NODE(tell, "Messages for an unknown request ID",
              "0MQ socket worker received a {} message for the request with ID {}, which ended while it was "
              "decoded",
              name, id.value());
    return SocketServer::makeNack("Unknown request ID");
}

// The same for a payload whose entries a node can multiply: held to the data bound first (see
// WireCutter), outside the link lock, for the request `id`. The caller lets go of `proto` outside the
// lock too.
template <class Proto>
MessagePtr parseBoundedPayload(const Teller& tell, const Orrery::Message& frame, Proto& proto, const orrery::data::WireShape& shape,
                               qsizetype max_chars, const char* name, const RequestTracker& tracker, RequestId id)
{
    const QByteArrayView payload = frame.payload();
    bool parsed = false;
    {
        // The inner scope ends the unlocked stretch right after the parse. The lock must be back
        // before the tracker is asked below, and pointers to tracked requests taken before this
        // call are stale after it.
        const LinkLock::Outside outside;
        parsed = orrery::data::WireCutter::parse(proto, {payload.data(), std::size_t(payload.size())}, shape, max_chars);
    }
    if (!parsed)
        return invalidPayload(tell, name);
    // Reached only with a parsed payload, so a malformed one is reported as invalid even when its
    // request has ended too.
    return endedDuringDecode(tell, tracker, id, name);
}

// The charge of a frame's records (see memoryCost). Its walk ends at the data bound, which may still
// be many entries: for a large frame it runs outside the link lock, so a tracked request looked up
// before it must be looked up again.
qint64 chargeOf(const Orrery::Message& frame, qsizetype max_chars)
{
    // Frames under 64 KiB are walked with the lock kept, as the walk is short. Callers cannot tell
    // which way was taken from the result, so they have to treat earlier lookups as stale in both
    // cases.
    if (frame.size() < FrameClassifier::PoolMessageBytes)
        return orrery::data::memoryCost(frame, max_chars);
    const LinkLock::Outside outside;
    return orrery::data::memoryCost(frame, max_chars);
}

std::string_view payloadBytes(const Orrery::Message& frame)
{
    // The view points into the frame's own memory: it is good only while the frame is alive and
    // has not been moved or taken.
    const QByteArrayView payload = frame.payload();
    return {payload.data(), std::size_t(payload.size())};
}

// Decodes a payload that can be large (request data under the data bound) with `decode`, and
// hands its record to `deliver`; on failure logs and returns the NACK. The decode runs outside the
// link lock, so that other nodes' messages go on meanwhile: `deliver` finds a tracked request again,
// and one that ended meanwhile takes nothing more (endedDuringDecode).
template <class Decode, class Deliver>
MessagePtr decodePayload(const Teller& tell, const Orrery::Message& frame, const char* name,
                         const RequestTracker& tracker, RequestId id, Decode&& decode, Deliver&& deliver)
{
    // The lambda limits the unlocked stretch to the decode itself: `outside` is destroyed when it
    // returns, so the lock is held again by the time `record` is looked at. `decode` must
    // therefore not touch the tracker or a tracked request.
    auto record = [&] {
        const LinkLock::Outside outside;
        return decode(payloadBytes(frame));
    }();
    // Declared after the record and so destroyed before it, on each of the returns below; the
    // record is still there for it to let go of.
    const LinkLock::FreedOutside freed(record);
    if (!record)
        return invalidPayload(tell, name);
    // Has to stand between the decode and the delivery: the request may have been there before the
    // decode and be gone now.
    if (auto nack = endedDuringDecode(tell, tracker, id, name))
        return nack;
    // The lock is not released between the check above and this call, so `deliver` runs for a
    // request that is still tracked. It gets a reference to the local record and must copy or wrap
    // what it wants to keep.
    deliver(*record);
    return nullptr;
}

} // namespace

// Answers one legacy frame. Login, request id and configuration messages are answered from the
// server's own state; the others go through dispatchMessage() to the handler for their type range.
// Each path ends in one reply, and the result is that of sending it.
bool SocketServer::handleLegacyMessage(Outbound& out, Orrery::Message& frame)
{
    const int type = frame.rawType();
    // Checked on the raw number, before it is cast to the enum for the switch. Types up to this
    // limit that no handler knows are refused later, in dispatchMessage().
    if (type > int(MessageType::JQ_DONE)) {
        logMessageHex(frame);
        VLOG_RATED(m_nodeWarnings, nodeWarningKey("Messages of an unknown type", out.peer), VLogger::Warning,
                   "0MQ socket worker received a message with unknown type");
        return sendNack(out, "Unknown message type");
    }
    VLOG(VLogger::Debug, "RECV message {}", type);

    switch (MessageType(type)) {
    case MessageType::LOGIN: {
        auto reply = handleLogin(frame, out.peer);
        return sendReply(out, *reply);
    }
    case MessageType::GET_REQUEST_ID:
        return handleRequestId(out);
    case MessageType::GET_CONF_ID: {
        vorn::protobuf::Config::Set set;
        // Without a configuration the id is 0, the same as fillConfigSet() reports, so both
        // answers agree.
        set.set_conf_id(m_config ? m_config->confId() : 0);
        Orrery::Message reply(MessageType::CONF_ID, set);
        return sendReply(out, reply);
    }
    case MessageType::GET_CONF: {
        vorn::protobuf::Config::Set set;
        fillConfigSet(set);
        Orrery::Message reply(MessageType::CONF, set);
        return sendReply(out, reply);
    }
    default: {
        MessagePtr reply;
        // The one place where a legacy decode that cannot allocate is caught: the node is answered
        // as for a payload that does not parse, and the daemon goes on.
        try {
            // The result is dereferenced below, so it must not be null: the handlers end in an ACK
            // or a NACK, and dispatchMessage() turns a null from the registered handlers into a
            // NACK.
            reply = dispatchMessage(frame, out.peer);
        } catch (const std::bad_alloc&) {
            reply = outOfMemory(type);
        } catch (const std::length_error&) {
            // Thrown by standard containers asked for more than their maximum size; to the node it
            // is the same failure as a refused allocation.
            reply = outOfMemory(type);
        }
        return sendReply(out, *reply);
    }
    }
}

// Works from the type number alone, because the handler may already have moved the frame away when
// the exception was thrown.
MessagePtr SocketServer::outOfMemory(int type)
{
    m_decodeFailures.note(fmt::format("legacy message {}", type));
    const char* name = payloadName(type);
    return makeNack(name ? fmt::format("Invalid {} message", name) : std::string("Invalid message"));
}

bool SocketServer::handleRequestId(Outbound& out)
{
    // Clearing the top bit keeps the id in the range that openRequestFrame() accepts. 0x80000005
    // becomes 5, while 0x80000000 becomes 0 and is treated as a failure below, since a node could
    // not use a zero id.
    const qint32 id = qint32(rpc::takeRequestId(m_phpRequest ? *m_phpRequest : *m_requestIds) & 0x7FFFFFFFu);
    if (id == 0) {
        VLOG(VLogger::Warning, "0MQ socket worker failed to get a valid request ID");
        return sendNack(out, "No request ID");
    }
    VLOG(VLogger::Debug, "sending request ID {}", id);

    // The size argument reserves a four-byte payload that is filled in by hand; this reply is not
    // a protobuf message like the configuration ones.
    Orrery::Message reply(MessageType::REQUEST_ID, std::size_t(4));
    if (reply.valid()) {
        const uint32_t value = uint32_t(id) & 0x7FFFFFFFu;
        uint8_t* p = reply.data() + Orrery::Message::HeaderSize;
        // Most significant byte first, whatever the daemon's own byte order: id 258 (0x00000102)
        // is written as 0, 0, 1, 2.
        p[0] = uint8_t(value >> 24);
        p[1] = uint8_t(value >> 16);
        p[2] = uint8_t(value >> 8);
        p[3] = uint8_t(value);
    }
    return sendReply(out, reply);
}

void SocketServer::fillConfigSet(vorn::protobuf::Config::Set& set)
{
    // A daemon without a configuration sends a valid but empty set, with id 0 and no namespaces,
    // rather than a NACK.
    if (!m_config) {
        set.set_conf_id(0);
        return;
    }
    // Finds the message of a namespace that was already added, so that values of one namespace end
    // up together even if they are not reported in a row. The pointers stay good while more
    // namespaces are added, because protobuf keeps the elements of a repeated message field in
    // place.
    QHash<QString, vorn::protobuf::Config::Namespace*> namespaces;
    auto callback = [&set, &namespaces](const QString& ns, const QString& key, const QVariant& value,
                                        const QByteArray& json) {
        auto it = namespaces.find(ns);
        if (it == namespaces.end()) {
            auto* added = set.add_namespaces();
            added->set_name(ns.toStdString());
            it = namespaces.insert(ns, added);
        }
        auto* entry = it.value()->add_value();
        entry->set_key(key.toStdString());
        // A null value has two meanings here: with JSON text beside it, the text is sent as type
        // 6; without, the key is sent as type 0 and no value field is set.
        if (value.isNull()) {
            if (json.isEmpty()) {
                entry->set_value_type(0);
            } else {
                entry->set_value_type(6);
                entry->set_json_value(json.toStdString());
            }
            return;
        }
        // The type number says which value field is filled: 1 bool, 2 signed, 3 unsigned, 4
        // double, 5 string. An Int of 42 goes out as type 2 with int_value 42. A change to these
        // numbers changes what the nodes read.
        switch (value.typeId()) {
        case QMetaType::Bool:
            entry->set_value_type(1);
            entry->set_bool_value(value.toBool());
            break;
        case QMetaType::Int:
        // Both signed widths share one 64-bit field, so nothing is lost by widening; the unsigned
        // ones below are kept apart, as large values would not fit a signed field.
        case QMetaType::LongLong:
            entry->set_value_type(2);
            entry->set_int_value(value.toLongLong());
            break;
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            entry->set_value_type(3);
            entry->set_uint_value(value.toULongLong());
            break;
        case QMetaType::Double:
            entry->set_value_type(4);
            entry->set_double_value(value.toDouble());
            break;
        case QMetaType::QString:
            entry->set_value_type(5);
            entry->set_string_value(value.toString().toStdString());
            break;
        case QMetaType::QByteArray:
            entry->set_value_type(5);
            entry->set_string_value(value.toByteArray().toStdString());
            break;
        default:
            // The key is still sent when its value has a type that cannot be expressed, and then
            // looks like a null one.
            entry->set_value_type(0);
            break;
        }
    };
    // The callback captures local variables by reference, so it must not be kept beyond this call.
    // The id comes from the same call as the values rather than from a separate confId(), which
    // could belong to another state of the configuration.
    set.set_conf_id(m_config->getValues(callback, std::nullopt, std::nullopt));
}

// Reads the node's host name for the log and answers with the endpoint to subscribe to. Nothing
// about the node is remembered here; the result is never null, which the caller relies on.
MessagePtr SocketServer::handleLogin(const Orrery::Message& frame, const QString& peer)
{
    vorn::protobuf::Login::Login login;
    const QByteArrayView payload = frame.payload();
    // ParseFromArray() takes an int: a larger size has to be refused before the cast, which would
    // otherwise cut it down to a wrong length.
    if (payload.size() > INT_MAX || !login.ParseFromArray(payload.data(), int(payload.size()))) {
        VLOG_RATED(m_nodeWarnings, nodeWarningKey("Invalid LOGIN requests", peer), VLogger::Warning,
                   "Failed to parse LOGIN request from the php extension");
        return makeNack("Invalid LOGIN request");
    }
    const QByteArray host = QByteArray::fromStdString(login.hostname());
    VLOG(VLogger::Debug, "LOGIN request from '{}'", Orrery::log_text(host));
    // Undoes the mark set by logWrongApiVersion(): if this host later logs in with a wrong version
    // again, that is told as a warning once more.
    m_warnedHosts.remove(host);
    // Limited by peer, not by host name: the name is whatever the node put into its login, and a
    // new one each time would get past the limit.
    VLOG_RATED(m_nodeWarnings, nodeWarningKey("Logins with the legacy zeromq API", peer), VLogger::Warning,
               "PHP node (hostname: '{}') connected using legacy zeromq API {}. Please upgrade Orrery extension on this "
               "node to version 3.0.0 or later.",
               Orrery::log_text(host), Orrery::Message::ApiVersion);

    vorn::protobuf::Login::Config config;
    config.set_pub_uri(m_args->pubEndpoint.toStdString());
    return std::make_unique<Orrery::Message>(MessageType::LOGIN_CONFIG, config);
}

// Only logs; the answer to the node is the caller's business. A login is told by host name, other
// messages by their first bytes.
void SocketServer::logWrongApiVersion(const Orrery::Message& frame, const QString& peer)
{
    // The number of bytes that hexHead() will show, so it must use the same limit of 64.
    const std::size_t shown = std::min<std::size_t>(frame.size(), 64);
    // The validity and size checks come before type(), which reads the header. A login is the one
    // message handled here that names its host.
    if (frame.valid() && frame.size() >= Orrery::Message::HeaderSize && frame.type() == MessageType::LOGIN) {
        vorn::protobuf::Login::Login login;
        const QByteArrayView payload = frame.payload();
        if (payload.size() > INT_MAX || !login.ParseFromArray(payload.data(), int(payload.size()))) {
            VLOG_RATED(m_nodeWarnings, nodeWarningKey("Invalid LOGIN requests", peer), VLogger::Warning,
                       "Failed to parse LOGIN request from the PHP extension: [{}] {}", shown, hexHead(frame));
            return;
        }
        const QByteArray host = QByteArray::fromStdString(login.hostname());
        // The first wrong login of a host is a warning and the later ones are only informational,
        // until handleLogin() accepts a login from that host and clears the mark.
        const bool warned = m_warnedHosts.contains(host);
        if (!warned)
            m_warnedHosts.insert(host);
        VLOG(warned ? VLogger::Info : VLogger::Warning,
             "Received zeromq LOGIN message with wrong API version {} (expected {}); node '{}'", frame.apiVersion(),
             Orrery::Message::ApiVersion, Orrery::log_text(host));
        return;
    }
    VLOG_RATED(m_nodeWarnings, nodeWarningKey("Messages with a wrong API version", peer), VLogger::Warning,
               "Received zeromq message {} with wrong API version {} (expected {}): [{}] {}", int(frame.type()),
               frame.apiVersion(), Orrery::Message::ApiVersion, frame.size(), hexHead(frame));
}

// Chooses the handler by type range and hands it the frame, which it may move away. Does not
// return null.
MessagePtr SocketServer::dispatchMessage(Orrery::Message& frame, const QString& peer)
{
    // Kept in a variable because the frame is moved into the registered handlers below, while the
    // type is still needed for the texts after that.
    const int type = int(frame.type());
    // The ranges must follow the MessageType numbers: each handler's switch treats what its named
    // cases leave over as one particular type, so a new number inside a range would be taken for
    // that type.
    if (type >= 10 && type <= 13)
        return handlePhpMessage(frame, peer);
    if (type >= 14 && type <= 24)
        return handleKiteMessage(frame, peer);
    if (type >= 25 && type <= 31)
        return handleMonitorMessage(frame, peer);
    if (type >= 32 && type <= 35)
        return handleCodeTraceMessage(frame, peer);

    // A null reply means that no registered handler answered for this type; the node is still told
    // so.
    if (auto reply = m_zeromq->dispatch(std::move(frame)))
        return reply;
    VLOG_RATED(m_nodeWarnings, nodeWarningKey("Unknown messages", peer), VLogger::Warning,
               "0MQ worker received an unknown message {}", type);
    return makeNack(fmt::format("Unknown 0mq message {}", type));
}

// Handles a request's start, its start data, its end data and its end. The tracker decides whether
// a signal goes out: receivers hear of data only for a request that it holds.
MessagePtr SocketServer::handlePhpMessage(Orrery::Message& frame, const QString& peer)
{
    const Teller tell{m_nodeWarnings, peer};
    Orrery::Message local;
    int type = 0;
    RequestId id;
    if (auto nack = openRequestFrame(tell, frame, local, kPhpTexts, type, id))
        return nack;

    // A request's start and end are never refused: only the data between them waits for storage.
    Orrery::Charge charge;
    if (MessageType(type) == MessageType::RINIT_DATA || MessageType(type) == MessageType::RSHUTDOWN_DATA) {
        // Checked before the charge, so that nothing is accounted for a request that does not
        // exist.
        if (!m_tracker.contains(id)) {
            VLOG_NODE(tell, "Messages for an unknown request ID",
                      "0MQ socket worker received a VornPHP message {} for unknown request ID {}", type, id.value());
            return makeNack("Unknown request ID");
        }
        // The cost is walked directly and not through chargeOf(), so the link lock is not released
        // here. The fourth argument marks the end data, the only case in this file that passes
        // true.
        RequestTracker::Admitted admitted = m_tracker.admitData(id, type, orrery::data::memoryCost(local, m_args->maxRequestDataChars),
                                                                MessageType(type) == MessageType::RSHUTDOWN_DATA, peer);
        if (!admitted.charge)
            return makeNack(admitted.refusal);
        charge = std::move(admitted.charge);
    }
    switch (MessageType(type)) {
    case MessageType::RINIT:
        // Tracking comes before the signal: when the tracker declines, the node gets the storage
        // refusal and receivers never see the request start.
        if (!m_tracker.track(id, peer))
            return makeNack(m_tracker.storage().refusal(StorageGate::Kind::RequestData));
        emit php_rinit(id);
        break;
    case MessageType::RINIT_DATA: {
        vorn::protobuf::VornPHP::RInitData msg;
        if (auto nack = parsePayload(tell, local, msg, "RINIT_DATA"))
            return nack;
        // The request is looked up once more before its data is used; if it is gone, the message
        // is acknowledged without a signal.
        if (RequestTracker::TrackedRequest* request = m_tracker.find(id)) {
            const orrery::data::php::RInit data = charged(orrery::data::php::RInit(msg, id), charge);
            // Hands the tracker the decoded node name, before the record goes out to the
            // receivers.
            RequestTracker::started(*request, data->node_name);
            emit php_rinit_data(data);
        }
        break;
    }
    case MessageType::RSHUTDOWN_DATA: {
        vorn::protobuf::VornPHP::RShutdownData msg;
        if (auto nack = parsePayload(tell, local, msg, "RSHUTDOWN_DATA"))
            return nack;
        if (m_tracker.contains(id))
            emit php_rshutdown_data(charged(orrery::data::php::RShutdown(msg, id), charge));
        break;
    }
    default: // RSHUTDOWN
        // The signal depends on untrack() returning true, so an end that removes nothing is
        // acknowledged without telling receivers of it again.
        if (m_tracker.untrack(id))
            emit php_rshutdown(id);
        break;
    }
    return makeAck();
}

// Handles the data between a request's start and end. The order matters: find the request, charge
// the frame, decode it, then emit or store under the link lock. SQL connections and transactions
// are kept with the request until the queries that refer to them arrive.
MessagePtr SocketServer::handleKiteMessage(Orrery::Message& frame, const QString& peer)
{
    const Teller tell{m_nodeWarnings, peer};
    Orrery::Message local;
    int type = 0;
    RequestId id;
    if (auto nack = openRequestFrame(tell, frame, local, kKiteTexts, type, id))
        return nack;
    // Looked up before the charge so that a message for an unknown request costs no walk over its
    // entries.
    RequestTracker::TrackedRequest* request = m_tracker.find(id);
    if (!request) {
        VLOG_NODE(tell, "Messages for an unknown request ID", kKiteTexts.unknownId, type, id.value());
        return makeNack("Unknown request ID");
    }

    namespace pb = vorn::protobuf::Kite;
    namespace php = orrery::data::php;
    namespace kite = orrery::data::kite;
    // The request is looked up again after the charge's walk.
    RequestTracker::Admitted admitted =
        m_tracker.admitData(id, type, chargeOf(local, m_args->maxRequestDataChars), false, peer);
    if (!admitted.charge)
        return makeNack(admitted.refusal);
    const Orrery::Charge charge = std::move(admitted.charge);
    // For a frame of 64 KiB or more the charge's walk released the link lock, so the pointer found
    // earlier may be stale. Only the superglobals case reads this one, and it does so before its
    // own decode releases the lock again.
    request = m_tracker.find(id);
    namespace shapes = orrery::data::shapes;
    // The charge above was worked out with this same bound; decoding with a larger one could keep
    // more than was charged.
    const qsizetype bound = m_args->maxRequestDataChars;
    const php::BoundedDecoder decoder(bound);
    switch (MessageType(type)) {
    case MessageType::KITE_FUNCTIONS: {
        pb::Functions msg;
        // Stands after `msg`, so it is destroyed first and covers the early return as well as the
        // normal end. The other cases with a protobuf message follow the same pattern.
        const LinkLock::FreedOutside freed(msg);
        if (auto nack = parseBoundedPayload(tell, local, msg, shapes::legacyFunctions(), bound, "KITE_FUNCTIONS", m_tracker, id))
            return nack;
        // No further lookup is needed: parseBoundedPayload() has just confirmed the request with
        // the lock held, and the lock is not released before this line.
        emit kite_functions(charged(kite::Functions(msg, id), charge));
        break;
    }
    case MessageType::KITE_ERROR: {
        pb::Error msg;
        const LinkLock::FreedOutside freed(msg);
        if (auto nack = parseBoundedPayload(tell, local, msg, shapes::legacyError(), bound, "KITE_ERROR", m_tracker, id))
            return nack;
        emit php_error(charged(php::ErrorData(msg, id), charge));
        break;
    }
    case MessageType::KITE_STORAGE: {
        pb::Storage msg;
        const LinkLock::FreedOutside freed(msg);
        if (auto nack = parseBoundedPayload(tell, local, msg, shapes::legacyStorage(), bound, "KITE_STORAGE", m_tracker, id))
            return nack;
        emit kite_storage(charged(kite::Storage(msg, id), charge));
        break;
    }
    // Request data that a node can make large is decoded from the frame under the data bound.
    case MessageType::KITE_SUPERGLOBALS: {
        // Filled only for the request's first superglobals. It lives outside `decode` because the
        // delivery needs it too, and needs its own FreedOutside, as decodePayload() covers just
        // the record that it returns.
        std::optional<php::Superglobals> start;
        const LinkLock::FreedOutside freed(start);
        // Read now, while the lock is held: `decode` runs without it and must not look at the
        // request.
        const bool first = !(request->flags & RequestTracker::SuperglobalsEmitted);
        auto decode = [&](std::string_view payload) {
            // The first payload is decoded twice, once as the starting state and once as a change.
            // If the first decode fails, the empty result makes decodePayload() answer with a NACK
            // and neither signal goes out.
            if (first && !(start = decoder.superglobals(payload, id, php::Superglobals::init_t{})))
                return std::optional<php::Superglobals>();
            return decoder.superglobals(payload, id, php::Superglobals::change_t{});
        };
        if (auto nack = decodePayload(tell, local, "KITE_SUPERGLOBALS", m_tracker, id, decode,
                                      [&](const php::Superglobals& changed) {
                                          // The starting state goes out before the change. A
                                          // request's first message thus gives both signals and a
                                          // second one only the change; the same holds for a first
                                          // one that follows MON_SERVER_VARS, which sets the same
                                          // flag.
                                          if (start) {
                                              emit php_superglobals(charged(*start, charge));
                                              // `request` may be stale after the decode, so the
                                              // flag is set through a new lookup. Set only on
                                              // delivery, it leaves a failed first payload free to
                                              // be followed by a good one.
                                              if (RequestTracker::TrackedRequest* tracked = m_tracker.find(id))
                                                  tracked->flags |= RequestTracker::SuperglobalsEmitted;
                                          }
                                          emit php_superglobals_changed(charged(changed, charge));
                                      }))
            return nack;
        break;
    }
    case MessageType::KITE_RESPONSE_HEADERS:
        // The decode lambda uses only the payload, the id and the constant decoder, so it can run
        // without the link lock. The three cases after this one are built the same way.
        if (auto nack = decodePayload(
                tell, local, "KITE_RESPONSE_HEADERS", m_tracker, id, [&](std::string_view payload) { return decoder.responseHeaders(payload, id); },
                [&](const php::ResponseHeaders& headers) { emit php_response_headers(charged(headers, charge)); }))
            return nack;
        break;
    case MessageType::KITE_REQUEST_HEADERS:
        if (auto nack = decodePayload(
                tell, local, "KITE_REQUEST_HEADERS", m_tracker, id, [&](std::string_view payload) { return decoder.requestHeaders(payload, id); },
                [&](const php::RequestHeaders& headers) { emit php_request_headers(charged(headers, charge)); }))
            return nack;
        break;
    case MessageType::KITE_RAW_POST_DATA:
        if (auto nack = decodePayload(
                tell, local, "KITE_RAW_POST_DATA", m_tracker, id, [&](std::string_view payload) { return decoder.postData(payload, id); },
                [&](const php::PostData& data) { emitPostData(charged(data, charge)); }))
            return nack;
        break;
    case MessageType::KITE_RESPONSE_BODY:
        if (auto nack = decodePayload(
                tell, local, "KITE_RESPONSE_BODY", m_tracker, id, [&](std::string_view payload) { return decoder.responseBody(payload, id); },
                [&](const php::ResponseBody& body) { emitResponseBody(charged(body, charge)); }))
            return nack;
        break;
    case MessageType::KITE_SQL_CONNECTIONS: {
        pb::SqlConnections msg;
        const LinkLock::FreedOutside freed(msg);
        if (auto nack = parseBoundedPayload(tell, local, msg, shapes::legacySqlConnections(), bound, "KITE_SQL_CONNECTIONS", m_tracker, id))
            return nack;
        // Nothing is emitted here: the connections wait in the tracked request for its queries,
        // and a later message replaces them.
        if (RequestTracker::TrackedRequest* tracked = m_tracker.find(id)) {
            tracked->sql_connections = kite::SqlConnections(msg);
            // The charge is stored beside the data it pays for, so that both stay for the same
            // time; replacing one without the other would leave the count wrong.
            tracked->sql_connections_charge = charge;
        }
        break;
    }
    case MessageType::KITE_SQL_TRANSACTIONS: {
        pb::SqlTransactions msg;
        const LinkLock::FreedOutside freed(msg);
        if (auto nack = parseBoundedPayload(tell, local, msg, shapes::legacySqlTransactions(), bound, "KITE_SQL_TRANSACTIONS", m_tracker, id))
            return nack;
        // Kept like the connections, with a charge of its own, until the queries are built.
        if (RequestTracker::TrackedRequest* tracked = m_tracker.find(id)) {
            tracked->sql_transactions = kite::SqlTransactions(msg);
            tracked->sql_transactions_charge = charge;
        }
        break;
    }
    default: { // KITE_SQL_QUERIES
        pb::SqlQueries msg;
        const LinkLock::FreedOutside freed(msg);
        if (auto nack = parseBoundedPayload(tell, local, msg, shapes::legacySqlQueries(), bound, "KITE_SQL_QUERIES", m_tracker, id))
            return nack;
        // The queries are built with the connections and transactions stored up to now, so a node
        // has to send those first. The charge passed on covers this frame only; the stored parts
        // keep theirs in the tracker.
        if (const RequestTracker::TrackedRequest* tracked = m_tracker.find(id))
            emit kite_sql_queries(charged(kite::SqlQueries(msg, id, tracked->sql_connections, tracked->sql_transactions), charge));
        break;
    }
    }
    return makeAck();
}

// Handles two different things: the server variables, which are request data and go out once as
// the request's superglobals, and the events, which are charged as monitoring data and checked
// against their message type.
MessagePtr SocketServer::handleMonitorMessage(Orrery::Message& frame, const QString& peer)
{
    const Teller tell{m_nodeWarnings, peer};
    Orrery::Message local;
    int type = 0;
    RequestId id;
    if (auto nack = openRequestFrame(tell, frame, local, kMonitorTexts, type, id))
        return nack;
    // Read only before the first chargeOf(), which may release the link lock; later code looks the
    // request up again.
    RequestTracker::TrackedRequest* request = m_tracker.find(id);
    if (!request) {
        VLOG_NODE(tell, "Messages for an unknown request ID", kMonitorTexts.unknownId, type, id.value());
        return makeNack("Unknown request ID");
    }

    if (MessageType(type) == MessageType::MON_SERVER_VARS) {
        // Only the request's first superglobals count; later ones are not even parsed.
        if (request->flags & RequestTracker::SuperglobalsEmitted)
            return makeAck();
        // The request's superglobals, as the history stores them.
        RequestTracker::Admitted admitted =
            m_tracker.admitData(id, type, chargeOf(local, m_args->maxRequestDataChars), false, peer);
        if (!admitted.charge)
            return makeNack(admitted.refusal);
        const Orrery::Charge charge = std::move(admitted.charge);
        const orrery::data::php::BoundedDecoder decoder(m_args->maxRequestDataChars);
        if (auto nack = decodePayload(
                tell, local, "MON_SERVER_VARS", m_tracker, id, [&](std::string_view payload) { return decoder.serverVariables(payload, id); },
                [&](const orrery::data::php::Superglobals& variables) { emit php_superglobals(charged(variables, charge)); }))
            return nack;
        // Reached only after a successful decode, so a payload that was refused leaves the flag
        // unset and a later one can still supply the variables.
        if (RequestTracker::TrackedRequest* tracked = m_tracker.find(id))
            tracked->flags |= RequestTracker::SuperglobalsEmitted;
        return makeAck();
    }

    // An event of a request whose start data was refused would be stored without its request.
    if (!m_tracker.acceptsEvents(id)) {
        // To the node this looks the same as a request that was never tracked, with the same text
        // and the same warning key.
        VLOG_NODE(tell, "Messages for an unknown request ID", kMonitorTexts.unknownId, type, id.value());
        return makeNack("Unknown request ID");
    }
    // Goes to the storage gate directly, under the kind for events, and not through admitData() as
    // the server variables do: the two kinds are admitted and refused separately.
    const Orrery::Charge charge =
        m_tracker.storage().admit(StorageGate::Kind::MonitoringEvent, chargeOf(local, m_args->maxRequestDataChars), peer, id.value());
    if (!charge)
        return makeNack(m_tracker.storage().refusal(StorageGate::Kind::MonitoringEvent));
    vorn::protobuf::Monitor::Event msg;
    const LinkLock::FreedOutside freed(msg);
    if (auto nack = parseBoundedPayload(tell, local, msg, orrery::data::shapes::legacyMonitorEvent(), m_args->maxRequestDataChars,
                                        "MON_EVENT", m_tracker, id))
        return nack;
    const orrery::data::monitor::Event event = charged(orrery::data::monitor::Event(msg, id), charge);
    // An event whose own type does not match its message type is dropped, but still acknowledged,
    // so the node gets no NACK for it.
    if (checkMonitorEventType(tell, MessageType(type), event))
        emit monitor_event(event);
    return makeAck();
}

namespace {

// Compares the type inside the event with the one in the frame header. Only an unknown type is
// logged; a known type in the wrong message, such as a slow request sent as MON_PHP_ERROR, just
// gives false.
bool checkMonitorEventType(const Teller& tell, MessageType type, const orrery::data::monitor::Event& event)
{
    using Event = orrery::data::monitor::detail::Event;
    if (event->type == Event::UnknownType) {
        VLOG_NODE(tell, "Monitoring events of an invalid type", "Invalid type of the monitoring event \"{}\"",
                  Orrery::log_text(event->name));
        return false;
    }
    switch (type) {
    case MessageType::MON_FUNCTION_ERROR: return event->type == Event::FunctionErrorType;
    case MessageType::MON_FUNCTION_SLOW_EXEC: return event->type == Event::SlowFunctionExecType;
    case MessageType::MON_PHP_ERROR: return event->type == Event::PhpErrorType;
    case MessageType::MON_REQUEST_SLOW_EXEC: return event->type == Event::SlowRequestType;
    case MessageType::MON_REQUEST_HIGH_MEM_USAGE: return event->type == Event::HighMemoryUsageType;
    case MessageType::MON_CUSTOM: return event->type == Event::CustomEventType;
    default: return false;
    }
}

} // namespace

// Handles a dump's announcement, its header and its two kinds of data. DumpIntake gives the
// verdict on header and chunks, and this method turns it into a reply and into signals, so that
// the consumer drops what the intake no longer holds open.
MessagePtr SocketServer::handleCodeTraceMessage(Orrery::Message& frame, const QString& peer)
{
    const Teller tell{m_nodeWarnings, peer};
    Orrery::Message local;
    int type = 0;
    RequestId id;
    if (auto nack = openRequestFrame(tell, frame, local, kCodeTraceTexts, type, id))
        return nack;

    namespace ct = orrery::data::codetrace;
    // Answered before any lookup: the announcement opens no dump and is passed on for any id in
    // the valid range.
    if (MessageType(type) == MessageType::CT_REQUESTED) {
        emit codetrace_requested(id);
        return makeAck();
    }
    // A dump belongs to a request in progress: one that never started, or has ended, opens nothing;
    // nor does one whose start data was not taken (refused, or never sent).
    DumpIntake& dumps = m_tracker.dumps();
    const RequestTracker::TrackedRequest* request = m_tracker.heard(id);
    if (!request)
        return makeNack(*dumps.refuseUnknown(id.value()).refusal);
    if (MessageType(type) == MessageType::CT_HEADER) {
        // Asked of the header alone, since that is the part that opens a dump; the chunks are
        // judged by admitChunk() against what was opened.
        if (!(request->flags & RequestTracker::StartTaken))
            return makeNack(*dumps.refuseUnknown(id.value()).refusal);
        vorn::protobuf::CT::Header msg;
        if (auto nack = parsePayload(tell, local, msg, "CT_HEADER"))
            return nack;
        ct::Header header(msg, id);
        // The request pointer is still good here, because parsing the header did not release the
        // link lock.
        const DumpIntake::Verdict verdict = dumps.admitHeader(request->node, header, peer);
        // Concerns another dump than the one in hand, and is told before the refusal is looked at:
        // the consumer must drop the evicted dump whatever becomes of this header.
        if (verdict.evicted)
            emit codetrace_refused(RequestId(*verdict.evicted));
        if (verdict.refusal)
            return makeNack(*verdict.refusal);
        // Must come before the signal: the receivers' record has to carry the place, or it would
        // be given up when `verdict` goes at the end of this block.
        header.hold(verdict.place);
        emit codetrace_header(header);
        return makeAck();
    }
    const bool add = MessageType(type) == MessageType::CT_ADD_DATA;
    // Worked out before the frame is taken below. openRequestFrame() has already refused frames
    // shorter than the header, so the lowest value is 0, for a chunk without data; the subtraction
    // is signed all the same.
    const qint64 size = qint64(local.size()) - qint64(Orrery::Message::RequestHeaderSize);
    // A legacy chunk is one frame: it ends its part.
    const DumpIntake::Verdict verdict = dumps.admitChunk(id.value(), add, std::max<qint64>(size, 0), true);
    if (verdict.refusal) {
        // Sent only when the refusal ended an open dump, for which the consumer may already hold a
        // header or chunks; other refusals leave it nothing to drop.
        if (verdict.rollBack)
            emit codetrace_refused(id);
        return makeNack(*verdict.refusal);
    }
    // The record keeps the received frame; its bytes are never copied.
    if (add)
        emit codetrace_add_data(ct::AddData(local.take(), id, int64_t(Orrery::Message::RequestHeaderSize), dumps.inFlight()));
    else
        emit codetrace_data(ct::Data(local.take(), id, int64_t(Orrery::Message::RequestHeaderSize), dumps.inFlight()));
    return makeAck();
}

} // namespace ZMQ
