#pragma once
// The "database" module: Manage the Orrery database. Its commands register in the constructor.

#include "orreryctl_module.h"

namespace OrreryCtl {

class ModuleDatabase : public Module
{
    Q_OBJECT

public:
    explicit ModuleDatabase(App* app);

    void print_help() override;
};

} // namespace OrreryCtl
