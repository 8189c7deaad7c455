/*
 * Answers the job queue's RPC calls by turning protobuf requests into manager calls and the
 * manager's records back into protobuf replies. A method checks its selector and names first, so a
 * malformed request ends with a status before the operation itself reaches the manager. The
 * operation then runs inside guarded(), which turns an exception into a status with codes chosen
 * per operation; listings are also held to a ReplyBound, and one that breaks it is answered with
 * an emptied reply. post_init() registers the object with the RPC interface and pre_finalize()
 * removes it, with m_rpc left set only after a successful registration.
 */
#include "ox_jq_rpc_jobqueue.h"

#include "ox_jq_exception.h"
#include "ox_jq_manager.h"
#include "ox_jq_utils.h"

#include <iapplication.h>
#include <ivornrpc.h>
#include <ox_refusal_log.h>

#include <VLogger.h>

namespace JQ::rpc {

namespace {

// The codes a JQ::Exception becomes in one operation: for kind 1, and for every other kind.
struct ErrorCodes {
    int32_t invalid_argument;
    // Also the code for an exception that is no JQ::Exception at all.
    int32_t other;
};
// The code alone does not separate a bad argument from another error here; only the message does.
constexpr ErrorCodes AlwaysRefused{codes::Refused, codes::Refused};
// Even an InvalidArgument from the manager becomes Failed; malformed selectors and names were
// answered with Invalid before the call.
constexpr ErrorCodes AlwaysFailed{codes::Failed, codes::Failed};
// Lets the caller tell an argument the manager would not accept from a failure in carrying out the
// call.
constexpr ErrorCodes RefusedOrFailed{codes::Refused, codes::Failed};
// For schedule_job() and modify_job(), where the attribute list may be at fault: the manager's
// InvalidArgument gets the same code as the checks made here before the call.
constexpr ErrorCodes InvalidOrFailed{codes::Invalid, codes::Failed};

// Runs one manager call and turns its exception into the operation's status.
template <typename Call> Status guarded(ErrorCodes codes, Call&& call)
{
    try {
        call();
        // A lambda that gives up early with a plain return ends here too, so ok does not mean a
        // listing is complete; the listings ask their ReplyBound afterwards.
        return Status::ok();
    } catch (const Exception& e) {
        // With RefusedOrFailed, for example, InvalidArgument gives Refused and any other kind
        // gives Failed, both with the exception's own text.
        return {e.kind() == Exception::InvalidArgument ? codes.invalid_argument : codes.other, e.what()};
    } catch (const std::exception& e) {
        // Anything else the manager let through must not end the node link's thread.
        return {codes.other, e.what()};
    }
}

Status invalid(std::string message)
{
    // Builds the status without logging; the two selector helpers below log the refusal as well.
    return {codes::Invalid, std::move(message)};
}

Status invalid_queue_selector()
{
    VLOG_REFUSED("Invalid queue selector: must have either name or ID");
    return invalid("Queue selector must have either name or ID");
}

Status invalid_job_selector()
{
    VLOG_REFUSED("Invalid job selector: must have a numeric ID");
    return invalid("Job selector must have a numeric ID");
}

// A queue name (text) or ID (integer); none when the selector names no queue.
std::optional<QVariant> queue_value(const pb::QueueSelector& selector)
{
    // Tests which field was sent, not its value, so ID 0 (the default queue) and an empty name
    // both count as given. The variant's type keeps the two apart: ID 7 becomes a qint64 while the
    // name "7" stays a QString.
    switch (selector.selector_case()) {
    case pb::QueueSelector::kId:
        return QVariant(qint64(selector.id()));
    case pb::QueueSelector::kName:
        return QVariant(QString::fromStdString(selector.name()));
    default:
        return std::nullopt;
    }
}

// Ok while the listing kept within its bound; otherwise the refusal, with an emptied reply.
template <typename Response> Status bounded(ReplyBound& bound, Response& response)
{
    if (bound.running() && !bound.passed())
        return Status::ok();
    // Entries may already have been added; clearing them keeps a partial listing from travelling
    // with the error status.
    response.Clear();
    VLOG_REFUSED("Job queue RPC listing refused: {}", bound.refusal());
    // Failed when the bound reports stopping, Refused otherwise, so the caller can tell the two
    // ends apart.
    return {bound.stopping() ? codes::Failed : codes::Refused, bound.refusal()};
}

std::optional<qint64> job_id(const pb::JobSelector& selector)
{
    // Only the presence of an ID is checked; 0 or a negative number passes and is left to the
    // manager.
    if (selector.job_case() != pb::JobSelector::kId)
        return std::nullopt;
    return selector.id();
}

int api_version(const CallContext& context)
{
    // A context without a client gets the default version.
    return context.client ? int(context.client->api_version) : DefaultApiVersion;
}

qint64 queue_id_of(const QueueAttr& queue)
{
    // The ID is copied under the record's read lock, which is released before returning. The
    // manager's lock comes before a record's in the lock order, so holding this one into a
    // following manager call would reverse it.
    queue->lock_for_read();
    const qint64 id = queue->id;
    queue->unlock();
    return id;
}

// The queue that a job selector's `queue` names, to check the job against; none (no check) when
// it names none. A name is looked up in the manager.
Status selected_queue(Manager* manager, const pb::JobSelector& selector, std::optional<qint64>& queue_id)
{
    // An unset queue field reads as protobuf's default message with no case set, so it reaches the
    // default branch without a separate presence test.
    const pb::QueueSelector& queue = selector.queue();
    switch (queue.selector_case()) {
    case pb::QueueSelector::kId:
        // Passed on as given, with no lookup: whether such a queue exists is not checked at this
        // point.
        queue_id = queue.id();
        return Status::ok();
    case pb::QueueSelector::kName:
        return guarded(RefusedOrFailed, [&] {
            // Assigned only after both calls have returned, so a failed lookup leaves queue_id
            // untouched and the callers stop on the status.
            queue_id = queue_id_of(manager->get_queue(QString::fromStdString(queue.name())));
        });
    default:
        queue_id.reset();
        return Status::ok();
    }
}

} // namespace

Attributes attributes_of(const pb::AttrList& list)
{
    Attributes attrs;
    for (const auto& [code, value] : list.attributes()) {
        attrs.values.insert(code, VornPHPX::qvariant_from_protobuf_vval(value));
        // The ID is kept in two places: in values whatever its type, and in attrs.id only when it
        // came as an integer. An ID sent as the text "5" therefore leaves attrs.id unset.
        if (code == Queue::id && value.value_case() == orrery::rpc::php::v1::VVal::kIntValue)
            attrs.id = value.int_value();
    }
    return attrs;
}

bool JobQueue::post_init(VornPHPX::IApplication* app)
{
    QObject* object = app ? app->getInterface("IVornRPC") : nullptr;
    // qt_metacast() returns null when the object does not implement the interface with this ID, so
    // the cast yields either a matching pointer or null.
    auto* rpc = object ? static_cast<VornPHPX::IVornRPC*>(object->qt_metacast(VornPHPX_IVornRPC_iid)) : nullptr;
    if (!rpc) {
        VLOG(VLogger::Warning, "No {} interface, job queue RPC service will not be available", "IVornRPC");
        // A missing interface or a failed registration is only logged; the result is true on every
        // path, and the rest of the job queue goes on without RPC.
        return true;
    }
    m_rpc = rpc;
    if (!m_rpc->registerService(this)) {
        VLOG(VLogger::Warning, "Failed to register job queue RPC service");
        // Reset so that pre_finalize() does not unregister a service that was never registered.
        m_rpc = nullptr;
    }
    return true;
}

void JobQueue::pre_finalize()
{
    // Covers a service that was never registered and a second call, since the first one clears the
    // pointer.
    if (!m_rpc)
        return;
    m_rpc->unregisterService(this);
    m_rpc = nullptr;
}

Status JobQueue::has_queue(CallContext&, const pb::QueueRequest& request, pb::BooleanResponse& response)
{
    const std::optional<QVariant> queue = queue_value(request.queue());
    if (!queue)
        return invalid_queue_selector();
    response.set_result(m_manager->has_queue(*queue));
    return Status::ok();
}

Status JobQueue::get_queue(CallContext& context, const pb::QueueRequest& request, pb::QueueResponse& response)
{
    const std::optional<QVariant> queue = queue_value(request.queue());
    if (!queue)
        return invalid_queue_selector();
    // The conversion runs inside the guard too, so an exception thrown while filling the reply
    // also becomes a status.
    return guarded(AlwaysRefused, [&] {
        to_protobuf_locked(m_manager->get_queue(*queue), *response.mutable_queue(), api_version(context));
    });
}

Status JobQueue::get_default_queue(CallContext& context, const pb::Empty&, pb::QueueResponse& response)
{
    return guarded(AlwaysRefused, [&] {
        // The default queue is the one with ID 0.
        to_protobuf_locked(m_manager->get_queue(QVariant(qint64(0))), *response.mutable_queue(),
                           api_version(context));
    });
}

Status JobQueue::get_queues(CallContext& context, const pb::QueueListRequest& request,
                            pb::QueueListResponse& response)
{
    const int version = api_version(context);
    ReplyBound bound;
    // No selectors means every queue the manager lists; otherwise only the named ones are looked
    // up, in request order.
    if (request.queues().empty()) {
        const Status status = guarded(AlwaysFailed, [&] {
            for (const QueueAttr& queue : m_manager->get_queues())
                if (!bound.add(to_protobuf_locked(queue, *response.add_queues(), version)))
                    return;
        });
        // An exception's status takes precedence; the bound is asked only when the loop ended
        // without one.
        return status.isOk() ? bounded(bound, response) : status;
    }
    SelectorSet seen;
    for (const pb::QueueSelector& selector : request.queues()) {
        // A repeated selector is skipped, so IDs 3, 3, 5 give two entries; the caller cannot match
        // reply to request by position.
        if (!seen.first(selector))
            continue;
        const std::optional<QVariant> queue = queue_value(selector);
        if (!queue) {
            VLOG_REFUSED("Invalid queue selector: must have either name or ID");
            // One malformed selector ends the whole call, even after valid ones.
            return invalid("Each queue selector must have either name or ID");
        }
        // Carried out of the lambda by reference, because guarded() reports only exceptions and
        // would return ok for an entry that did not fit.
        bool fits = true;
        const Status status = guarded(AlwaysRefused, [&] {
            fits = bound.add(to_protobuf_locked(m_manager->get_queue(*queue), *response.add_queues(), version));
        });
        if (!status.isOk())
            return status;
        if (!fits)
            return bounded(bound, response);
    }
    return Status::ok();
}

Status JobQueue::is_queue_suspended(CallContext&, const pb::QueueRequest& request, pb::BooleanResponse& response)
{
    const std::optional<QVariant> queue = queue_value(request.queue());
    if (!queue)
        return invalid_queue_selector();
    return guarded(AlwaysRefused, [&] { response.set_result(m_manager->is_queue_suspended(*queue)); });
}

Status JobQueue::suspend_queue(CallContext&, const pb::QueueRequest& request, pb::Empty&)
{
    const std::optional<QVariant> queue = queue_value(request.queue());
    if (!queue)
        return invalid_queue_selector();
    // Ok means the manager accepted the request: a worker with a running task becomes suspended
    // only when that task ends, so is_queue_suspended() may still answer false for a while.
    return guarded(AlwaysRefused, [&] { m_manager->suspend_queue(*queue); });
}

Status JobQueue::resume_queue(CallContext&, const pb::QueueRequest& request, pb::Empty&)
{
    const std::optional<QVariant> queue = queue_value(request.queue());
    if (!queue)
        return invalid_queue_selector();
    return guarded(AlwaysRefused, [&] { m_manager->resume_queue(*queue); });
}

Status JobQueue::are_queues_suspended(CallContext&, const pb::Empty&, pb::BooleanResponse& response)
{
    return guarded(AlwaysFailed, [&] { response.set_result(m_manager->are_queues_suspended()); });
}

Status JobQueue::suspend_queues(CallContext&, const pb::Empty&, pb::Empty&)
{
    return guarded(AlwaysFailed, [&] { m_manager->suspend_queues(); });
}

Status JobQueue::resume_queues(CallContext&, const pb::Empty&, pb::Empty&)
{
    return guarded(AlwaysFailed, [&] { m_manager->resume_queues(); });
}

Status JobQueue::create_queue(CallContext& context, const pb::AttributeRequest& request, pb::QueueResponse& response)
{
    const Attributes attrs = attributes_of(request.attributes());
    // Checked before the guard, so a bad name is answered with Invalid, whereas an error from
    // create_queue() itself becomes Failed.
    if (auto error = node_name_error(attrs, NameOf::Queue, true))
        return invalid(*error);
    return guarded(AlwaysFailed, [&] {
        to_protobuf_locked(m_manager->create_queue(attrs), *response.mutable_queue(), api_version(context));
    });
}

Status JobQueue::modify_queue(CallContext& context, const pb::QueueAttributeRequest& request,
                              pb::QueueResponse& response)
{
    Attributes attrs = attributes_of(request.attributes());
    if (auto error = node_name_error(attrs, NameOf::Queue))
        return invalid(*error);
    const pb::QueueSelector& selector = request.queue();
    // The manager takes the queue to modify from the attributes by numeric ID, so a name must be
    // resolved to one first.
    qint64 id = 0;
    switch (selector.selector_case()) {
    case pb::QueueSelector::kId:
        id = selector.id();
        break;
    case pb::QueueSelector::kName: {
        // The lookup has its own codes: a name the manager rejects gives Refused, while a rejected
        // modification below gives Failed.
        const Status status = guarded(RefusedOrFailed, [&] {
            id = queue_id_of(m_manager->get_queue(QString::fromStdString(selector.name())));
        });
        if (!status.isOk())
            return status;
        break;
    }
    default:
        return invalid("Queue selector must have either name or ID");
    }
    // The selector names the queue, whatever the list said under code 0.
    attrs.values.insert(Queue::id, QVariant(id));
    // Both copies of the ID must agree. With selector ID 4 and a list carrying 9 under code 0,
    // both end up as 4 and queue 4 is the one modified.
    attrs.id = id;
    return guarded(AlwaysFailed, [&] {
        to_protobuf_locked(m_manager->modify_queue(attrs), *response.mutable_queue(), api_version(context));
    });
}

Status JobQueue::delete_queue(CallContext&, const pb::QueueRequest& request, pb::Empty&)
{
    const std::optional<QVariant> queue = queue_value(request.queue());
    if (!queue)
        return invalid_queue_selector();
    return guarded(RefusedOrFailed, [&] { m_manager->delete_queue(*queue); });
}

Status JobQueue::has_job(CallContext&, const pb::JobRequest& request, pb::BooleanResponse& response)
{
    const std::optional<qint64> id = job_id(request.job());
    if (!id)
        return invalid_job_selector();
    std::optional<qint64> queue_id;
    // A queue name that cannot be resolved ends the call with an error status, not with the answer
    // false.
    if (Status status = selected_queue(m_manager, request.job(), queue_id); !status.isOk())
        return status;
    // guarded() would not do here: an InvalidArgument from get_job() is the answer false with an
    // ok status, and only other exceptions are errors.
    try {
        m_manager->get_job(*id, queue_id);
        response.set_result(true);
    } catch (const Exception& e) {
        if (e.kind() != Exception::InvalidArgument)
            return {codes::Failed, e.what()};
        response.set_result(false);
    } catch (const std::exception& e) {
        return {codes::Failed, e.what()};
    }
    return Status::ok();
}

Status JobQueue::get_job(CallContext& context, const pb::JobRequest& request, pb::JobResponse& response)
{
    const std::optional<qint64> id = job_id(request.job());
    if (!id)
        return invalid_job_selector();
    std::optional<qint64> queue_id;
    if (Status status = selected_queue(m_manager, request.job(), queue_id); !status.isOk())
        return status;
    // The InvalidArgument that makes has_job() answer false is reported as Failed here.
    return guarded(AlwaysFailed, [&] {
        to_protobuf_locked(m_manager->get_job(*id, queue_id), *response.mutable_job(), api_version(context));
    });
}

Status JobQueue::get_jobs(CallContext& context, const pb::JobsRequest& request, pb::JobListResponse& response)
{
    // Left invalid, and the name left empty of a value, when the request sets no such filter.
    QVariant queue;
    std::optional<QString> name;
    if (request.has_selector()) {
        const pb::JobsSelector& selector = request.selector();
        if (selector.has_queue()) {
            const std::optional<QVariant> value = queue_value(selector.queue());
            // A queue selector that is present but names nothing is an error, so it cannot
            // silently widen the listing to all queues.
            if (!value)
                return invalid("Invalid queue selector");
            queue = *value;
        }
        // An empty name still filters: only jobs named by the empty text.
        if (selector.has_name())
            name = QString::fromStdString(selector.name());
    }
    const int version = api_version(context);
    ReplyBound bound;
    const Status status = guarded(RefusedOrFailed, [&] {
        const QList<JobDef> jobs = m_manager->get_jobs(queue, name);
        // Collecting the jobs may take a while, so the bound is asked again before any is
        // converted; bounded() then turns this early return into the refusal.
        if (!bound.running())
            return;
        for (const JobDef& job : jobs)
            if (!bound.add(to_protobuf_locked(job, *response.add_jobs(), version)))
                return;
    });
    return status.isOk() ? bounded(bound, response) : status;
}

Status JobQueue::schedule_job(CallContext& context, const pb::QueueAttributeRequest& request,
                              pb::JobResponse& response)
{
    const std::optional<QVariant> queue = queue_value(request.queue());
    if (!queue)
        return invalid("Invalid queue selector");
    Attributes attrs = attributes_of(request.attributes());
    if (auto error = node_name_error(attrs, NameOf::Job))
        return invalid(*error);
    // Replaces any queue given in the attribute list, so the selector decides; the value may be a
    // name or an ID.
    attrs.values.insert(Job::queue, *queue);
    return guarded(InvalidOrFailed, [&] {
        to_protobuf_locked(m_manager->schedule_job(attrs), *response.mutable_job(), api_version(context));
    });
}

Status JobQueue::modify_job(CallContext& context, const pb::JobAttributeRequest& request, pb::JobResponse& response)
{
    const std::optional<qint64> id = job_id(request.job());
    if (!id)
        return invalid("Invalid job selector");
    Attributes attrs = attributes_of(request.attributes());
    if (auto error = node_name_error(attrs, NameOf::Job))
        return invalid(*error);
    // Overrides an ID taken from the attribute list, so the list cannot redirect the change to
    // another job.
    attrs.id = *id;
    return guarded(InvalidOrFailed, [&] {
        to_protobuf_locked(m_manager->modify_job(attrs), *response.mutable_job(), api_version(context));
    });
}

Status JobQueue::delete_job(CallContext&, const pb::JobRequest& request, pb::Empty&)
{
    const std::optional<qint64> id = job_id(request.job());
    if (!id)
        return invalid("Invalid job selector");
    std::optional<qint64> queue_id;
    if (Status status = selected_queue(m_manager, request.job(), queue_id); !status.isOk())
        return status;
    // An unset queue_id means the job is deleted without a check of its queue.
    return guarded(RefusedOrFailed, [&] { m_manager->delete_job(*id, queue_id); });
}

Status JobQueue::suspend_job(CallContext&, const pb::JobRequest& request, pb::Empty&)
{
    const std::optional<qint64> id = job_id(request.job());
    if (!id)
        return invalid("Invalid job selector");
    return guarded(RefusedOrFailed, [&] { m_manager->suspend_job(*id); });
}

Status JobQueue::resume_job(CallContext&, const pb::JobRequest& request, pb::Empty&)
{
    const std::optional<qint64> id = job_id(request.job());
    if (!id)
        return invalid("Invalid job selector");
    return guarded(RefusedOrFailed, [&] { m_manager->resume_job(*id); });
}

Status JobQueue::is_job_suspended(CallContext&, const pb::JobRequest& request, pb::BooleanResponse& response)
{
    const std::optional<qint64> id = job_id(request.job());
    if (!id)
        return invalid("Invalid job selector");
    // On an exception nothing is written to the response, whose result then reads as false; only
    // an ok status makes that false an answer.
    return guarded(RefusedOrFailed, [&] { response.set_result(m_manager->is_job_suspended(*id)); });
}

Status JobQueue::run_job_now(CallContext&, const pb::JobRequest& request, pb::Empty&)
{
    const std::optional<qint64> id = job_id(request.job());
    if (!id)
        return invalid("Invalid job selector");
    // Ok tells only that the manager call returned without an exception; the empty reply carries
    // nothing about how the run ends.
    return guarded(RefusedOrFailed, [&] { m_manager->run_job_now(*id); });
}

} // namespace JQ::rpc
