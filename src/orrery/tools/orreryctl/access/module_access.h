#pragma once
// The "access" module: users, groups, memberships and service permissions, directly in the user
// database. Its commands are group, service and user.

#include "orreryctl_module.h"

#include <memory>

namespace OrreryCtl {

class AccessDb;

class ModuleAccess : public Module
{
    Q_OBJECT

public:
    explicit ModuleAccess(App* app);
    ~ModuleAccess() override;

    void print_help() override;
    // The generic command dispatch, its three messages on standard output.
    Result execute(QStringList& args) override;

    // Opened on the first call and kept; null when opening failed (it said why), and the next
    // call tries again.
    AccessDb* access_db();

private:
    std::unique_ptr<AccessDb> m_db;
};

} // namespace OrreryCtl
