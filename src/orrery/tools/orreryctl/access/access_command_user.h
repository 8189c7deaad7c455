#pragma once
// access user: list, print, add, remove, enable, disable, unlock, comment, add-group,
// remove-group, password.

#include "access_command.h"

namespace OrreryCtl {

class AccessCommandUser : public AccessCommand
{
    Q_OBJECT

public:
    explicit AccessCommandUser(Module* module);

    void print_help() override;

protected:
    std::optional<Result> run_subcommand(const QString& word, QStringList& args) override;

private:
    Result print(QStringList& args);
    Result add(QStringList& args);
    Result memberships(QStringList& args, bool adding);
    Result password(QStringList& args);
};

} // namespace OrreryCtl
