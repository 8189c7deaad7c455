#pragma once
// The "fleet" module: Manage PHP nodes and reported INI directives. Its commands register in the constructor.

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
