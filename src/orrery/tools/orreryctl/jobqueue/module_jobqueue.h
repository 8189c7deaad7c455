#pragma once
// The "jobqueue" module: the daemon's job queues and jobs. It owns the `jq` client, registered as
// "jobqueue", and the commands queue, job and timezones.

#include "orreryctl_module.h"

namespace OrreryCtl {

class ModuleJobQueue : public Module
{
    Q_OBJECT

public:
    explicit ModuleJobQueue(App* app);

    void print_help() override;
};

} // namespace OrreryCtl
