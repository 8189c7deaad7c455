/*
 * Plays a PHP node against the daemon through the RPC client instead of legacy frames. The member
 * functions share one client on one REQ socket, and most wrap a single service call and hand back
 * its status. The free functions open no connection: they build notifications, job-queue
 * selectors, or ordered lists of calls that hold their own messages and attachments. A whole
 * request ties the two halves together: an id is fetched from the daemon, the list of calls is
 * built around it, and the calls are sent one by one until the list ends or one fails.
 */
#include "node_sim_rpc.h"

#include <vrpc_services.h>

#include "vorn/ct.pb.h"

#include <algorithm>

#include <chrono>

namespace nodesim {

using orrery::rpc::Status;
namespace php = orrery::rpc::php::v1;

// The client works on the raw handle of the socket, so the class has to declare m_socket before
// m_client: members are initialised in the order of declaration, not in the order written here.
RpcNode::RpcNode(zmq::context_t& context, const std::string& endpoint, int timeoutMs)
    : m_socket(context, zmq::socket_type::req), m_client(m_socket.handle())
{
    // Without this, closing the socket could leave unsent messages pending, and ending the context
    // would block when the daemon is not there.
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.connect(endpoint);
    m_client.setTimeout(timeoutMs);
}

// Sends the connect message of the RPC protocol, whereas the constructor only connects the socket.
// The versions are passed on unchecked, so a test can offer a range, such as lo above hi, to see
// how the daemon answers.
Status RpcNode::connect(const std::string& nodeName, const std::string& hostName, uint32_t lo, uint32_t hi,
                        uint32_t frameworkVersion)
{
    orrery::rpc::frame::ConnectRequest request;
    request.set_node_name(nodeName);
    request.set_host_name(hostName);
    request.set_api_version_min(lo);
    request.set_api_version_max(hi);
    request.set_api_version(frameworkVersion);
    return m_client.connect(request);
}

// Reports fixed PHP and extension versions, and uses the node name as the host name of the machine
// too. The reply pointer may be null when only the status matters.
Status RpcNode::login(const std::string& nodeName, orrery::rpc::v1::LoginReply* reply)
{
    orrery::rpc::v1::LoginRequest request;
    request.set_node_name(nodeName);
    auto* php = request.mutable_php_version();
    php->set_major(8);
    php->set_minor(3);
    php->set_patch(4);
    auto* ext = request.mutable_extension_version();
    ext->set_major(3);
    ext->set_minor(1);
    ext->set_patch(0);
    request.mutable_node_info()->mutable_machine()->set_host_name(nodeName);
    request.mutable_node_info()->mutable_process()->set_sapi("fpm-fcgi");
    orrery::rpc::v1::LoginReply out;
    Status status = m_client.call(orrery::rpc::v1::DaemonService::ServiceName, orrery::rpc::v1::DaemonService::Login,
                                  request, &out);
    // Copied whatever the status is, so the caller must look at the status before relying on the
    // contents.
    if (reply)
        *reply = out;
    return status;
}

Status RpcNode::updateNodeData(const orrery::rpc::v1::UpdateNodeDataRequest& request)
{
    orrery::rpc::v1::UpdateNodeDataReply reply;
    return m_client.call(orrery::rpc::v1::DaemonService::ServiceName, orrery::rpc::v1::DaemonService::UpdateNodeData,
                         request, &reply);
}

// Returns none when the call fails; the reason is then found only through the status pointer,
// which may be null.
std::optional<int64_t> RpcNode::getRequestId(Status* status)
{
    php::GetRequestIdRequest request;
    php::GetRequestIdReply reply;
    Status s = m_client.call(php::PhpService::ServiceName, php::PhpService::GetRequestId, request, &reply);
    // Written before the check below, so that the caller gets the status of a failed call as well.
    if (status)
        *status = s;
    if (!s.isOk())
        return std::nullopt;
    return reply.request_id().value();
}

// Carries nothing but the id. The data of the request's start goes separately, through notify()
// with a message from rinitNotification().
Status RpcNode::rinit(int64_t id)
{
    php::RinitRequest request;
    request.mutable_request_id()->set_value(id);
    php::RinitReply reply;
    return m_client.call(php::PhpService::ServiceName, php::PhpService::HandleRinit, request, &reply);
}

Status RpcNode::notify(const php::NotifyRequest& request)
{
    php::NotifyReply reply;
    return m_client.call(php::PhpService::ServiceName, php::PhpService::Notify, request, &reply);
}

Status RpcNode::rshutdown(int64_t id)
{
    php::RshutdownRequest request;
    request.mutable_request_id()->set_value(id);
    php::RshutdownReply reply;
    return m_client.call(php::PhpService::ServiceName, php::PhpService::HandleRshutdown, request, &reply);
}

Status RpcNode::monitor(const orrery::rpc::monitor::v1::NotifyRequest& request)
{
    using S = orrery::rpc::monitor::v1::MonitorService;
    orrery::rpc::monitor::v1::NotifyReply reply;
    return m_client.call(S::ServiceName, S::Notify, request, &reply);
}

Status RpcNode::kite(const orrery::rpc::kite::v1::NotifyRequest& request)
{
    using S = orrery::rpc::kite::v1::KiteService;
    orrery::rpc::kite::v1::NotifyReply reply;
    return m_client.call(S::ServiceName, S::Notify, request, &reply);
}

Status RpcNode::codetrace(const orrery::rpc::codetrace::v1::NotifyRequest& request)
{
    using S = orrery::rpc::codetrace::v1::CodetraceService;
    orrery::rpc::codetrace::v1::NotifyReply reply;
    return m_client.call(S::ServiceName, S::Notify, request, &reply);
}

// The frames travel beside the message, not inside it. The frame count in the request is not
// filled in here, so the caller sets it to match, as codeTraceCalls() does.
Status RpcNode::upload(const orrery::rpc::codetrace::v1::UploadRequest& request, const std::vector<std::string>& frames)
{
    using S = orrery::rpc::codetrace::v1::CodetraceService;
    orrery::rpc::codetrace::v1::UploadReply reply;
    return m_client.call(S::ServiceName, S::Upload, request, &reply, frames);
}

Status RpcNode::pollUpdates(uint64_t since, uint32_t topics, orrery::rpc::UpdatesReply& reply)
{
    orrery::rpc::UpdatesRequest request;
    request.set_since(since);
    request.set_topics(topics);
    return m_client.pollUpdates(request, reply);
}

namespace {
// Appends without looking for the key, so adding one twice gives two elements. Serves superglobals
// and their variables as well as HTTP headers.
void addHeader(php::VornArray* array, const std::string& key, const std::string& value)
{
    auto* e = array->add_element();
    e->set_str_key(key);
    e->mutable_value()->set_string_value(value);
}
} // namespace

php::NotifyRequest rinitNotification(int64_t id)
{
    php::NotifyRequest n;
    n.mutable_request_id()->set_value(id);
    auto* rinit = n.mutable_rinit();
    rinit->mutable_info()->set_node_name("node-sim");
    rinit->mutable_info()->set_pid(4242);
    auto* request = rinit->mutable_request();
    request->set_method("POST");
    request->set_target("/index.php?x=1");
    addHeader(request->mutable_headers(), "Host", "example.test");
    request->mutable_post_data()->set_content_type("application/x-www-form-urlencoded");
    request->mutable_post_data()->set_data("a=1&b=2");
    // The length of the data above: "a=1&b=2" has 7 bytes. Change the two together.
    request->mutable_post_data()->set_content_length(7);
    addHeader(rinit->mutable_superglobals(), "_GET", "x=1");
    return n;
}

// Starts from the plain notification and adds a time stamp, a trace parent and a _SERVER array.
// The method and target overwrite the ones already there; the Host header, the POST data and _GET
// stay, even for another method such as GET.
php::NotifyRequest tracedRinitNotification(int64_t id, const std::string& traceparent, const std::string& method,
                                           const std::string& target)
{
    php::NotifyRequest n = rinitNotification(id);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    n.mutable_time()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // Only the part below one second: 1700000000123456789 ns gives 1700000000 seconds above and
    // 123456789 here. Both come from the same clock reading; two readings could fall on either
    // side of a full second.
    n.mutable_time()->set_nanos(int32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000));
    auto* request = n.mutable_rinit()->mutable_request();
    request->set_method(method);
    request->set_target(target);
    request->set_traceparent(traceparent);
    auto* server = n.mutable_rinit()->mutable_superglobals()->add_element();
    server->set_str_key("_SERVER");
    auto* vars = server->mutable_value()->mutable_array_value();
    addHeader(vars, "REQUEST_METHOD", method);
    addHeader(vars, "REQUEST_URI", target);
    return n;
}

// What the measure means depends on the event type: milliseconds for 0 and 2, bytes for 3, the PHP
// error type for 4. The other types ignore it.
orrery::rpc::monitor::v1::NotifyRequest monitorNotification(int64_t id, int eventType, const std::string& name,
                                                             int64_t measure)
{
    orrery::rpc::monitor::v1::NotifyRequest m;
    m.mutable_request_id()->set_value(id);
    m.set_name(name);
    // Splits milliseconds: 2500 gives 2 seconds and 500 * 1000000 = 500000000 ns. A negative
    // measure gives two parts of the same sign, as a protobuf Duration demands.
    auto setDuration = [measure](google::protobuf::Duration* d) {
        d->set_seconds(measure / 1000);
        d->set_nanos(int32_t(measure % 1000) * 1000000);
    };
    auto setFunction = [](php::Function* f) {
        f->set_function_name("handle");
        f->mutable_location()->set_file_name("/srv/app/index.php");
        f->mutable_location()->set_line_start(12);
    };
    switch (eventType) {
    case 0: {
        auto* e = m.mutable_slow_function_exec();
        setFunction(e->mutable_function());
        setDuration(e->mutable_duration());
        break;
    }
    case 1: setFunction(m.mutable_function_error()->mutable_function()); break;
    case 2: setDuration(m.mutable_slow_request()->mutable_duration()); break;
    case 3: m.mutable_high_memory_usage()->set_memory_usage(measure); break;
    case 4: {
        auto* e = m.mutable_php_error()->mutable_error();
        e->set_message("Division by zero");
        e->mutable_error_type()->set_type(int32_t(measure));
        e->mutable_error_type()->set_text("E_WARNING");
        e->mutable_location()->set_file_name("/srv/app/index.php");
        e->mutable_location()->set_line_start(12);
        break;
    }
    // Takes 5 and also any number outside the known types, so an event is built in every case.
    default: {
        auto* c = m.mutable_custom();
        c->set_type("checkout");
        c->set_text("cart abandoned");
        break;
    }
    }
    return m;
}

// The variant for a request to inspect. It keeps everything of the plain notification and adds the
// token and a _SERVER array next to _GET.
php::NotifyRequest rinitNotification(int64_t id, const std::string& kiteToken)
{
    php::NotifyRequest n = rinitNotification(id);
    n.mutable_rinit()->mutable_request()->set_kite_token(kiteToken);
    // Superglobals as PHP has them: each one an array of variables.
    auto* server = n.mutable_rinit()->mutable_superglobals()->add_element();
    server->set_str_key("_SERVER");
    addHeader(server->mutable_value()->mutable_array_value(), "REQUEST_URI", "/index.php?x=1");
    return n;
}

// Ties a job to the request that scheduled it, so both ids are needed: the request's at the top,
// the job's inside.
php::NotifyRequest jobScheduledNotification(int64_t id, int64_t jobId)
{
    php::NotifyRequest n;
    n.mutable_request_id()->set_value(id);
    n.mutable_job_scheduled()->mutable_job_info()->set_job_id(jobId);
    return n;
}

// The data of the request's end, which requestCalls() sends just before the call that closes the
// request. The duration of 1500000 ns is 1.5 ms.
php::NotifyRequest rshutdownNotification(int64_t id)
{
    php::NotifyRequest n;
    n.mutable_request_id()->set_value(id);
    auto* data = n.mutable_rshutdown();
    data->mutable_duration()->set_nanos(1500000);
    auto* response = data->mutable_response();
    response->set_http_response_code(200);
    addHeader(response->mutable_headers(), "Content-Type", "text/html");
    response->mutable_body()->set_content_type("text/html");
    response->mutable_body()->set_body("<p>ok</p>");
    // Must follow the body: "<p>ok</p>" is 3 + 2 + 4 = 9 bytes.
    response->mutable_body()->set_content_length(9);
    data->mutable_memory()->set_usage(2097152);
    data->mutable_memory()->set_peak_usage(4194304);
    addHeader(data->mutable_superglobals(), "_SESSION", "changed");
    return n;
}

// Sends a prepared call and keeps only the status, as no message is given for the reply. The
// request pointer is dereferenced, so it must be set; makeCall() sees to that for the lists built
// here.
Status RpcNode::call(const RpcCall& call)
{
    return m_client.call(call.service, call.method, *call.request, nullptr, call.attachments);
}

// The messages are passed by their base class, so the compiler cannot tell whether they belong to
// the method; the caller has to pair them correctly.
Status RpcNode::jobQueue(uint32_t method, const google::protobuf::MessageLite& request,
                         google::protobuf::MessageLite* response)
{
    return m_client.call(orrery::rpc::jobqueue::v1::JobQueueService::ServiceName, method, request, response);
}

// The type held by the variant decides, not the text: the string "7" selects a queue named 7, the
// integer 7 the queue with that ID.
orrery::rpc::jobqueue::v1::QueueSelector rpcQueue(const JqQueue& queue)
{
    orrery::rpc::jobqueue::v1::QueueSelector selector;
    if (const auto* number = std::get_if<int64_t>(&queue))
        selector.set_id(*number);
    else
        selector.set_name(std::get<std::string>(queue));
    return selector;
}

// Without a queue the field stays unset, which differs from a selector that is present but empty.
orrery::rpc::jobqueue::v1::JobSelector rpcJob(int64_t id, const std::optional<JqQueue>& queue)
{
    orrery::rpc::jobqueue::v1::JobSelector selector;
    selector.set_id(id);
    if (queue)
        *selector.mutable_queue() = rpcQueue(*queue);
    return selector;
}

// Each value goes out under the kind its variant holds, so a bool is never sent as an integer. A
// code listed twice shares one map entry, which the later value then sets again.
orrery::rpc::jobqueue::v1::AttrList rpcAttrList(const JqAttrs& attrs)
{
    orrery::rpc::jobqueue::v1::AttrList list;
    auto& map = *list.mutable_attributes();
    for (const auto& [code, value] : attrs) {
        orrery::rpc::php::v1::VVal& v = map[code];
        if (const auto* number = std::get_if<int64_t>(&value))
            v.set_int_value(*number);
        else if (const auto* flag = std::get_if<bool>(&value))
            v.set_bool_value(*flag);
        else if (const auto* time = std::get_if<std::chrono::sys_seconds>(&value))
            v.mutable_timestamp_value()->set_seconds(time->time_since_epoch().count());
        else
            v.set_string_value(std::get<std::string>(value));
    }
    return list;
}

namespace {
// Takes the message by value and moves it into shared storage owned by the call. Callers may
// therefore go on changing and reusing their own message after a call is made from it, and the
// builders below depend on this.
template <class Service, class Message>
RpcCall makeCall(uint32_t method, Message message, std::vector<std::string> attachments = {})
{
    return {Service::ServiceName, method, std::make_shared<Message>(std::move(message)), std::move(attachments)};
}
} // namespace

namespace {
// The part cut into `count` frames of about equal size; at least one, never an empty one but for
// an empty part.
std::vector<std::string> frames(const std::string& part, int count)
{
    // Keeps the number of frames between 1 and the number of bytes. A count of 0 or less gives one
    // frame, 20 frames of a 10-byte part become 10, and an empty part still gives one empty frame.
    const size_t n = std::max<size_t>(1, std::min<size_t>(size_t(std::max(count, 1)), part.size()));
    std::vector<std::string> out;
    // Each frame ends at the rounded position where the next begins, so no byte is lost or sent
    // twice. 10 bytes in 3 frames are cut at 0, 3, 6 and 10, giving sizes 3, 3 and 4.
    for (size_t i = 0; i < n; ++i)
        out.push_back(part.substr(part.size() * i / n, part.size() * (i + 1) / n - part.size() * i / n));
    return out;
}
} // namespace

// Gives three calls in a fixed order: the header that announces the sizes, the DATA upload, and
// the ADD DATA upload. The frame counts only change how the parts are cut, not their bytes.
std::vector<RpcCall> codeTraceCalls(int64_t id, const std::string& dump, int reason, int dataFrames, int addFrames)
{
    using Codetrace = orrery::rpc::codetrace::v1::CodetraceService;
    std::vector<RpcCall> calls;
    vorn::protobuf::CT::Header legacy;
    // Reuses the legacy header payload to read the dump's fields. Its own reason is the default
    // one and is not copied; the argument is used instead.
    legacy.ParseFromString(dumpHeaderPayload(dump));
    orrery::rpc::codetrace::v1::NotifyRequest ct;
    ct.mutable_request_id()->set_value(id);
    auto* header = ct.mutable_header();
    header->mutable_request()->set_reason(orrery::rpc::codetrace::v1::Reason(reason));
    header->set_flags(legacy.flags());
    header->set_format_version(legacy.format_version());
    header->set_php_api_version(legacy.php_api_version());
    header->set_data_size(legacy.data_size());
    header->set_add_data_size(legacy.add_data_size());
    header->set_data_address(legacy.data_address());
    header->set_add_data_address(legacy.add_data_address());
    calls.push_back(makeCall<Codetrace>(Codetrace::Notify, ct));

    const auto [data, add] = dumpParts(dump);
    orrery::rpc::codetrace::v1::UploadRequest up;
    up.mutable_request_id()->set_value(id);
    std::vector<std::string> dataChunks = frames(data, dataFrames);
    // Counted before the chunks are moved into the call, since the vector must not be read for its
    // size afterwards.
    up.set_frames(uint32_t(dataChunks.size()));
    // Merely taking the mutable field marks it as present, which tells the kind of part; the bytes
    // themselves go as attachments.
    up.mutable_data();
    calls.push_back(makeCall<Codetrace>(Codetrace::Upload, up, std::move(dataChunks)));
    std::vector<std::string> addChunks = frames(add, addFrames);
    up.set_frames(uint32_t(addChunks.size()));
    up.mutable_add_data();
    calls.push_back(makeCall<Codetrace>(Codetrace::Upload, up, std::move(addChunks)));
    return calls;
}

// Lists the calls of a whole request in sending order: start, start data, the job if one is given,
// inspection data, a PHP error, a slow-request event, the code trace, end data, end. Without a
// token the three inspection messages are still sent, but with empty sections.
std::vector<RpcCall> requestCalls(int64_t id, const std::string& kiteToken, std::optional<int64_t> jobId)
{
    using Php = php::PhpService;
    using Kite = orrery::rpc::kite::v1::KiteService;
    using Monitor = orrery::rpc::monitor::v1::MonitorService;
    using Codetrace = orrery::rpc::codetrace::v1::CodetraceService;
    std::vector<RpcCall> calls;

    php::RinitRequest start;
    start.mutable_request_id()->set_value(id);
    calls.push_back(makeCall<Php>(Php::HandleRinit, start));
    calls.push_back(makeCall<Php>(Php::Notify, kiteToken.empty() ? rinitNotification(id)
                                                                  : rinitNotification(id, kiteToken)));
    if (jobId)
        calls.push_back(makeCall<Php>(Php::Notify, jobScheduledNotification(id, *jobId)));

    // An inspected request carries inspection data worth storing.
    const bool inspected = !kiteToken.empty();
    // One message is extended and sent three times. Each call holds the copy made at that point,
    // so storage and SQL data added later do not reach the earlier calls.
    orrery::rpc::kite::v1::NotifyRequest k;
    k.mutable_request_id()->set_value(id);
    auto* function = k.mutable_functions()->add_function();
    if (inspected) {
        function->set_name("App\\Cart::total");
        function->mutable_location()->set_file_name("/srv/app/Cart.php");
        function->mutable_stats()->set_times_called(3);
        function->mutable_stats()->mutable_time_inclusive()->set_nanos(1500000);
    }
    calls.push_back(makeCall<Kite>(Kite::Notify, k));
    auto* storage = k.mutable_storage();
    if (inspected) {
        storage->set_name_space("session");
        auto* entry = storage->add_entry();
        entry->set_key("cart");
        entry->add_data(R"({"items":3})");
    }
    calls.push_back(makeCall<Kite>(Kite::Notify, k));
    auto* sql = k.mutable_sql_queries();
    if (inspected) {
        auto* c = sql->add_connection();
        c->set_id(1);
        c->set_dsn("mysql:host=db;dbname=shop");
        auto* t = sql->add_transaction();
        t->set_id(1);
        t->set_rows(1);
        auto* q = sql->add_query();
        q->set_sql_query("SELECT price FROM items WHERE id = 42");
        // Refers to the connection and the transaction added above, both with ID 1; the numbers
        // have to stay equal for the query to belong to them.
        q->set_connection_id(1);
        q->set_transaction_id(1);
        q->set_rows(1);
    }
    calls.push_back(makeCall<Kite>(Kite::Notify, k));

    php::NotifyRequest error;
    error.mutable_request_id()->set_value(id);
    auto* e = error.mutable_error()->mutable_php_error();
    e->set_message("Undefined variable $x");
    // 2 is the value of E_WARNING in PHP, so number and text agree.
    e->mutable_error_type()->set_type(2);
    e->mutable_error_type()->set_text("E_WARNING");
    calls.push_back(makeCall<Php>(Php::Notify, error));

    orrery::rpc::monitor::v1::NotifyRequest m;
    m.mutable_request_id()->set_value(id);
    m.mutable_slow_request()->mutable_duration()->set_seconds(3);
    calls.push_back(makeCall<Monitor>(Monitor::Notify, m));

    orrery::rpc::codetrace::v1::NotifyRequest ct;
    ct.mutable_request_id()->set_value(id);
    // Present but empty: it says that a trace was requested, ahead of the header and uploads that
    // follow.
    ct.mutable_requested();
    calls.push_back(makeCall<Codetrace>(Codetrace::Notify, ct));
    // The dump's header takes a 32-bit id while the calls carry the full 64-bit one, so the two
    // agree only for ids that fit in 32 bits. The list is a temporary that lives until the loop
    // ends, so its calls can be moved out.
    for (RpcCall& call : codeTraceCalls(id, fixtureDump(uint32_t(id))))
        calls.push_back(std::move(call));

    calls.push_back(makeCall<Php>(Php::Notify, rshutdownNotification(id)));
    php::RshutdownRequest end;
    end.mutable_request_id()->set_value(id);
    calls.push_back(makeCall<Php>(Php::HandleRshutdown, end));
    return calls;
}

std::optional<int64_t> RpcNode::playRequest()
{
    return playRequest(std::string());
}

// Returns the id only when each call succeeded. The first failure ends the play at once: the calls
// before it have already reached the daemon, and the end of the request is not sent any more.
std::optional<int64_t> RpcNode::playRequest(const std::string& kiteToken, std::optional<int64_t> jobId)
{
    const auto id = getRequestId();
    if (!id)
        return std::nullopt;
    for (const RpcCall& c : requestCalls(*id, kiteToken, jobId)) {
        if (!call(c).isOk())
            return std::nullopt;
    }
    return id;
}

} // namespace nodesim
