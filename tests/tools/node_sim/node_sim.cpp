/*
 * Plays the part of a node towards the daemon: it builds binary frames around protobuf payloads,
 * sends them over a ZeroMQ REQ socket and decodes the replies. Steps come from parseScript(),
 * fullRequest() or codeTraceSteps(), with sample payloads from defaultPayload() where no others
 * are given. LegacyNode::play() sends the steps in order, buildFrame() adding the header unless a
 * step carries raw bytes. The state kept between exchanges is the request id, taken from a
 * REQUEST_ID reply and put into later frames that need one, so asking for an id has to come before
 * them.
 */
#include "node_sim.h"

#include "vorn/config.pb.h"
#include "vorn/ct.pb.h"
#include "vorn/jq.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/login.pb.h"
#include "vorn/monitor.pb.h"
#include "vorn/vornphp.pb.h"

#include "ct_fixtures.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <unistd.h>

namespace nodesim {

namespace {

// Reads size bytes, most significant first; the caller makes sure that they exist. At most 8 fit
// the result. The bytes 00 00 01 02 with size 4 give 258.
uint64_t bigEndian(const uint8_t* p, int size)
{
    uint64_t v = 0;
    for (int i = 0; i < size; ++i)
        v = v << 8 | p[i];
    return v;
}

struct Named {
    const char* name;
    uint16_t type;
};

// Searched from the top in both directions, by typeByName() and typeName(). A type without a row
// here cannot be named in a script and is printed by its number.
const Named kNames[] = {
    {"LOGIN", LOGIN}, {"LOGIN_CONFIG", LOGIN_CONFIG}, {"ACK", ACK}, {"NACK", NACK},
    {"GET_REQUEST_ID", GET_REQUEST_ID}, {"REQUEST_ID", REQUEST_ID}, {"GET_CONF_ID", GET_CONF_ID},
    {"CONF_ID", CONF_ID}, {"GET_CONF", GET_CONF}, {"CONF", CONF}, {"RINIT", RINIT}, {"RINIT_DATA", RINIT_DATA},
    {"RSHUTDOWN_DATA", RSHUTDOWN_DATA}, {"RSHUTDOWN", RSHUTDOWN}, {"KITE_FUNCTIONS", KITE_FUNCTIONS},
    {"KITE_ERROR", KITE_ERROR}, {"KITE_STORAGE", KITE_STORAGE}, {"KITE_SUPERGLOBALS", KITE_SUPERGLOBALS},
    {"KITE_RESPONSE_HEADERS", KITE_RESPONSE_HEADERS}, {"KITE_REQUEST_HEADERS", KITE_REQUEST_HEADERS},
    {"KITE_RAW_POST_DATA", KITE_RAW_POST_DATA}, {"KITE_RESPONSE_BODY", KITE_RESPONSE_BODY},
    {"KITE_SQL_CONNECTIONS", KITE_SQL_CONNECTIONS}, {"KITE_SQL_TRANSACTIONS", KITE_SQL_TRANSACTIONS},
    {"KITE_SQL_QUERIES", KITE_SQL_QUERIES}, {"MON_SERVER_VARS", MON_SERVER_VARS},
    {"MON_FUNCTION_ERROR", MON_FUNCTION_ERROR}, {"MON_FUNCTION_SLOW_EXEC", MON_FUNCTION_SLOW_EXEC},
    {"MON_PHP_ERROR", MON_PHP_ERROR}, {"MON_REQUEST_SLOW_EXEC", MON_REQUEST_SLOW_EXEC},
    {"MON_REQUEST_HIGH_MEM_USAGE", MON_REQUEST_HIGH_MEM_USAGE}, {"MON_CUSTOM", MON_CUSTOM},
    {"CT_REQUESTED", CT_REQUESTED}, {"CT_HEADER", CT_HEADER}, {"CT_DATA", CT_DATA}, {"CT_ADD_DATA", CT_ADD_DATA},
    {"HAS_QUEUE", HAS_QUEUE}, {"GET_QUEUES", GET_QUEUES}, {"JQ_QUEUES", JQ_QUEUES}, {"CREATE_QUEUE", CREATE_QUEUE},
    {"JQ_QUEUE", JQ_QUEUE}, {"MODIFY_QUEUE", MODIFY_QUEUE}, {"DELETE_QUEUE", DELETE_QUEUE},
    {"IS_QUEUE_SUSPENDED", IS_QUEUE_SUSPENDED}, {"SUSPEND_QUEUE", SUSPEND_QUEUE}, {"RESUME_QUEUE", RESUME_QUEUE},
    {"SCHEDULE_JOB", SCHEDULE_JOB}, {"JQ_JOB", JQ_JOB}, {"JOB_SCHEDULED_EVENT", JOB_SCHEDULED_EVENT},
    {"GET_JOBS", GET_JOBS}, {"JQ_JOBS", JQ_JOBS}, {"DELETE_JOB", DELETE_JOB}, {"JQ_RESULT", JQ_RESULT},
    {"JQ_DONE", JQ_DONE},
};

// The bytes are read as unsigned, since a plain char of 0xFF may be negative and would then spread
// its sign over the higher bits.
uint32_t readBE32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

void appendBE32(std::string& out, uint32_t v)
{
    // The shifts 24, 16, 8 and 0 put the highest byte first: 0x01020304 is appended as 01 02 03
    // 04, the order that readBE32() expects.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char((v >> shift) & 0xFF));
}

// The type number has to match the field that is filled: 3 goes with text here, while jqAttrList()
// pairs 2 with a bool, 4 with an integer and 7 with a time.
void setString(vorn::protobuf::VornPHP::VVal* value, const std::string& text)
{
    value->set_type(3);
    value->set_string_value(text);
}

void setNow(google::protobuf::Timestamp* t)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    t->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// What measure means depends on the event type: milliseconds for 0 and 2, the memory usage for 3,
// the error type for 4. The other types ignore it. Without a measure each of those four gets a
// fixed sample value.
std::string monitorEvent(int eventType, const std::string& name = "node-sim event",
                         std::optional<int64_t> measure = std::nullopt)
{
    vorn::protobuf::Monitor::Event event;
    event.set_name(name);
    event.set_type(eventType);
    setNow(event.mutable_time());
    auto* fn = event.mutable_function();
    fn->set_function_name("handle");
    fn->set_file_name("/srv/app/index.php");
    fn->set_line(12);
    switch (eventType) {
    case 0:
    case 2:
        if (measure) {
            // A duration is split into whole seconds and the rest in nanoseconds: a measure of
            // 1500 gives 1 second and 500000000 nanoseconds. The rest stays below one second, so
            // it fits 32 bits.
            event.mutable_duration()->set_seconds(*measure / 1000);
            event.mutable_duration()->set_nanos(int32_t(*measure % 1000) * 1000000);
        } else {
            event.mutable_duration()->set_nanos(250000000);
        }
        break;
    case 3: event.set_memory_usage(measure.value_or(256 << 20)); break;
    case 4: {
        auto* e = event.mutable_php_error();
        e->set_error_type(int32_t(measure.value_or(2)));
        e->set_error_type_str("E_WARNING");
        e->set_message("Division by zero");
        e->set_file_name("/srv/app/index.php");
        e->set_line(12);
        break;
    }
    case 5: {
        auto* c = event.mutable_custom();
        c->set_type("checkout");
        c->set_text("cart abandoned");
        c->set_severity(1);
        break;
    }
    // Other types, such as 1, have no part of their own and go out with just the name, type, time
    // and function set above.
    default: break;
    }
    return event.SerializeAsString();
}

// Maps the type of a monitor frame to the event type inside its payload. The 8 for all other
// frames also serves parseScript() as the sign that a message is no monitor event.
int announcedEventType(uint16_t type)
{
    switch (type) {
    case MON_FUNCTION_ERROR: return 1;
    case MON_FUNCTION_SLOW_EXEC: return 0;
    case MON_PHP_ERROR: return 4;
    case MON_REQUEST_SLOW_EXEC: return 2;
    case MON_REQUEST_HIGH_MEM_USAGE: return 3;
    case MON_CUSTOM: return 5;
    default: return 8;
    }
}

bool fromHex(const std::string& hex, std::string& out)
{
    // Two digits make one byte, so an odd count is refused before out is touched; "0a1F" gives the
    // bytes 10 and 31. After a later failure out may hold the bytes read so far, and callers must
    // not use it.
    if (hex.size() % 2)
        return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        std::istringstream digits(hex.substr(i, 2));
        if (!(digits >> std::hex >> value))
            return false;
        out.push_back(char(value));
    }
    return true;
}

// A queue is named either by number or by text, and just the matching field is set, so the
// receiver can tell which one was meant.
void setQueue(vorn::protobuf::JQ::QueueId& id, const JqQueue& queue)
{
    if (const auto* number = std::get_if<int64_t>(&queue))
        id.set_id(*number);
    else
        id.set_name(std::get<std::string>(queue));
}

void setJob(vorn::protobuf::JQ::JobId& id, const JqJob& job)
{
    // Queue and job are filled independently, and either may stay unset. When a job has both an id
    // and a name, the id wins and the name is not sent.
    if (job.queue) {
        if (const auto* number = std::get_if<int64_t>(&*job.queue))
            id.set_queue_id(*number);
        else
            id.set_queue_name(std::get<std::string>(*job.queue));
    }
    if (job.id)
        id.set_id(*job.id);
    else if (job.name)
        id.set_name(*job.name);
}

// The representative payload of a job-queue request.
std::string jobQueuePayload(uint16_t type, const std::string& queue, int64_t job, const std::string& url)
{
    // An empty queue name or url means that the script gave none, and a sample stands in.
    // HAS_QUEUE falls back to "__default__", the other requests that name a queue to "node-sim".
    // Types that are not requests of the job queue get an empty payload.
    switch (type) {
    case HAS_QUEUE: return jqQueueId(JqQueue(queue.empty() ? "__default__" : queue));
    case GET_QUEUES: return jqQueueIdList({});
    case CREATE_QUEUE: return jqAttrList({{1, queue.empty() ? "node-sim" : queue}});
    case MODIFY_QUEUE: return jqAttrList({{1, queue.empty() ? "node-sim" : queue}, {2, int64_t(2)}});
    case DELETE_QUEUE:
    case IS_QUEUE_SUSPENDED:
    case SUSPEND_QUEUE:
    case RESUME_QUEUE: return jqQueueId(JqQueue(queue.empty() ? "node-sim" : queue));
    case SCHEDULE_JOB:
        return jqAttrList(jqHttpJob(queue.empty() ? "node-sim" : queue, "node-sim job",
                                    url.empty() ? "http://127.0.0.1/" : url));
    case JOB_SCHEDULED_EVENT:
    case DELETE_JOB: return jqJobId({std::nullopt, job, std::nullopt});
    case GET_JOBS: return jqJobIdList({});
    default: return {};
    }
}

} // namespace

std::string jqAttrList(const JqAttrs& attrs)
{
    vorn::protobuf::JQ::AttrList list;
    auto& map = *list.mutable_attributes();
    for (const auto& [code, value] : attrs) {
        // The map holds one entry per code, so a code listed twice ends up with the type of its
        // last value. The order of the attributes in the list is not kept on the wire.
        vorn::protobuf::VornPHP::VVal& v = map[code];
        if (const auto* number = std::get_if<int64_t>(&value)) {
            v.set_type(4);
            v.set_int_value(*number);
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            v.set_type(2);
            v.set_bool_value(*flag);
        } else if (const auto* time = std::get_if<std::chrono::sys_seconds>(&value)) {
            v.set_type(7);
            v.mutable_timestamp_value()->set_seconds(time->time_since_epoch().count());
        } else {
            setString(&v, std::get<std::string>(value));
        }
    }
    return list.SerializeAsString();
}

// Without a queue no field is set, and such a message serialises to zero bytes. This lets a caller
// send a request that names no queue at all.
std::string jqQueueId(const std::optional<JqQueue>& queue)
{
    vorn::protobuf::JQ::QueueId id;
    if (queue)
        setQueue(id, *queue);
    return id.SerializeAsString();
}

std::string jqQueueIdList(const std::vector<JqQueue>& queues)
{
    vorn::protobuf::JQ::QueueIdList list;
    for (const JqQueue& queue : queues)
        setQueue(*list.add_ids(), queue);
    return list.SerializeAsString();
}

std::string jqJobId(const JqJob& job)
{
    vorn::protobuf::JQ::JobId id;
    setJob(id, job);
    return id.SerializeAsString();
}

// The jobs keep their order. An empty list gives an empty payload, which is what GET_JOBS sends by
// default.
std::string jqJobIdList(const std::vector<JqJob>& jobs)
{
    vorn::protobuf::JQ::JobIdList list;
    for (const JqJob& job : jobs)
        setJob(*list.add_ids(), job);
    return list.SerializeAsString();
}

JqAttrs jqHttpJob(const JqQueue& queue, const std::string& name, const std::string& url)
{
    JqAttrs attrs{{1, int64_t(0)}, {3, name}, {6, url}};
    // The queue goes into attribute 2 as a number or a text, just as the caller gave it. A queue
    // and an attribute value are different variant types, so the value is unpacked and wrapped
    // again.
    if (const auto* number = std::get_if<int64_t>(&queue))
        attrs.emplace_back(2, *number);
    else
        attrs.emplace_back(2, std::get<std::string>(queue));
    return attrs;
}

// The match is exact, upper case included; parseScript() reports a name that is not found as an
// error.
std::optional<uint16_t> typeByName(std::string_view name)
{
    for (const Named& n : kNames)
        if (name == n.name)
            return n.type;
    return std::nullopt;
}

std::string typeName(uint16_t type)
{
    for (const Named& n : kNames)
        if (n.type == type)
            return n.name;
    // Keeps output readable for types that the table lacks: 4000 becomes "TYPE_4000".
    return "TYPE_" + std::to_string(type);
}

// Decides the frame layout: buildFrame() puts four bytes of request id between header and payload
// for these types and for no others. Both ends of the range belong to it. A wrong answer here
// would shift the payload by four bytes.
bool isRequestScoped(uint16_t type)
{
    return (type >= 10 && type <= 35) || type == 48;
}

// Writes one length-delimited protobuf field by hand, so that a payload can be made without its
// message class. Field 1 with 300 bytes starts with 0A for the tag, then AC 02 for the length,
// then the bytes.
std::string lengthField(uint32_t number, std::string_view value)
{
    std::string out;
    auto varint = [&out](uint64_t v) {
        // Each round writes the low seven bits with the top bit set, which says that more follow.
        // 300 gives AC and leaves 2, which is below 0x80 and ends the number.
        for (; v >= 0x80; v >>= 7)
            out.push_back(char(uint8_t(v) | 0x80));
        out.push_back(char(v));
    };
    varint(uint64_t(number) << 3 | 2);
    varint(value.size());
    out.append(value);
    return out;
}

// Adds whole entries while they fit, so the result may be shorter than size but never longer: an
// entry of 4 bytes and a size of 10 give 8 bytes. The entry must have at least one byte, or the
// loop would not end.
std::string repeatedTo(std::string_view entry, std::size_t size)
{
    std::string out;
    out.reserve(size);
    while (out.size() + entry.size() <= size)
        out.append(entry);
    return out;
}

// The header has 12 bytes: version and type share the first two, then come six bytes of time and
// four of api. With version 1 and type 0x123 the frame starts with 11 23. The reserve of 16 counts
// the request id as well.
std::string buildFrame(uint16_t type, std::optional<int32_t> requestId, std::string_view payload, int version,
                       uint32_t api)
{
    std::string out;
    out.reserve(16 + payload.size());
    out.push_back(char(((version & 0x0F) << 4) | ((type >> 8) & 0x0F)));
    out.push_back(char(type & 0xFF));
    // The time is in whole seconds, cut to its low 48 bits and written highest byte first;
    // Reply::time() reads the same six bytes back.
    const uint64_t seconds = uint64_t(::time(nullptr));
    for (int shift = 40; shift >= 0; shift -= 8)
        out.push_back(char((seconds >> shift) & 0xFF));
    appendBE32(out, api);
    // A request id passed for another type is dropped. A type that needs one but got none carries
    // 0, so the layout stays the same.
    if (isRequestScoped(type))
        appendBE32(out, uint32_t(requestId.value_or(0)));
    out.append(payload);
    return out;
}

uint16_t Reply::type() const
{
    // Fewer than 12 bytes are no complete header. 0xFFFF cannot be mistaken for a real type,
    // because the mask leaves at most 0x0FFF.
    if (bytes.size() < 12)
        return 0xFFFF;
    return uint16_t(((uint8_t(bytes[0]) << 8) | uint8_t(bytes[1])) & 0x0FFF);
}

// The view points into bytes and is valid only while this reply lives unchanged. It starts right
// after the header, so for REQUEST_ID it begins with the id itself.
std::string_view Reply::payload() const
{
    return bytes.size() <= 12 ? std::string_view() : std::string_view(bytes).substr(12);
}

// Empty text can mean three things: the reply is no NACK, its payload does not parse, or the NACK
// has no text. Check type() to tell them apart.
std::string Reply::nackText() const
{
    if (type() != NACK)
        return {};
    vorn::protobuf::VornPHP::Error error;
    const std::string_view p = payload();
    return error.ParseFromArray(p.data(), int(p.size())) ? error.text() : std::string();
}

int32_t Reply::nackCode() const
{
    if (type() != NACK)
        return -1;
    vorn::protobuf::VornPHP::Error error;
    const std::string_view p = payload();
    // has_code() separates a NACK without a code, which gives -1, from one whose code is 0.
    return error.ParseFromArray(p.data(), int(p.size())) && error.has_code() ? error.code() : -1;
}

int Reply::headerVersion() const
{
    // The version sits in the upper four bits of the first byte; the lower four belong to the
    // type.
    return bytes.size() < 12 ? -1 : uint8_t(bytes[0]) >> 4;
}

int64_t Reply::time() const
{
    if (bytes.size() < 12)
        return -1;
    int64_t seconds = 0;
    for (int i = 2; i < 8; ++i)
        seconds = (seconds << 8) | uint8_t(bytes[std::size_t(i)]);
    return seconds;
}

uint32_t Reply::api() const
{
    return bytes.size() < 12 ? 0 : readBE32(bytes.data() + 8);
}

// An empty payload can parse as a message with default values, so true does not prove that the
// reply has the expected type. Check type() first.
bool Reply::parse(google::protobuf::MessageLite& out) const
{
    const std::string_view p = payload();
    return out.ParseFromArray(p.data(), int(p.size()));
}

// The id is not protobuf but four plain bytes behind the header, hence the minimum of 16. A reply
// of another type or a shorter one gives 0.
int32_t Reply::requestId() const
{
    return type() == REQUEST_ID && bytes.size() >= 16 ? int32_t(readBE32(bytes.data() + 12)) : 0;
}

std::string Reply::pubEndpoint() const
{
    if (type() != LOGIN_CONFIG)
        return {};
    vorn::protobuf::Login::Config config;
    const std::string_view p = payload();
    return config.ParseFromArray(p.data(), int(p.size())) ? config.pub_uri() : std::string();
}

// Makes a one-line summary for people to read. Whether a payload parsed is not reported: the line
// shows whatever fields the message holds afterwards.
std::string Reply::describe() const
{
    const uint16_t t = type();
    switch (t) {
    case NACK: return "NACK '" + nackText() + "'";
    case REQUEST_ID: return "REQUEST_ID " + std::to_string(requestId());
    case LOGIN_CONFIG: return "LOGIN_CONFIG " + pubEndpoint();
    case CONF_ID:
    case CONF: {
        vorn::protobuf::Config::Set set;
        const std::string_view p = payload();
        set.ParseFromArray(p.data(), int(p.size()));
        return typeName(t) + " " + std::to_string(set.conf_id()) + " (" + std::to_string(set.namespaces_size()) +
               " namespaces)";
    }
    case JQ_RESULT: {
        vorn::protobuf::JQ::Result result;
        parse(result);
        return std::string("JQ_RESULT ") + (result.value() ? "true" : "false");
    }
    case JQ_QUEUES: {
        vorn::protobuf::JQ::QueueList list;
        parse(list);
        return "JQ_QUEUES " + std::to_string(list.queues_size());
    }
    case JQ_QUEUE: {
        vorn::protobuf::JQ::Queue queue;
        parse(queue);
        return "JQ_QUEUE " + std::to_string(queue.id()) + " '" + queue.name() + "'";
    }
    case JQ_JOB: {
        vorn::protobuf::JQ::Job job;
        parse(job);
        return "JQ_JOB " + std::to_string(job.job_id());
    }
    case JQ_JOBS: {
        vorn::protobuf::JQ::JobList list;
        parse(list);
        return "JQ_JOBS " + std::to_string(list.jobs_size());
    }
    // type() gives this value for a reply too short for a header, so its length is the one thing
    // worth printing.
    case 0xFFFF: return "invalid reply of " + std::to_string(bytes.size()) + " bytes";
    default: return typeName(t);
    }
}

std::string rinitData(const std::string& hostname, const std::string& kiteToken)
{
    vorn::protobuf::VornPHP::RInitData data;
    data.set_method("POST");
    data.set_target("/checkout.php?step=2");
    data.set_node_name(hostname);
    data.mutable_php_version()->set_major(8);
    data.mutable_php_version()->set_minor(2);
    data.mutable_php_version()->set_release(7);
    setNow(data.mutable_time());
    data.set_pid(int32_t(::getpid()));
    // An empty token leaves the field out instead of sending an empty one, so a request without a
    // token looks like one that never had it.
    if (!kiteToken.empty())
        data.set_kite_token(kiteToken);
    return data.SerializeAsString();
}

// Gives a small but plausible payload for each type. A negative eventType lets a monitor event
// follow its frame type; any other value replaces it, even one that contradicts the frame. The
// hostname is used by LOGIN and RINIT_DATA alone.
std::string defaultPayload(uint16_t type, const std::string& hostname, int eventType)
{
    namespace kite = vorn::protobuf::Kite;
    switch (type) {
    case LOGIN: {
        vorn::protobuf::Login::Login login;
        login.set_hostname(hostname);
        return login.SerializeAsString();
    }
    case RINIT_DATA: return rinitData(hostname, std::string());
    case RSHUTDOWN_DATA: {
        vorn::protobuf::VornPHP::RShutdownData data;
        data.mutable_duration()->set_nanos(42000000);
        // Usage, peak and limit are 2, 3 and 128 MiB, rising in that order as in a real request.
        data.set_memory_usage(2 << 20);
        data.set_memory_peak_usage(3 << 20);
        data.set_memory_limit(128 << 20);
        data.set_http_response_code(200);
        return data.SerializeAsString();
    }
    case KITE_FUNCTIONS: {
        kite::Functions functions;
        auto* f = functions.add_function();
        f->set_name("App\\Cart::total");
        f->set_file_name("/srv/app/Cart.php");
        // The inclusive time of 1.5 ms covers the exclusive 0.5 ms; keep it the larger one when
        // changing the sample.
        f->mutable_time_inclusive()->set_nanos(1500000);
        f->mutable_time_exclusive()->set_nanos(500000);
        f->set_function_type(1);
        f->set_times_called(3);
        f->set_line_start(10);
        f->set_line_end(30);
        return functions.SerializeAsString();
    }
    case KITE_ERROR: {
        kite::Error error;
        error.set_type_or_class("E_WARNING");
        error.set_file_name("/srv/app/Cart.php");
        error.set_message("Undefined variable $total");
        setNow(error.mutable_time());
        error.set_severity(1);
        error.set_error_type(2);
        error.set_line(17);
        return error.SerializeAsString();
    }
    case KITE_STORAGE: {
        kite::Storage storage;
        storage.set_name_space("session");
        auto* e = storage.add_entry();
        e->set_key("cart");
        e->add_data(R"({"items":3})"); // one JSON text, as the application stores it
        return storage.SerializeAsString();
    }
    case KITE_SUPERGLOBALS: {
        kite::Superglobals globals;
        auto* entry = globals.add_entry();
        entry->set_name("_SERVER");
        auto* v = entry->add_variable();
        v->set_name("REQUEST_URI");
        setString(v->mutable_value(), "/checkout.php?step=2");
        return globals.SerializeAsString();
    }
    case KITE_RESPONSE_HEADERS: {
        kite::ResponseHeaders headers;
        headers.add_header("Content-Type: text/html; charset=UTF-8");
        return headers.SerializeAsString();
    }
    case KITE_REQUEST_HEADERS: {
        kite::RequestHeaders headers;
        headers.add_header("Host: shop.example");
        headers.add_header("Accept: text/html");
        return headers.SerializeAsString();
    }
    case KITE_RAW_POST_DATA: {
        kite::RawPostData post;
        post.set_content_type("application/x-www-form-urlencoded");
        post.set_data("item=42&qty=1");
        // The exact length of the text above: 7 characters for "item=42", one for "&" and 5 for
        // "qty=1". It has to change along with the data.
        post.set_content_length(13);
        return post.SerializeAsString();
    }
    case KITE_RESPONSE_BODY: {
        kite::ResponseBody body;
        body.set_content_type("text/html");
        body.set_body("<html><body>ok</body></html>");
        return body.SerializeAsString();
    }
    case KITE_SQL_CONNECTIONS: {
        kite::SqlConnections connections;
        auto* c = connections.add_connection();
        c->set_id(1);
        c->set_type(0);
        c->set_dsn("mysql:host=db;dbname=shop");
        return connections.SerializeAsString();
    }
    case KITE_SQL_TRANSACTIONS: {
        kite::SqlTransactions transactions;
        auto* t = transactions.add_transaction();
        t->set_id(1);
        t->mutable_duration()->set_nanos(3000000);
        t->set_rows(1);
        return transactions.SerializeAsString();
    }
    case KITE_SQL_QUERIES: {
        kite::SqlQueries queries;
        auto* q = queries.add_query();
        // Both ids refer to the samples for KITE_SQL_CONNECTIONS and KITE_SQL_TRANSACTIONS, which
        // use id 1, so the three payloads fit together within one request.
        q->set_connection_id(1);
        q->set_transaction_id(1);
        q->set_sql_query("SELECT price FROM items WHERE id = 42");
        q->mutable_duration()->set_nanos(800000);
        q->set_query_type(0);
        q->set_status(0);
        q->set_rows(1);
        return queries.SerializeAsString();
    }
    case MON_SERVER_VARS: {
        vorn::protobuf::Monitor::Superglobals globals;
        auto* entry = globals.add_entry();
        entry->set_name("_SERVER");
        auto* v = entry->add_variable();
        v->set_name("REQUEST_METHOD");
        setString(v->mutable_value(), "POST");
        return globals.SerializeAsString();
    }
    case MON_FUNCTION_ERROR:
    case MON_FUNCTION_SLOW_EXEC:
    case MON_PHP_ERROR:
    case MON_REQUEST_SLOW_EXEC:
    case MON_REQUEST_HIGH_MEM_USAGE:
    case MON_CUSTOM:
        return monitorEvent(eventType >= 0 ? eventType : announcedEventType(type));
    case CT_HEADER:
    case CT_DATA:
    case CT_ADD_DATA: {
        // The request id of the dump's header is the frame's: the daemon lays it in.
        static const std::vector<Step> upload = codeTraceSteps(fixtureDump(0));
        // The index works because codeTraceSteps() returns header, data and added data in the
        // order of these three types. The dump is made once and shared, so the sizes in the header
        // agree with the two parts sent after it.
        return upload[size_t(type - CT_HEADER)].payload;
    }
    // Job-queue requests get their samples here. Types that need no payload, such as ACK or RINIT,
    // end up with an empty one.
    default: return jobQueuePayload(type, {}, 1, {});
    }
}

std::string fixtureDump(uint32_t requestId)
{
    const QByteArray bytes =
        CtTest::makeFixture(QStringLiteral("request"), false).dump(0, requestId, kDumpPhpApiVersion);
    return bytes.toStdString();
}

// Turns the binary header of a dump into the message for CT_HEADER. Numbers of more than one byte
// are big-endian at fixed offsets, the last one ending at byte 35. A dump too short for a header
// gives a message with nothing set, not even the reason.
std::string dumpHeaderPayload(const std::string& dump, int reason)
{
    vorn::protobuf::CT::Header header;
    if (dump.size() < kDumpHeaderSize)
        return header.SerializeAsString();
    const auto* h = reinterpret_cast<const uint8_t*>(dump.data());
    header.set_format_version(h[2]);
    header.set_flags(h[3]);
    header.set_php_api_version(uint32_t(bigEndian(h + 8, 4)));
    header.set_reason(reason);
    // The sizes are passed on as the dump states them, even if its body is shorter, so a truncated
    // dump can be sent with the sizes it claims.
    header.set_data_size(uint32_t(bigEndian(h + 12, 4)));
    header.set_add_data_size(uint32_t(bigEndian(h + 16, 4)));
    header.set_data_address(bigEndian(h + 20, 8));
    header.set_add_data_address(bigEndian(h + 28, 8));
    return header.SerializeAsString();
}

// Gives three steps even when a part is empty. They carry no request id, so the node that plays
// them puts in its current one.
std::vector<Step> codeTraceSteps(const std::string& dump, int reason)
{
    const auto [data, add] = dumpParts(dump);
    return {Step{CT_HEADER, dumpHeaderPayload(dump, reason), std::nullopt, std::nullopt},
            Step{CT_DATA, data, std::nullopt, std::nullopt}, Step{CT_ADD_DATA, add, std::nullopt, std::nullopt}};
}

std::pair<std::string, std::string> dumpParts(const std::string& dump)
{
    if (dump.size() < kDumpHeaderSize)
        return {};
    const auto* h = reinterpret_cast<const uint8_t*>(dump.data());
    const std::string body = dump.substr(kDumpHeaderSize);
    // The stated size is capped at what is there, which also keeps the second substr within range.
    // A size of 100 splits a body of 150 bytes into 100 and 50; a body of 80 bytes gives 80 and an
    // empty second part.
    const size_t dataSize = std::min<size_t>(bigEndian(h + 12, 4), body.size());
    return {body.substr(0, dataSize), body.substr(dataSize)};
}

std::string monitorPayload(int eventType, const std::string& name, std::optional<int64_t> measure)
{
    return monitorEvent(eventType, name, measure);
}

// Reads one message per line: a type name, then key=value options, as in "MON_REQUEST_SLOW_EXEC
// name=slow_page measure=1500". The first bad line discards all steps and sets error if given. A
// script without messages also returns an empty list but leaves error alone, so callers have to
// look at error to tell the two apart.
std::vector<Step> parseScript(std::istream& in, std::string* error)
{
    std::vector<Step> steps;
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = "line " + std::to_string(number) + ": " + why;
        return std::vector<Step>{};
    };
    while (std::getline(in, line)) {
        ++number;
        // The cut comes before the words are split, so a '#' inside an option value, such as a url
        // with a fragment, ends the line too.
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::string name;
        if (!(words >> name))
            continue;
        Step step;
        // RAW bytes are the whole frame, header included, which allows frames that buildFrame()
        // would not make. Words after the digits are ignored.
        if (name == "RAW") {
            std::string hex, bytes;
            if (!(words >> hex) || !fromHex(hex, bytes))
                return fail("RAW needs an even run of hexadecimal digits");
            step.raw = bytes;
            steps.push_back(std::move(step));
            continue;
        }
        const auto type = typeByName(name);
        if (!type)
            return fail("unknown message type " + name);
        step.type = *type;
        // These defaults are set anew for each line, so no option carries over to the next
        // message. A negative eventType or size means that the option was not given.
        std::string host = "node-sim";
        std::string token;
        int eventType = -1;
        long size = -1;
        std::optional<std::string> eventName;
        std::optional<int64_t> measure;
        std::string queue, url;
        int64_t job = 1;
        std::string option;
        while (words >> option) {
            const auto eq = option.find('=');
            if (eq == std::string::npos)
                return fail("option without a value: " + option);
            const std::string key = option.substr(0, eq), value = option.substr(eq + 1);
            try {
                if (key == "id")
                    step.requestId = int32_t(std::stoll(value));
                else if (key == "host")
                    host = value;
                else if (key == "event")
                    eventType = std::stoi(value);
                else if (key == "size")
                    size = std::stol(value);
                else if (key == "token")
                    token = value;
                else if (key == "name") {
                    eventName = value;
                    // Options are split at blanks, so a name writes its spaces as underscores:
                    // "slow_page" becomes "slow page".
                    std::replace(eventName->begin(), eventName->end(), '_', ' ');
                } else if (key == "measure") {
                    measure = std::stoll(value);
                } else if (key == "queue") {
                    queue = value;
                } else if (key == "job") {
                    job = std::stoll(value);
                } else if (key == "url") {
                    url = value;
                } else
                    return fail("unknown option " + key);
            } catch (const std::exception&) {
                // The number conversions throw both for text that is no number and for values out
                // of range; either way the script fails with the option named.
                return fail("bad number in " + option);
            }
        }
        const int announced = announcedEventType(step.type);
        // The first branch that fits builds the payload, and options it does not use are ignored
        // without an error. A size counts just for the two code trace parts, where size=0 gives an
        // empty payload. The job-queue branch relies on those types being numbered without a gap
        // from HAS_QUEUE to JQ_DONE.
        if (size >= 0 && (step.type == CT_DATA || step.type == CT_ADD_DATA))
            step.payload = std::string(std::size_t(size), '\x5A');
        else if (step.type == RINIT_DATA)
            step.payload = rinitData(host, token);
        else if (step.type >= HAS_QUEUE && step.type <= JQ_DONE)
            step.payload = jobQueuePayload(step.type, queue, job, url);
        else if (announced != 8 && (eventName || measure))
            step.payload = monitorPayload(eventType >= 0 ? eventType : announced,
                                          eventName.value_or("node-sim event"), measure);
        else
            step.payload = defaultPayload(step.type, host, eventType);
        steps.push_back(std::move(step));
    }
    return steps;
}

// One web request from start to end. GET_REQUEST_ID must stay first: the steps have no id of their
// own, and play() fills in the one from its answer. The three code trace parts follow CT_REQUESTED
// in the order in which a dump is split.
std::vector<Step> fullRequest()
{
    const uint16_t order[] = {
        GET_REQUEST_ID,        RINIT,                 RINIT_DATA,           KITE_REQUEST_HEADERS, KITE_SUPERGLOBALS,
        KITE_RAW_POST_DATA,    KITE_FUNCTIONS,        KITE_STORAGE,         KITE_SQL_CONNECTIONS, KITE_SQL_TRANSACTIONS,
        KITE_SQL_QUERIES,      KITE_ERROR,            MON_PHP_ERROR,        CT_REQUESTED,         CT_HEADER,
        CT_DATA,               CT_ADD_DATA,           KITE_RESPONSE_HEADERS, KITE_RESPONSE_BODY,  RSHUTDOWN_DATA,
        RSHUTDOWN,
    };
    std::vector<Step> steps;
    for (const uint16_t type : order)
        steps.push_back(Step{type, defaultPayload(type), std::nullopt, std::nullopt});
    return steps;
}

std::vector<Step> fullRequest(const std::string& kiteToken)
{
    std::vector<Step> steps = fullRequest();
    // Only the payload of RINIT_DATA changes, since the token travels there; order and count of
    // the steps stay as they were.
    for (Step& step : steps)
        if (step.type == RINIT_DATA)
            step.payload = rinitData("node-sim", kiteToken);
    return steps;
}

// The context has to outlive the node, which makes new sockets from it after failures. Connecting
// does not wait for the peer, so a finished constructor does not show that a daemon is listening;
// the first exchange does.
LegacyNode::LegacyNode(zmq::context_t& context, std::string endpoint, int timeoutMs)
    : m_context(context), m_endpoint(std::move(endpoint)), m_timeoutMs(timeoutMs)
{
    connect();
}

void LegacyNode::connect()
{
    // Replaces any socket from before, and with it an exchange left half done. The options are set
    // before connect() because ZeroMQ applies several of them just to connections made later.
    m_socket.emplace(m_context, zmq::socket_type::req);
    // Without this, a frame still waiting to be sent could hold up the end of the context.
    m_socket->set(zmq::sockopt::linger, 0);
    // An endpoint that names an IPv6 address ("tcp://[::1]:5555").
    if (m_endpoint.find('[') != std::string::npos)
        m_socket->set(zmq::sockopt::ipv6, true);
    // Without a limit a silent daemon would block the caller forever. Sending and receiving each
    // have their own, so one exchange may take about twice the timeout.
    m_socket->set(zmq::sockopt::rcvtimeo, m_timeoutMs);
    m_socket->set(zmq::sockopt::sndtimeo, m_timeoutMs);
    m_socket->connect(m_endpoint);
}

// Sends one frame and waits for its reply. A timeout and a ZeroMQ error both give nullopt, after
// which the node has a fresh socket and can be used again. The request id survives the reconnect.
std::optional<Reply> LegacyNode::exchange(const std::string& frame)
{
    try {
        if (!m_socket->send(zmq::buffer(frame), zmq::send_flags::none)) {
            connect();
            return std::nullopt;
        }
        zmq::message_t reply;
        if (!m_socket->recv(reply, zmq::recv_flags::none)) {
            // A REQ socket that got no answer cannot send again: start with a fresh one.
            connect();
            return std::nullopt;
        }
        return Reply{reply.to_string()};
    } catch (const zmq::error_t&) {
        connect();
        return std::nullopt;
    }
}

std::optional<Reply> LegacyNode::send(uint16_t type, std::optional<int32_t> requestId, std::string_view payload)
{
    // An id passed in wins even when it is 0, as the test is for presence and not for value.
    // Otherwise the node's current id is used, and buildFrame() leaves it out for types without
    // one.
    return exchange(buildFrame(type, requestId ? requestId : std::optional<int32_t>(m_requestId), payload));
}

std::optional<std::string> LegacyNode::login(const std::string& hostname)
{
    const auto reply = send(LOGIN, std::nullopt, defaultPayload(LOGIN, hostname));
    // A refusal such as NACK looks the same to the caller as no answer. Use send() to see the
    // reply itself.
    if (!reply || reply->type() != LOGIN_CONFIG)
        return std::nullopt;
    return reply->pubEndpoint();
}

std::optional<int32_t> LegacyNode::getRequestId()
{
    const auto reply = send(GET_REQUEST_ID);
    if (!reply || reply->type() != REQUEST_ID)
        return std::nullopt;
    // Stored just after a proper answer, so a failed call leaves the earlier id in force for later
    // frames.
    m_requestId = reply->requestId();
    return m_requestId;
}

std::optional<Reply> LegacyNode::jobQueue(uint16_t type, const google::protobuf::MessageLite& payload)
{
    return jobQueue(type, payload.SerializeAsString());
}

// Takes bytes that are already serialised, so a caller can also send a payload that is no valid
// message.
std::optional<Reply> LegacyNode::jobQueue(uint16_t type, std::string_view payload)
{
    return send(type, std::nullopt, payload);
}

// Returns one entry per step, at the same index, so replies can be matched to steps. A step
// without an answer leaves an empty entry and does not stop the rest.
std::vector<std::optional<Reply>> LegacyNode::play(const std::vector<Step>& steps)
{
    std::vector<std::optional<Reply>> replies;
    replies.reserve(steps.size());
    for (const Step& step : steps) {
        std::optional<Reply> reply =
            step.raw ? exchange(*step.raw) : send(step.type, step.requestId, step.payload);
        // Steps do not go through getRequestId(), so the id is picked up here, from raw frames
        // too. With a script of GET_REQUEST_ID, RINIT and an answer of 7, the RINIT frame carries
        // 7 unless its step sets an id.
        if (reply && reply->type() == REQUEST_ID)
            m_requestId = reply->requestId();
        replies.push_back(std::move(reply));
    }
    return replies;
}

} // namespace nodesim
