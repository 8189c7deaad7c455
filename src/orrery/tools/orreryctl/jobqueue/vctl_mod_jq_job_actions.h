#pragma once
// `job remove`, `suspend`, `resume` and `run`: one action on one job by its ID, one line for it.
// Arguments after the ID (after remove's flags) go back to the job command's dispatch.

#include "orreryctl_subcommand.h"

namespace OrreryCtl::JQ {

class Rpc;

// The shape of the four: the ID, then the action's call and its line.
class JobAction : public SubCommand
{
    Q_OBJECT

public:
    JobAction(Command* parent, QString name, QString description, const char* done_line);

    Result execute(QStringList& args) override;
    // Fetches the client, calls, prints the line with the ID.
    Result act(qint64 id);

protected:
    // After the ID: remove's flags and question; true to go on.
    virtual bool proceed(QStringList& args, qint64 id);
    virtual void call(Rpc& rpc, qint64 id) = 0;

private:
    const char* m_done_line;
};

class JobRemove : public JobAction
{
    Q_OBJECT

public:
    explicit JobRemove(Command* parent);

    void print_help() override;
    Result delete_job(qint64 id) { return act(id); }

protected:
    bool proceed(QStringList& args, qint64 id) override;
    void call(Rpc& rpc, qint64 id) override;
};

class JobSuspend : public JobAction
{
    Q_OBJECT

public:
    explicit JobSuspend(Command* parent);

    void print_help() override;
    Result suspend_job(qint64 id) { return act(id); }

protected:
    void call(Rpc& rpc, qint64 id) override;
};

class JobResume : public JobAction
{
    Q_OBJECT

public:
    explicit JobResume(Command* parent);

    void print_help() override;
    Result activate_job(qint64 id) { return act(id); }

protected:
    void call(Rpc& rpc, qint64 id) override;
};

class JobRun : public JobAction
{
    Q_OBJECT

public:
    explicit JobRun(Command* parent);

    void print_help() override;
    Result run_now(qint64 id) { return act(id); }

protected:
    void call(Rpc& rpc, qint64 id) override;
};

} // namespace OrreryCtl::JQ
