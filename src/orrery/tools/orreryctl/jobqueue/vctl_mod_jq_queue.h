#pragma once
// The `queue` command of the jobqueue module and its read-and-toggle subcommands: list, print,
// suspend (waiting for the suspension) and activate.

#include "orreryctl_command.h"
#include "orreryctl_subcommand.h"

#include <QVariant>

namespace OrreryCtl::JQ {

class Queue : public Command
{
    Q_OBJECT

public:
    explicit Queue(Module* module);

    void print_help() override;
    // The short usage: the subcommands with their aliases; 257.
    Result run() override;
    // "--help-flags", or the subcommands in turn.
    Result execute(QStringList& args) override;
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
