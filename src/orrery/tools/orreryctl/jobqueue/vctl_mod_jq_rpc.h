#pragma once
// The control tool's client of the daemon's `jq` namespace: one blocking operation per method,
// each one exchange over the tool's connection (compact requests, the daemon's error text as it
// came), and the queue selectors of the command line.

#include "orreryctl_interface.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace OrreryCtl {

class App;
class Command;
struct Wait;

namespace JQ {

// QUEUE of the command line: "id:N" or a number of 0 or more is an ID (a qint64), "name:X" or any
// other text a name (a QString); empty text, "name:" alone and an "id:" without a number of 0 or
// more give an invalid QVariant. Prefixes are matched with exact case.
QVariant parse_queue_id(const QString& text);
// "ID 7" or "name 'main'"; an invalid selector reads as the empty name.
QString describe_queue_id(const QVariant& selector);
// {"id": 7} or {"name": "main"}; an invalid selector gives the empty name.
QJsonObject queue_id_to_json(const QVariant& selector);

// One page of a job history asked for with a cursor.
struct JobHistoryPage {
    QJsonArray tasks;
    // Empty when the daemon sent none: the last page.
    QString next_cursor;
};

class Rpc : public Interface
{
    Q_OBJECT

public:
    explicit Rpc(App* app);

    // Queues.
    QJsonArray get_queues();
    QJsonObject export_queues();
    QJsonObject export_queue(const QVariant& queue);
    void import_queues(const QJsonObject& params);
    void import_queue(const QJsonObject& params);
    // True without asking for an invalid selector.
    bool has_queue(const QVariant& queue);
    // The text is a name, also when it is all digits or empty.
    bool has_queue(const QString& name);
    QJsonObject get_queue(const QVariant& queue);
    void suspend_queue(const QVariant& queue);
    void suspend_queues();
    void activate_queue(const QVariant& queue);
    void activate_queues();
    qint64 update_queue(const QJsonObject& attributes);
    bool is_queue_suspended(const QVariant& queue);
    // Asks at once, then once a second until the answer is true or the time is over.
    void wait_queue_suspended(const QVariant& queue, int seconds);
    bool are_queues_suspended();
    void wait_queues_suspended(int seconds);
    qint64 add_queue(const QJsonObject& attributes);
    void delete_queue(const QVariant& queue);

    // Jobs and their runs.
    QJsonArray get_jobs(const QVariant& queue, bool all_queues);
    QJsonObject get_job(qint64 id);
    // At most 10 runs of the job, newest first.
    QJsonArray get_job_history(qint64 job_id);
    JobHistoryPage get_job_history(const QJsonObject& params);
    QJsonObject get_task(qint64 id);
    qint64 add_job(const QJsonObject& params);
    qint64 update_job(const QJsonObject& params);
    void delete_job(qint64 id);
    void suspend_job(qint64 id);
    void activate_job(qint64 id);
    void run_now(qint64 id);
    void import_jobs(const QVariant& queue, const QJsonArray& jobs);

    // The time-zone identifiers that the daemon accepts, in its order.
    QStringList timezones();

private:
    QJsonValue call(const char* method, const QJsonValue& params, bool needs_result, const Wait& wait);
    static void wait_until(int seconds, const std::function<bool()>& done, const char* timeout_text);

    App* app;
};

// The module's client for a command; null, with "Failed to get the '{label}' interface" logged at
// error level, when it is missing.
Rpc* client_of(const Command& command, const char* label);

} // namespace JQ
} // namespace OrreryCtl
