#pragma once
// A simulated PHP node: a real ZeroMQ REQ peer that speaks the legacy frame protocol of the node
// link. It writes and reads frames on its own (it shares no code with the daemon), builds the
// payloads of every request-data message, and plays scripts of messages, such as one whole PHP
// request. Used by the end-to-end tests, the node-link benchmark and the node_sim command.

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace nodesim {

constexpr uint32_t kApiVersion = 20250603;
constexpr int kHeaderVersion = 3;

// Legacy message types by their protocol names.
enum Type : uint16_t {
    LOGIN = 0, LOGIN_CONFIG = 1, ACK = 2, NACK = 3, GET_REQUEST_ID = 4, REQUEST_ID = 5, GET_CONF_ID = 6,
    CONF_ID = 7, GET_CONF = 8, CONF = 9, RINIT = 10, RINIT_DATA = 11, RSHUTDOWN_DATA = 12, RSHUTDOWN = 13,
    KITE_FUNCTIONS = 14, KITE_ERROR = 15, KITE_STORAGE = 16, KITE_SUPERGLOBALS = 17, KITE_RESPONSE_HEADERS = 18,
    KITE_REQUEST_HEADERS = 19, KITE_RAW_POST_DATA = 20, KITE_RESPONSE_BODY = 21, KITE_SQL_CONNECTIONS = 22,
    KITE_SQL_TRANSACTIONS = 23, KITE_SQL_QUERIES = 24, MON_SERVER_VARS = 25, MON_FUNCTION_ERROR = 26,
    MON_FUNCTION_SLOW_EXEC = 27, MON_PHP_ERROR = 28, MON_REQUEST_SLOW_EXEC = 29, MON_REQUEST_HIGH_MEM_USAGE = 30,
    MON_CUSTOM = 31, CT_REQUESTED = 32, CT_HEADER = 33, CT_DATA = 34, CT_ADD_DATA = 35, HAS_QUEUE = 36,
    GET_QUEUES = 37, JQ_QUEUES = 38, CREATE_QUEUE = 39, JQ_QUEUE = 40, MODIFY_QUEUE = 41, DELETE_QUEUE = 42,
    IS_QUEUE_SUSPENDED = 43, SUSPEND_QUEUE = 44, RESUME_QUEUE = 45, SCHEDULE_JOB = 46, JQ_JOB = 47,
    JOB_SCHEDULED_EVENT = 48, GET_JOBS = 49, JQ_JOBS = 50, DELETE_JOB = 51, JQ_RESULT = 52, JQ_DONE = 53,
};

std::optional<uint16_t> typeByName(std::string_view name);
std::string typeName(uint16_t type);
// Types 10 to 35 and 48 carry a request id after the header.
bool isRequestScoped(uint16_t type);

// One legacy frame. `requestId` is written for request-scoped types only (0 when absent).
std::string buildFrame(uint16_t type, std::optional<int32_t> requestId, std::string_view payload,
                       int version = kHeaderVersion, uint32_t api = kApiVersion);

// Hand-built protobuf, for payloads too large or too odd to build as messages: a length-delimited
// field, and `entry` written again and again up to `size` bytes.
std::string lengthField(uint32_t number, std::string_view value);
std::string repeatedTo(std::string_view entry, std::size_t size);

// A reply as the daemon sent it.
struct Reply {
    std::string bytes;

    uint16_t type() const;           // 0xFFFF when shorter than a header
    std::string_view payload() const; // after the header
    std::string nackText() const;    // the text of a NACK, empty otherwise
    int32_t nackCode() const;        // the code of a NACK, -1 otherwise
    int headerVersion() const;       // the high 4 bits of the first word, -1 when short
    int64_t time() const;            // the time stamp in seconds, -1 when short
    uint32_t api() const;            // the ZeroMQ API number, 0 when short
    // Parses the payload into `out`; false when it does not parse.
    bool parse(google::protobuf::MessageLite& out) const;
    int32_t requestId() const;       // the id of a REQUEST_ID reply, 0 otherwise
    std::string pubEndpoint() const; // the endpoint of a LOGIN_CONFIG reply
    // "ACK", "NACK '<text>'", "REQUEST_ID <id>", "LOGIN_CONFIG <endpoint>", "CONF_ID <id>",
    // "JQ_RESULT true", "JQ_QUEUES 2", "JQ_JOB <id>", ...
    std::string describe() const;
};

// A representative payload for a message type (empty for types without one). For MON_* types the
// event carries the type the message announces unless `eventType` says otherwise; job-queue
// requests name the queue "node-sim" (HAS_QUEUE the default queue) and job 1.
std::string defaultPayload(uint16_t type, const std::string& hostname = "node-sim", int eventType = -1);
// A monitoring event of the type (0 to 5) under the rule name it reports, with its measure where the
// type has one: milliseconds for slow functions and requests, bytes for memory, the error type of a
// PHP error. Without a measure the representative value of defaultPayload.
std::string monitorPayload(int eventType, const std::string& name, std::optional<int64_t> measure = std::nullopt);
// The RINIT_DATA payload of a request inspected for the API session `kiteToken` (none when empty).
std::string rinitData(const std::string& hostname, const std::string& kiteToken);

// Values of job-queue attribute lists: an integer, a text, a boolean or a point in time (a
// timestamp value, as an execution time), under the attribute code.
using JqValue = std::variant<int64_t, std::string, bool, std::chrono::sys_seconds>;
using JqAttrs = std::vector<std::pair<int, JqValue>>;
// A queue by ID or by name.
using JqQueue = std::variant<int64_t, std::string>;

// Payloads of the legacy job-queue requests (serialized vorn::protobuf::JQ messages).
std::string jqAttrList(const JqAttrs& attrs);
std::string jqQueueId(const std::optional<JqQueue>& queue);
std::string jqQueueIdList(const std::vector<JqQueue>& queues);
// A job by ID (or by name when `name` is set and `id` is not) in a queue (or none).
struct JqJob {
    std::optional<JqQueue> queue;
    std::optional<int64_t> id;
    std::optional<std::string> name;
};
std::string jqJobId(const JqJob& job);
std::string jqJobIdList(const std::vector<JqJob>& jobs);
// An HTTP job (attribute codes: 1 type, 2 queue, 3 name, 6 target) for SCHEDULE_JOB.
JqAttrs jqHttpJob(const JqQueue& queue, const std::string& name, const std::string& url);

// One message of a script: a type with its payload, or raw frame bytes.
struct Step {
    uint16_t type = 0;
    std::string payload;
    std::optional<int32_t> requestId; // request-scoped only; none = the id the last GET_REQUEST_ID gave
    std::optional<std::string> raw;   // sent as is when set
};

// A script: one message per line, "#" comments. A line is a type name followed by options:
//   id=<n>        the request id (request-scoped types)
//   host=<name>   the host name of a LOGIN
//   event=<n>     the event type carried by a MON_* message
//   size=<n>      the number of dump bytes of CT_DATA / CT_ADD_DATA
//   name=<text>   the rule name a MON_* event reports ("_" stands for a blank)
//   measure=<n>   the measure of a MON_* event (see monitorPayload)
//   token=<text>  the Kite token of a RINIT_DATA
//   queue=<name>  the queue of a job-queue request (default "node-sim"; "__default__" for HAS_QUEUE)
//   job=<id>      the job ID of JOB_SCHEDULED_EVENT, DELETE_JOB and GET_JOBS
//   url=<url>     the target of the HTTP job that SCHEDULE_JOB schedules
// or "RAW <hex>" for a frame given byte by byte. Returns no steps and sets `error` on a bad line.
std::vector<Step> parseScript(std::istream& in, std::string* error);

constexpr size_t kDumpHeaderSize = 36;
constexpr uint32_t kDumpPhpApiVersion = 20230831;

// A real code-trace dump of a request: the code-trace tests' fixture "request", as their dump
// writer lays it out, with the request id in its header. What the daemon stores for a request
// whose node uploaded it.
std::string fixtureDump(uint32_t requestId);
// The fields of a dump's 36-byte header as a CT_HEADER payload (reason 0 user, 1 event, 2 request).
std::string dumpHeaderPayload(const std::string& dump, int reason = 2);
// The CT_HEADER, CT_DATA and CT_ADD_DATA steps that upload a dump: its header, its DATA part and
// its ADD DATA part (each part one chunk, as legacy frames carry them).
std::vector<Step> codeTraceSteps(const std::string& dump, int reason = 2);
// A dump's DATA and ADD DATA parts, as its header sizes them.
std::pair<std::string, std::string> dumpParts(const std::string& dump);
// The messages of one whole PHP request, from GET_REQUEST_ID to RSHUTDOWN; with a Kite token the
// request is one to inspect.
std::vector<Step> fullRequest();
std::vector<Step> fullRequest(const std::string& kiteToken);

class LegacyNode {
public:
    // Connects a REQ socket; `timeoutMs` bounds every wait for a reply.
    LegacyNode(zmq::context_t& context, std::string endpoint, int timeoutMs = 5000);

    // Sends one frame and waits for its reply; none on time-out (the socket is then rebuilt, so
    // the node can go on).
    std::optional<Reply> exchange(const std::string& frame);
    std::optional<Reply> send(uint16_t type, std::optional<int32_t> requestId = std::nullopt,
                              std::string_view payload = {});

    // LOGIN; the publish endpoint of the reply, none on NACK or time-out.
    std::optional<std::string> login(const std::string& hostname);
    // GET_REQUEST_ID; the id, none on NACK or time-out. Also becomes the current request id.
    std::optional<int32_t> getRequestId();
    // One job-queue request with its payload message (JOB_SCHEDULED_EVENT: of the current request).
    std::optional<Reply> jobQueue(uint16_t type, const google::protobuf::MessageLite& payload);
    std::optional<Reply> jobQueue(uint16_t type, std::string_view payload);

    // Plays the steps in order and returns each reply (none where it timed out). A REQUEST_ID
    // reply makes its id the current request id for the steps after it.
    std::vector<std::optional<Reply>> play(const std::vector<Step>& steps);

    int32_t currentRequestId() const { return m_requestId; }
    void setCurrentRequestId(int32_t id) { m_requestId = id; }

private:
    void connect();

    zmq::context_t& m_context;
    std::string m_endpoint;
    int m_timeoutMs;
    std::optional<zmq::socket_t> m_socket;
    int32_t m_requestId = 0;
};

} // namespace nodesim
