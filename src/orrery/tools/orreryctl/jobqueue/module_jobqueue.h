#pragma once
// The "jobqueue" module: Manage the Orrery Job Queue. Its commands register in the constructor.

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
