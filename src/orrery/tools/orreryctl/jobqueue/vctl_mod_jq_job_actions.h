#pragma once
// `job remove`, `suspend`, `resume` and `run`: one action on one job by its ID.

#include "orreryctl_subcommand.h"

namespace OrreryCtl::JQ {

class JobRemove : public SubCommand
{
    Q_OBJECT

public:
    explicit JobRemove(Command* parent);

    void print_help() override;
};

class JobSuspend : public SubCommand
{
    Q_OBJECT

public:
    explicit JobSuspend(Command* parent);

    void print_help() override;
};

class JobResume : public SubCommand
{
    Q_OBJECT

public:
    explicit JobResume(Command* parent);

    void print_help() override;
};

class JobRun : public SubCommand
{
    Q_OBJECT

public:
    explicit JobRun(Command* parent);

    void print_help() override;
};

} // namespace OrreryCtl::JQ
