/*
 * Adds the service subcommands to AccessCommand, which supplies dispatch, argument rules and
 * transactions; the class declares no state.
 */
#pragma once
// access service: list, print, set-permissions.

#include "access_command.h"

namespace OrreryCtl {

class AccessCommandService : public AccessCommand
{
    Q_OBJECT

public:
    explicit AccessCommandService(Module* module);

    void print_help() override;

protected:
    std::optional<Result> run_subcommand(const QString& word, QStringList& args) override;
};

} // namespace OrreryCtl
