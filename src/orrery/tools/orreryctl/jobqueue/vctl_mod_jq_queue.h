#pragma once
// The `queue` command of the jobqueue module and its read-and-toggle subcommands: list, print,
// suspend (waiting for the suspension) and activate.

#include "orreryctl_subcommand.h"
#include "vctl_mod_jq_command.h"

#include <QVariant>

namespace OrreryCtl::JQ {

// "--help-flags" is its reference; other flags are refused on standard output.
class Queue : public ReferenceCommand
{
    Q_OBJECT

public:
    explicit Queue(Module* module);
};

class QueueList : public SubCommand
{
    Q_OBJECT

public:
    explicit QueueList(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override { return list(); }
    Result list();
};

class QueuePrint : public SubCommand
{
    Q_OBJECT

public:
    explicit QueuePrint(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override { return print(QVariant()); }
    // An invalid selector prints the default queue.
    Result print(const QVariant& queue);
};

class QueueSuspend : public SubCommand
{
    Q_OBJECT

public:
    explicit QueueSuspend(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override { return suspend_one(QVariant()); }
    Result suspend_one(const QVariant& queue);
    Result suspend_all();
};

class QueueActivate : public SubCommand
{
    Q_OBJECT

public:
    explicit QueueActivate(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override { return activate_one(QVariant()); }
    Result activate_one(const QVariant& queue);
    Result activate_all();
};

} // namespace OrreryCtl::JQ
