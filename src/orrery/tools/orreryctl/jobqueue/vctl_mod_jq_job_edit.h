#pragma once
// `job add` and `job update`: a job from the command line's flags, shown and confirmed.

#include "orreryctl_subcommand.h"

namespace OrreryCtl::JQ {

class JobAdd : public SubCommand
{
    Q_OBJECT

public:
    explicit JobAdd(Command* parent);

    void print_help() override;
};

class JobUpdate : public SubCommand
{
    Q_OBJECT

public:
    explicit JobUpdate(Command* parent);

    void print_help() override;
};

} // namespace OrreryCtl::JQ
