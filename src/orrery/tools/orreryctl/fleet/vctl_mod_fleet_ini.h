#pragma once
// `fleet ini`: the tracked PHP INI directive list in the daemon's configuration store, exported,
// imported, added to, removed from and reset to the daemon's shipped defaults. The stored order is
// kept; names compare exactly.

#include "orreryctl_subcommand.h"

#include <QStringList>

#include <optional>

namespace OrreryCtl::Fleet {

// The names of a NAME[,NAME...] token: split at commas, trimmed, empty ones dropped; order and
// repeats kept.
QStringList split_directive_names(const QString& token);

class Ini : public Command
{
    Q_OBJECT

public:
    explicit Ini(Module* module);

    void print_help() override;
};

class IniExport : public SubCommand
{
    Q_OBJECT

public:
    explicit IniExport(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override;
    Result export_list(const std::optional<QString>& file);
};

class IniImport : public SubCommand
{
    Q_OBJECT

public:
    explicit IniImport(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override;
    Result import_list(const std::optional<QString>& file, bool yes);
};

class IniAdd : public SubCommand
{
    Q_OBJECT

public:
    explicit IniAdd(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
};

class IniRemove : public SubCommand
{
    Q_OBJECT

public:
    explicit IniRemove(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
};

class IniDefault : public SubCommand
{
    Q_OBJECT

public:
    explicit IniDefault(Command* parent);

    void print_help() override;
    Result execute(QStringList& args) override;
    Result run() override;
    Result load_defaults(bool yes);
};

} // namespace OrreryCtl::Fleet
