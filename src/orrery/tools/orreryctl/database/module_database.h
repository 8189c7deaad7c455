#pragma once
// The "database" module: the commands that work on the daemon's databases directly, without the
// daemon. Its messages, unlike other modules', go to standard output.

#include "orreryctl_module.h"

namespace OrreryCtl {

class ModuleDatabase : public Module
{
    Q_OBJECT

public:
    explicit ModuleDatabase(App* app);

    void print_help() override;
    Result execute(QStringList& args) override;
};

} // namespace OrreryCtl
