#pragma once
// The "access" module: Manage RBAC users, groups and roles. Its commands register in the constructor.

#include "orreryctl_module.h"

namespace OrreryCtl {

class ModuleAccess : public Module
{
    Q_OBJECT

public:
    explicit ModuleAccess(App* app);

    void print_help() override;
};

} // namespace OrreryCtl
