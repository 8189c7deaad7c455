#pragma once
// The "help" module: prints the help of the modules named after it, or its own with the list of
// all modules. It writes with printf in the local encoding, everything to standard output.

#include "orreryctl_module.h"

namespace OrreryCtl {

class ModuleHelp : public Module
{
    Q_OBJECT

public:
    explicit ModuleHelp(App* app);

    void print_help() override;
    Result execute(QStringList& args) override;
};

} // namespace OrreryCtl
