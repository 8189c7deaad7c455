/*
 * Answers the job-queue requests that the PHP extension sends as 0mq frames. handle() checks the
 * frame, finds the texts for its type and passes it to one function, which parses the payload,
 * checks it, calls the manager and wraps the result. A request ends in a reply, in a NACK with a
 * code, or in a null pointer when the frame or its payload cannot be used. The request functions
 * let the manager's exceptions pass, because handle() turns them into NACKs. post_init registers a
 * handler that holds this object, so pre_finalize must run before the object goes away.
 */
#include "ox_jq_zeromq.h"

#include "ox_jq_exception.h"
#include "ox_jq_manager.h"
#include "ox_jq_utils.h"

#include <iapplication.h>
#include <izeromq.h>
#include <ox_legacy_message.h>
#include <ox_refusal_log.h>

#include "vorn/jq.pb.h"
#include "vorn/vornphp.pb.h"

#include <VLogger.h>

namespace JQ {

namespace {

namespace jq = vorn::protobuf::JQ;
using Orrery::Message;
using Orrery::MessageType;
using MessagePtr = std::unique_ptr<Message>;

// NACK codes: a refused request, and a request that cannot be served. A refusal of the manager
// carries its own kind.
constexpr int NackRefused = Exception::InvalidArgument;
constexpr int NackFailed = Exception::OperationFailed;

constexpr char NoQueueValue[] = "A queue name or ID value must be given";

MessagePtr nack(int code, const std::string& text)
{
    vorn::protobuf::VornPHP::Error error;
    error.set_text(text);
    error.set_code(code);
    return std::make_unique<Message>(MessageType::NACK, error);
}

// A listing that passed the message bound, or that the daemon's end cut short.
MessagePtr refusal(const ReplyBound& bound)
{
    // A stop outranks the size: when both apply, the text and the code report the stop. A stop is
    // NackFailed, since the request itself was fine; a reply that is too large is NackRefused,
    // since asking for less can help.
    VLOG_REFUSED("Job Queue 0mq listing refused: {}", bound.refusal());
    return nack(bound.stopping() ? NackFailed : NackRefused, bound.refusal());
}

MessagePtr reply(MessageType type, const google::protobuf::MessageLite& payload)
{
    return std::make_unique<Message>(type, payload);
}

MessagePtr empty_reply(MessageType type)
{
    return std::make_unique<Message>(type, 0);
}

// The request's log line and the text logged when its payload does not parse.
struct RequestTexts {
    // Both texts are passed to VLOG in the place of its format, so keep braces out of them.
    const char* received;
    const char* parse_failure;
};

// Decides which types are served: handle() answers a type without an entry with "Not implemented".
// A new type needs an entry here and its own case in handle(); with the entry alone it would fall
// through to queue_request, whose default branch resumes a queue. The texts are static, so the
// returned pointer stays valid.
const RequestTexts* request_texts(MessageType type)
{
    static const RequestTexts has_queue{"Job Queue 0mq request HAS_QUEUE",
                                        "Failed to parse Job Queue GET_HAS_QUEUE request from the php extension"};
    static const RequestTexts get_queues{"Job Queue 0mq request GET_QUEUES",
                                         "Failed to parse Job Queue GET_QUEUES request from the php extension"};
    static const RequestTexts create_queue{"Job Queue 0mq request CREATE_QUEUE",
                                           "Failed to parse Job Queue CREATE_QUEUE request from the php extension"};
    static const RequestTexts modify_queue{"Job Queue 0mq request MODIFY_QUEUE",
                                           "Failed to parse Job Queue MODIFY_QUEUE request from the php extension"};
    static const RequestTexts delete_queue{"Job Queue 0mq request DELETE_QUEUE",
                                           "Failed to parse Job Queue DELETE_QUEUE request from the php extension"};
    static const RequestTexts is_suspended{
        "Job Queue 0mq request IS_QUEUE_SUSPENDED",
        "Failed to parse Job Queue IS_QUEUE_SUSPENDED request from the php extension"};
    static const RequestTexts suspend_queue{"Job Queue 0mq request SUSPEND_QUEUE",
                                            "Failed to parse Job Queue SUSPEND_QUEUE request from the php extension"};
    static const RequestTexts resume_queue{"Job Queue 0mq request RESUME_QUEUE",
                                           "Failed to parse Job Queue RESUME_QUEUE request from the php extension"};
    static const RequestTexts schedule_job{"Job Queue 0mq request SCHEDULE_JOB",
                                           "Failed to parse Job Queue SCHEDULE_JOB request from the php extension"};
    static const RequestTexts scheduled_event{
        "Job Queue zmq JOB_SCHEDULED_EVENT event",
        "Failed to parse Job Queue JOB_SCHEDULED_EVENT event from the php extension"};
    static const RequestTexts get_jobs{"Job Queue 0mq request GET_JOBS",
                                       "Failed to parse Job Queue GET_JOBS request from the php extension"};
    static const RequestTexts delete_job{"Job Queue 0mq request DELETE_JOB",
                                         "Failed to parse Job Queue DELETE_JOB request from the php extension"};
    switch (type) {
    case MessageType::HAS_QUEUE: return &has_queue;
    case MessageType::GET_QUEUES: return &get_queues;
    case MessageType::CREATE_QUEUE: return &create_queue;
    case MessageType::MODIFY_QUEUE: return &modify_queue;
    case MessageType::DELETE_QUEUE: return &delete_queue;
    case MessageType::IS_QUEUE_SUSPENDED: return &is_suspended;
    case MessageType::SUSPEND_QUEUE: return &suspend_queue;
    case MessageType::RESUME_QUEUE: return &resume_queue;
    case MessageType::SCHEDULE_JOB: return &schedule_job;
    case MessageType::JOB_SCHEDULED_EVENT: return &scheduled_event;
    case MessageType::GET_JOBS: return &get_jobs;
    case MessageType::DELETE_JOB: return &delete_job;
    default: return nullptr;
    }
}

// Parses the payload in place; an empty payload is a message with nothing set.
template <typename Proto> bool parse(const Message& frame, Proto& proto, const RequestTexts& texts)
{
    const QByteArrayView payload = frame.payload();
    if (proto.ParseFromArray(payload.data(), int(payload.size())))
        return true;
    // The callers answer a false result with a null pointer, not a NACK, so this warning is the
    // only trace of the bad payload left here.
    VLOG(VLogger::Warning, texts.parse_failure);
    return false;
}

// A queue name (text) or ID (integer); none when neither is set.
std::optional<QVariant> queue_value(const jq::QueueId& id)
{
    // Presence is what counts, not the value: an ID of 0 or an empty name that was set is still
    // passed on. The variant's type keeps the two apart, so a queue named "7" stays text and is
    // not taken for ID 7.
    switch (id.value_case()) {
    case jq::QueueId::kId:
        return QVariant(qint64(id.id()));
    case jq::QueueId::kName:
        return QVariant(QString::fromStdString(id.name()));
    default:
        return std::nullopt;
    }
}

bool is_integer(const QVariant& value)
{
    // Looks at the stored type and converts nothing, so the text "7" is not an integer here.
    return value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int;
}

// Serves the five request types whose payload is a single queue ID or name. The two questions
// return their answer in a Result; the three actions leave the switch and share the empty JQ_DONE
// reply, which is reached only if the manager did not throw.
MessagePtr queue_request(Manager* manager, const Message& frame, MessageType type, const RequestTexts& texts)
{
    jq::QueueId id;
    if (!parse(frame, id, texts))
        return nullptr;
    const std::optional<QVariant> queue = queue_value(id);
    if (!queue)
        return nack(NackRefused, NoQueueValue);
    jq::Result result;
    switch (type) {
    case MessageType::HAS_QUEUE:
        result.set_value(manager->has_queue(*queue));
        return reply(MessageType::JQ_RESULT, result);
    case MessageType::IS_QUEUE_SUSPENDED:
        result.set_value(manager->is_queue_suspended(*queue));
        return reply(MessageType::JQ_RESULT, result);
    case MessageType::DELETE_QUEUE:
        manager->delete_queue(*queue);
        break;
    case MessageType::SUSPEND_QUEUE:
        manager->suspend_queue(*queue);
        break;
    // Relies on handle() sending only the five queue types here; any other type would resume the
    // queue.
    default: // RESUME_QUEUE
        manager->resume_queue(*queue);
        break;
    }
    return empty_reply(MessageType::JQ_DONE);
}

MessagePtr get_queues(Manager* manager, const Message& frame, const RequestTexts& texts)
{
    jq::QueueIdList ids;
    if (!parse(frame, ids, texts))
        return nullptr;
    jq::QueueList list;
    ReplyBound bound;
    // No selector means all queues; the loop over the selectors below then has nothing to do.
    if (ids.ids().empty()) {
        for (const QueueAttr& queue : manager->get_queues())
            if (!bound.add(to_protobuf_locked(queue, *list.add_queues())))
                return refusal(bound);
    }
    // Repeats are skipped before the lookup, so naming one queue many times cannot swell the
    // reply.
    SelectorSet seen;
    for (const jq::QueueId& id : ids.ids()) {
        if (!seen.first(id))
            continue;
        // One bad selector refuses the whole request: the entries gathered so far are dropped with
        // the list, and no partial listing is sent.
        const std::optional<QVariant> queue = queue_value(id);
        if (!queue)
            return nack(NackRefused, NoQueueValue);
        // The entry is built inside the list and counted afterwards, so the list may hold one
        // entry beyond the bound when add() fails. The refusal discards it.
        if (!bound.add(to_protobuf_locked(manager->get_queue(*queue), *list.add_queues())))
            return refusal(bound);
    }
    return reply(MessageType::JQ_QUEUES, list);
}

MessagePtr create_queue(Manager* manager, const Message& frame, const RequestTexts& texts)
{
    jq::AttrList list;
    if (!parse(frame, list, texts))
        return nullptr;
    const Attributes attrs = attributes_of(list);
    // Checked before the manager is called, so a refused name creates nothing.
    if (auto error = node_name_error(attrs, NameOf::Queue, true))
        return nack(NackRefused, *error);
    jq::Queue queue;
    // The record is read under its own lock, since other holders may change it once the manager
    // has returned it.
    to_protobuf_locked(manager->create_queue(attrs), queue);
    return reply(MessageType::JQ_QUEUE, queue);
}

MessagePtr modify_queue(Manager* manager, const Message& frame, const RequestTexts& texts)
{
    jq::AttrList list;
    if (!parse(frame, list, texts))
        return nullptr;
    const Attributes attrs = attributes_of(list);
    if (auto error = node_name_error(attrs, NameOf::Queue))
        return nack(NackRefused, *error);
    // An ID that is present must be a true integer, even when a name is given as well. The next
    // check then asks for at least one of the two: a name alone passes, an ID of "7" as text is
    // refused here, and a list with neither is refused there.
    if (attrs.contains(Queue::id) && !is_integer(attrs.value(Queue::id)))
        return nack(NackRefused, "Queue ID value must be an integer");
    if (!attrs.contains(Queue::id) && !attrs.contains(Queue::name))
        return nack(NackRefused, "Queue name or ID must be provided");
    jq::Queue queue;
    to_protobuf_locked(manager->modify_queue(attrs), queue);
    return reply(MessageType::JQ_QUEUE, queue);
}

MessagePtr schedule_job(Manager* manager, const Message& frame, const RequestTexts& texts)
{
    jq::AttrList list;
    if (!parse(frame, list, texts))
        return nullptr;
    const Attributes attrs = attributes_of(list);
    if (!attrs.contains(Job::queue))
        return nack(NackRefused, "Queue name or ID value must be provided");
    const QVariant queue = attrs.value(Job::queue);
    // Text is taken as a name and an integer as an ID; a value of another type, such as a boolean,
    // could name no queue and is refused before the manager sees it.
    if (queue.typeId() != QMetaType::QString && !is_integer(queue))
        return nack(NackRefused, "Queue attribute must be a string or integer ID value");
    jq::Job job;
    to_protobuf_locked(manager->schedule_job(attrs), job);
    return reply(MessageType::JQ_JOB, job);
}

MessagePtr job_scheduled(Manager* manager, const Message& frame, const RequestTexts& texts)
{
    // handle() only ensures the shorter HeaderSize, so the length must be checked before the
    // request ID is read. A frame too short to hold one is treated as ID 0 and dropped.
    const int32_t request_id = frame.size() >= Message::RequestHeaderSize ? frame.requestId() : 0;
    if (request_id == 0) {
        VLOG(VLogger::Warning, "ZMQ socket worker received a message {} with zero request ID",
             int(MessageType::JOB_SCHEDULED_EVENT));
        return nullptr;
    }
    // The top bit set: an id beyond those the daemon hands out, not a zero one.
    if (request_id < 0) {
        // Logged as unsigned to show the bits as they were sent: -1 appears as 4294967295.
        VLOG(VLogger::Warning, "ZMQ socket worker received a message {} with the request ID {} outside 1 to 2147483647",
             int(MessageType::JOB_SCHEDULED_EVENT), uint32_t(request_id));
        return nullptr;
    }
    jq::JobId id;
    if (!parse(frame, id, texts))
        return nullptr;
    // A payload without a numeric job ID is not an error: the signal then carries 0.
    const qint64 job_id = id.job_case() == jq::JobId::kId ? id.id() : 0;
    // The ACK says only that the signal was emitted; no result of a receiver is looked at.
    emit manager->job_scheduled_by_php(orrery::data::php::RequestId(request_id), job_id);
    return empty_reply(MessageType::ACK);
}

MessagePtr get_jobs(Manager* manager, const Message& frame, const RequestTexts& texts)
{
    jq::JobIdList ids;
    if (!parse(frame, ids, texts))
        return nullptr;
    jq::JobList list;
    ReplyBound bound;
    // The stop is tested even when the list is empty. The manager may have cut its listing short
    // because of the stop, and an empty result would otherwise be sent as a complete answer.
    const auto add_all = [&](const QList<JobDef>& jobs) {
        if (!bound.running())
            return false;
        for (const JobDef& job : jobs)
            if (!bound.add(to_protobuf_locked(job, *list.add_jobs())))
                return false;
        return true;
    };
    // Without selectors the manager is asked with an invalid QVariant, which names no queue. The
    // test of ids comes first, so a request with selectors does not fetch this listing.
    if (ids.ids().empty() && !add_all(manager->get_jobs(QVariant())))
        return refusal(bound);
    // A selector named again adds nothing: it is served once.
    SelectorSet seen;
    for (const jq::JobId& id : ids.ids()) {
        if (!seen.first(id))
            continue;
        // A job ID selects one job and needs no queue. Without it the selector must give a queue,
        // and a job name can narrow that queue's listing.
        if (id.job_case() == jq::JobId::kId) {
            // A queue name is not looked up here: only a queue ID checks the job's queue.
            std::optional<qint64> queue_id;
            if (id.queue_case() == jq::JobId::kQueueId)
                queue_id = id.queue_id();
            if (!bound.add(to_protobuf_locked(manager->get_job(id.id(), queue_id), *list.add_jobs())))
                return refusal(bound);
            continue;
        }
        QVariant queue;
        if (id.queue_case() == jq::JobId::kQueueId)
            queue = QVariant(qint64(id.queue_id()));
        else if (id.queue_case() == jq::JobId::kQueueName)
            queue = QVariant(QString::fromStdString(id.queue_name()));
        else
            return nack(NackRefused, "Queue name or ID value must be given");
        std::optional<QString> name;
        // An empty job name counts as none: queue 3 with the name "" asks the manager for the same
        // jobs as queue 3 alone.
        if (id.job_case() == jq::JobId::kName && !id.name().empty())
            name = QString::fromStdString(id.name());
        if (!add_all(manager->get_jobs(queue, name)))
            return refusal(bound);
    }
    return reply(MessageType::JQ_JOBS, list);
}

MessagePtr delete_job(Manager* manager, const Message& frame, const RequestTexts& texts)
{
    jq::JobId id;
    if (!parse(frame, id, texts))
        return nullptr;
    // Only a queue ID is handed on as a check on the job's queue; a queue name in the request has
    // no effect.
    std::optional<qint64> queue_id;
    if (id.queue_case() == jq::JobId::kQueueId)
        queue_id = id.queue_id();
    // A request without a job ID is not refused here: the manager is called with 0 and decides the
    // outcome.
    manager->delete_job(id.job_case() == jq::JobId::kId ? id.id() : 0, queue_id);
    return empty_reply(MessageType::JQ_DONE);
}

} // namespace

// Turns the wire list into attributes, keeping each value under its code with the type it was sent
// in. The queue ID code is also copied to attrs.id when it converts to a number. The text "7"
// therefore sets attrs.id to 7 but stays text among the values, where modify_queue refuses it;
// "abc" leaves attrs.id untouched.
Attributes attributes_of(const jq::AttrList& list)
{
    Attributes attrs;
    for (const auto& [code, value] : list.attributes()) {
        const QVariant converted = VornPHPX::qvariant_from_protobuf_vval(value);
        attrs.values.insert(code, converted);
        if (code == Queue::id) {
            bool ok = false;
            const qint64 id = converted.toLongLong(&ok);
            if (ok)
                attrs.id = id;
        }
    }
    return attrs;
}

bool ZeroMQ::post_init(VornPHPX::IApplication* app)
{
    QObject* object = app ? app->getInterface("IZeroMQ") : nullptr;
    // qt_metacast returns a void pointer already adjusted to the interface named by the iid, so
    // the static_cast must name that same interface.
    auto* zeromq = object ? static_cast<VornPHPX::IZeroMQ*>(object->qt_metacast(VornPHPX_IZeroMQ_iid)) : nullptr;
    if (!zeromq) {
        VLOG(VLogger::Warning, "No IZeroMQ interface; support for Job Queue PHP API disabled");
        // Returns true although nothing was registered: the PHP API is optional, and its absence
        // does not count as a failed start.
        return true;
    }
    m_zeromq = zeromq;
    // The lambda keeps a bare pointer to this object, so the registration must not outlive it.
    const bool registered = m_zeromq->registerHandler(
        HandlerName, quint16(MessageType::HAS_QUEUE), quint16(MessageType::JQ_DONE),
        [this](Message&& frame) { return handle(std::move(frame)); });
    if (!registered) {
        VLOG(VLogger::Warning, "Failed to register Job Queue 0mq request handler; support for Job Queue PHP API disabled");
        // Cleared so that pre_finalize does not unregister a handler that was never registered.
        m_zeromq = nullptr;
    }
    return true;
}

void ZeroMQ::pre_finalize()
{
    // Also makes a second call harmless, since the pointer is cleared below.
    if (!m_zeromq)
        return;
    m_zeromq->unregisterHandler(HandlerName);
    m_zeromq = nullptr;
}

std::unique_ptr<Message> ZeroMQ::handle(Message&& received)
{
    // The frame is moved into a local that lives for the whole call, because parse() reads the
    // payload through a view into it.
    const Message frame = std::move(received);
    // The order matters: the size is tested before the type is read from the header, and the raw
    // number is compared before it is used as a MessageType.
    if (!frame.valid() || frame.size() < Message::HeaderSize || frame.rawType() > int(MessageType::JQ_DONE)) {
        VLOG(VLogger::Warning, "Invalid 0mq message");
        return nullptr;
    }
    const MessageType type = frame.type();
    VLOG(VLogger::Debug, "Received Job Queue 0mq request {}", int(type));
    const RequestTexts* texts = request_texts(type);
    // The frame itself is sound here, so the sender gets a NACK instead of the null result given
    // for an invalid frame.
    if (!texts) {
        VLOG(VLogger::Warning, "Unknown Job Queue 0mq request {}", int(type));
        return nack(NackFailed, "Not implemented");
    }
    VLOG(VLogger::Debug, texts->received);

    try {
        switch (type) {
        case MessageType::GET_QUEUES:
            return get_queues(m_manager, frame, *texts);
        case MessageType::CREATE_QUEUE:
            return create_queue(m_manager, frame, *texts);
        case MessageType::MODIFY_QUEUE:
            return modify_queue(m_manager, frame, *texts);
        case MessageType::SCHEDULE_JOB:
            return schedule_job(m_manager, frame, *texts);
        case MessageType::JOB_SCHEDULED_EVENT:
            return job_scheduled(m_manager, frame, *texts);
        case MessageType::GET_JOBS:
            return get_jobs(m_manager, frame, *texts);
        case MessageType::DELETE_JOB:
            return delete_job(m_manager, frame, *texts);
        default: // the queue requests
            return queue_request(m_manager, frame, type, *texts);
        }
    } catch (const Exception& e) {
        // The manager's own exception is caught first so that its kind reaches the sender as the
        // code; the handler below can only give the general NackFailed.
        return nack(e.kind(), e.what());
    } catch (const std::exception& e) {
        // Anything else the manager let through must not end the node link's thread.
        return nack(NackFailed, e.what());
    }
}

} // namespace JQ
