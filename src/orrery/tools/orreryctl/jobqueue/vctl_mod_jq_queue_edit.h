#pragma once
// `queue add`, `queue update` and `queue remove`: queues with their job defaults, shown and
// confirmed before anything changes.

#include "orreryctl_subcommand.h"

#include <QJsonObject>
#include <QVariant>

namespace OrreryCtl::JQ {

class QueueAdd : public SubCommand
{
    Q_OBJECT

public:
    explicit QueueAdd(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result add(const QString& name, const QJsonObject& attributes, bool yes);
};

class QueueRemove : public SubCommand
{
    Q_OBJECT

public:
    explicit QueueRemove(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    // With `suspend`, the queue is suspended first and the removal waits for it.
    Result remove(const QVariant& queue, bool suspend);
};

class QueueUpdate : public SubCommand
{
    Q_OBJECT

public:
    explicit QueueUpdate(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result update(const QVariant& queue, const QJsonObject& attributes, bool yes);
};

// The first argument as a "--job-..." flag: 257 taken and set in `job_defaults`, 256 refused (the
// message is printed), 0 when it is none of them (nothing taken).
Result parse_job_default_flags(QStringList& args, QJsonObject& job_defaults);
// HTTP-only defaults refused for the CLI-like types given on the same command line.
bool check_job_defaults(const QJsonObject& job_defaults);
// 0 low, 1 normal, 2 high, 3 urgent; 4 otherwise.
int parse_queue_priority(const QString& text);
// 0 blocking, 1 reschedule; 2 otherwise.
int parse_retry_mode(const QString& text);

} // namespace OrreryCtl::JQ
