#pragma once
// The "monitoring" module: the stored issues and events (history), the live ones (watch) and
// the rules, through its client of the daemon's `mon` namespace, registered as "monitoring".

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
