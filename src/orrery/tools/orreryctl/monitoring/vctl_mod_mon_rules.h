#pragma once
// `monitoring rules`: the monitoring rules in the daemon's configuration store, exported, replaced
// from JSON and reset to the daemon's shipped defaults. The tool passes the array through as it is.

#include "orreryctl_subcommand.h"

#include <optional>

namespace OrreryCtl::Mon {

class Rules : public Command
{
    Q_OBJECT

public:
    explicit Rules(Module* module);

    void print_help() override;
};

class RulesExport : public SubCommand
{
    Q_OBJECT

public:
    explicit RulesExport(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override;
    Result export_rules(const std::optional<QString>& file);
};

class RulesImport : public SubCommand
{
    Q_OBJECT

public:
    explicit RulesImport(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override;
    Result import_rules(const std::optional<QString>& file);
};

// Takes no argument at all: the generic dispatch refuses every one.
class RulesDefault : public SubCommand
{
    Q_OBJECT

public:
    explicit RulesDefault(Command* parent);

    void print_help() override;
    Result run() override;
    Result load_defaults();
};

} // namespace OrreryCtl::Mon
