#pragma once
// access group: list, print, add, remove, enable, disable, comment, add-user, remove-user,
// set-permissions.

#include "access_command.h"

namespace OrreryCtl {

class AccessCommandGroup : public AccessCommand
{
    Q_OBJECT

public:
    explicit AccessCommandGroup(Module* module);

    void print_help() override;

protected:
    std::optional<Result> run_subcommand(const QString& word, QStringList& args) override;

private:
    Result add(QStringList& args);
    Result members(QStringList& args, bool adding);
    Result set_permissions(QStringList& args);
    // The named services, each checked to exist, sorted; all services when none is named and
    // `all_when_none`. No value when the database fails or a service is missing (said which).
    std::optional<QStringList> named_or_all_services(QStringList named, bool all_when_none = true);
};

} // namespace OrreryCtl
