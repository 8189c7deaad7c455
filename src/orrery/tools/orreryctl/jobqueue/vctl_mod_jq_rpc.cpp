/*
 * Offers the daemon's "jq." methods as C++ calls, all of them sent through Rpc::call() over the
 * application's socket. Queues are passed as a QVariant selector: a 64-bit integer is an ID,
 * another valid value is a name, and an invalid one usually means the default queue. The helpers
 * at the top turn a selector into the JSON each method takes. Suspending is only a request, so a
 * caller that needs the queue idle follows it with one of the waits, which poll the matching state
 * query. Timeouts and unusable answers are thrown as VException.
 */
#include "vctl_mod_jq_rpc.h"

#include "orreryctl_app.h"
#include "orreryctl_command.h"
#include "orreryctl_module.h"
#include "orreryctl_rpc.h"
#include "orreryctl_text.h"
#include "vctl_mod_jq_args.h"

#include <VLogger.h>
#include <vexception.h>

#include <chrono>
#include <optional>
#include <thread>

namespace OrreryCtl::JQ {

namespace {

const QString ID = QStringLiteral("id");
const QString NAME = QStringLiteral("name");
const QString QUEUE = QStringLiteral("queue");

// The type must be exactly LongLong. A selector built from a plain int would be taken for a name,
// so IDs have to be stored as qint64.
bool is_id(const QVariant& selector)
{
    return selector.typeId() == QMetaType::LongLong;
}

// Expects a valid selector; an invalid one would be sent as an empty name. Methods that accept the
// default queue use optional_selector_params() instead.
QJsonObject selector_params(const QVariant& queue)
{
    return QJsonObject{{QUEUE, queue_id_to_json(queue)}};
}

// No params at all for the default queue.
QJsonValue optional_selector_params(const QVariant& queue)
{
    return queue.isValid() ? QJsonValue(selector_params(queue)) : QJsonValue();
}

QJsonObject id_params(qint64 id)
{
    return QJsonObject{{ID, id}};
}

} // namespace

// The prefixes settle what a bare text leaves open: "42" and "id:42" give ID 42, while "name:42"
// gives the name "42". A bare text that is no number, or a negative one such as "-5", is a name.
// After "id:" only a number from 0 up is accepted, and "name:" needs at least one character after
// it; otherwise the result is invalid.
QVariant parse_queue_id(const QString& text)
{
    if (text.isEmpty())
        return QVariant();
    if (text.startsWith(QLatin1String("id:"))) {
        const std::optional<qint64> id = parse_int64(QStringView(text).mid(3));
        return id && *id >= 0 ? QVariant(*id) : QVariant();
    }
    if (text.startsWith(QLatin1String("name:")))
        return text.size() > 5 ? QVariant(text.mid(5)) : QVariant();
    const std::optional<qint64> id = parse_int64(text);
    return id && *id >= 0 ? QVariant(*id) : QVariant(text);
}

QString describe_queue_id(const QVariant& selector)
{
    if (is_id(selector))
        return QStringLiteral("ID %1").arg(selector.toLongLong());
    return QStringLiteral("name '%1'").arg(selector.toString());
}

// Gives {"id": 42} for an ID and {"name": "mail"} for a name; the methods that take a queue place
// this object under "queue".
QJsonObject queue_id_to_json(const QVariant& selector)
{
    if (is_id(selector))
        return QJsonObject{{ID, selector.toLongLong()}};
    return QJsonObject{{NAME, selector.toString()}};
}

Rpc::Rpc(App* application) : app(application) {}

// The one place where the request options are set, so a change here affects every method of the
// class. needs_result is false for the methods whose answer is not looked at; the caller also
// picks the wait, READ_WAIT for queries and CHANGE_WAIT for exports and changes.
QJsonValue Rpc::call(const char* method, const QJsonValue& params, bool needs_result, const Wait& wait)
{
    CallOptions options;
    options.layout = RequestLayout::Compact;
    options.prefix_error = false;
    options.needs_result = needs_result;
    options.wait = wait;
    return OrreryCtl::call(app->socket(), QString::fromLatin1(method), params, options);
}

QJsonArray Rpc::get_queues()
{
    return call("jq.get_queues", QJsonValue(), true, READ_WAIT).toArray();
}

QJsonObject Rpc::export_queues()
{
    return call("jq.export_queues", QJsonValue(), true, CHANGE_WAIT).toObject();
}

// The selector must be valid, as it is sent without the default queue case.
QJsonObject Rpc::export_queue(const QVariant& queue)
{
    return call("jq.export_queue", selector_params(queue), true, CHANGE_WAIT).toObject();
}

// The params are the import document as it was read, not rebuilt from its parts.
void Rpc::import_queues(const QJsonObject& params)
{
    call("jq.import_queues", params, true, CHANGE_WAIT);
}

void Rpc::import_queue(const QJsonObject& params)
{
    call("jq.import_queue", params, true, CHANGE_WAIT);
}

bool Rpc::has_queue(const QVariant& queue)
{
    // An invalid selector is the default queue, which is taken to exist, so the daemon is not
    // asked.
    if (!queue.isValid())
        return true;
    return call("jq.has_queue", selector_params(queue), true, READ_WAIT).toBool();
}

// Looks up by name even when the text is a number: "42" is sent as the name "42", where a parsed
// selector would become an ID.
bool Rpc::has_queue(const QString& name)
{
    return call("jq.has_queue", QJsonObject{{QUEUE, QJsonObject{{NAME, name}}}}, true, READ_WAIT).toBool();
}

QJsonObject Rpc::get_queue(const QVariant& queue)
{
    return call("jq.get_queue", optional_selector_params(queue), true, READ_WAIT).toObject();
}

void Rpc::suspend_queue(const QVariant& queue)
{
    call("jq.suspend_queue", optional_selector_params(queue), false, CHANGE_WAIT);
}

void Rpc::suspend_queues()
{
    call("jq.suspend_queues", QJsonValue(), false, CHANGE_WAIT);
}

void Rpc::activate_queue(const QVariant& queue)
{
    call("jq.activate_queue", optional_selector_params(queue), false, CHANGE_WAIT);
}

void Rpc::activate_queues()
{
    call("jq.activate_queues", QJsonValue(), false, CHANGE_WAIT);
}

qint64 Rpc::update_queue(const QJsonObject& attributes)
{
    // Without attributes a null value is passed instead of an empty object.
    const QJsonValue params = attributes.isEmpty() ? QJsonValue() : QJsonValue(attributes);
    return json_to_int64(call("jq.update_queue", params, true, CHANGE_WAIT));
}

// Asks once and does not wait; wait_queue_suspended() repeats this call.
bool Rpc::is_queue_suspended(const QVariant& queue)
{
    return call("jq.is_queue_suspended", optional_selector_params(queue), true, READ_WAIT).toBool();
}

void Rpc::wait_queue_suspended(const QVariant& queue, int seconds)
{
    wait_until(seconds, [&] { return is_queue_suspended(queue); }, "Timed out waiting for the queue to be suspended");
}

bool Rpc::are_queues_suspended()
{
    return call("jq.are_queues_suspended", QJsonValue(), true, READ_WAIT).toBool();
}

void Rpc::wait_queues_suspended(int seconds)
{
    wait_until(seconds, [&] { return are_queues_suspended(); }, "Timed out waiting for all queues to be suspended");
}

// Polls once a second until done() is true. done() runs at least once, even with a limit of 1
// second, and an exception from it ends the wait at once. With 300 seconds there are about 300
// polls at most, fewer when the calls are slow. A limit of 0 or less is rejected before the first
// poll.
void Rpc::wait_until(int seconds, const std::function<bool()>& done, const char* timeout_text)
{
    if (seconds <= 0)
        throw VException("Invalid timeout value");
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The deadline is looked at only after a false answer, so a late true still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw VException(timeout_text);
        // Continues for the rest of the second when a signal cuts the sleep short.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

qint64 Rpc::add_queue(const QJsonObject& attributes)
{
    const QJsonValue params = attributes.isEmpty() ? QJsonValue() : QJsonValue(attributes);
    return json_to_int64(call("jq.add_queue", params, true, CHANGE_WAIT));
}

// Takes a valid selector only; there is no form of this call for the default queue.
void Rpc::delete_queue(const QVariant& queue)
{
    call("jq.delete_queue", selector_params(queue), false, CHANGE_WAIT);
}

QJsonArray Rpc::get_jobs(const QVariant& queue, bool all_queues)
{
    QJsonValue params;
    // Three cases: all queues send no params, a valid selector sends its ID or name, and an
    // invalid one sends ID 0 for the default queue, since leaving the queue out would mean all of
    // them.
    if (!all_queues)
        params = QJsonObject{{QUEUE, queue.isValid() ? queue_id_to_json(queue) : QJsonObject{{ID, 0}}}};
    return call("jq.get_jobs", params, true, READ_WAIT).toArray();
}

QJsonObject Rpc::get_job(qint64 id)
{
    return call("jq.get_job", id_params(id), true, READ_WAIT).toObject();
}

// Asks for at most 10 entries of one job, and the answer is a plain array. The overload below
// takes free params and expects an object with a cursor instead.
QJsonArray Rpc::get_job_history(qint64 job_id)
{
    const QJsonObject params{{QStringLiteral("count"), 10}, {QStringLiteral("filter"), QJsonObject{{QStringLiteral("job_id"), job_id}}}};
    return call("jq.get_job_history", params, true, READ_WAIT).toArray();
}

JobHistoryPage Rpc::get_job_history(const QJsonObject& params)
{
    const QJsonObject result = call("jq.get_job_history", params, true, READ_WAIT).toObject();
    const QJsonValue tasks = result.value(QStringLiteral("tasks"));
    // A missing array is an error rather than an empty page, so a caller cannot mistake a
    // malformed answer for the end of the history. A missing "next_cursor" just gives an empty
    // text.
    if (!tasks.isArray())
        throw VException("Unexpected response from Orrery daemon: missing 'tasks' array in the job history result");
    return JobHistoryPage{tasks.toArray(), result.value(QStringLiteral("next_cursor")).toString()};
}

QJsonObject Rpc::get_task(qint64 id)
{
    return call("jq.get_task", id_params(id), true, READ_WAIT).toObject();
}

qint64 Rpc::add_job(const QJsonObject& params)
{
    return json_to_int64(call("jq.add_job", params, true, CHANGE_WAIT));
}

qint64 Rpc::update_job(const QJsonObject& params)
{
    return json_to_int64(call("jq.update_job", params, true, CHANGE_WAIT));
}

void Rpc::delete_job(qint64 id)
{
    call("jq.delete_job", id_params(id), false, CHANGE_WAIT);
}

void Rpc::suspend_job(qint64 id)
{
    call("jq.suspend_job", id_params(id), false, CHANGE_WAIT);
}

void Rpc::activate_job(qint64 id)
{
    call("jq.activate_job", id_params(id), false, CHANGE_WAIT);
}

void Rpc::run_now(qint64 id)
{
    call("jq.run_now", id_params(id), false, CHANGE_WAIT);
}

void Rpc::import_jobs(const QVariant& queue, const QJsonArray& jobs)
{
    QJsonObject params{{QStringLiteral("jobs"), jobs}};
    // The queue is left out for an invalid selector, while the jobs are sent in either case.
    if (queue.isValid())
        params.insert(QUEUE, queue_id_to_json(queue));
    call("jq.import_jobs", params, false, CHANGE_WAIT);
}

QStringList Rpc::timezones()
{
    const QJsonObject params{{QStringLiteral("sections"), QJsonArray{QStringLiteral("enums")}}};
    // Each toObject() or toArray() on a missing or wrongly typed level gives an empty value, so a
    // fault at any depth ends up in the one check for an empty list below.
    const QJsonArray ids = call("jq.info", params, true, READ_WAIT)
                               .toObject()
                               .value(QStringLiteral("enums"))
                               .toObject()
                               .value(QStringLiteral("timezones"))
                               .toArray();
    if (ids.isEmpty())
        throw VException("The Orrery daemon reported no timezone identifiers");
    QStringList out;
    out.reserve(ids.size());
    for (const QJsonValue& id : ids) {
        const QString text = id.toString();
        if (!text.isEmpty())
            out << text;
    }
    return out;
}

// Gives null, after a log entry, when the module has no "jobqueue" interface or it is not an Rpc.
// Callers must test the pointer before use, and they do not delete it.
Rpc* client_of(const Command& command, const char* label)
{
    Rpc* rpc = qobject_cast<Rpc*>(command.module()->interface(QStringLiteral("jobqueue")));
    if (!rpc)
        VLOG(VLogger::Error, "Failed to get the '{}' interface", label);
    return rpc;
}

} // namespace OrreryCtl::JQ
