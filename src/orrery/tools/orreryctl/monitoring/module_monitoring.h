#pragma once
// The "monitoring" module: Manage the Orrery monitoring. Its commands register in the constructor.

#include "orreryctl_module.h"

namespace OrreryCtl {

class ModuleMonitoring : public Module
{
    Q_OBJECT

public:
    explicit ModuleMonitoring(App* app);

    void print_help() override;
};

} // namespace OrreryCtl
