#pragma once
// The "fleet" module: the connected PHP nodes (list, print, watch) and the tracked PHP INI directives,
// through its client of the daemon's `fleet` namespace, registered as "fleet".

#include "orreryctl_module.h"

namespace OrreryCtl {

class ModuleFleet : public Module
{
    Q_OBJECT

public:
    explicit ModuleFleet(App* app);

    void print_help() override;
};

} // namespace OrreryCtl
