#pragma once
// A subcommand: a command under a command, in the same module.

#include "orreryctl_command.h"

namespace OrreryCtl {

class SubCommand : public Command
{
    Q_OBJECT

public:
    SubCommand(Command* parent, QString name, QString description);

    Command* parent_command() const { return m_parent; }

protected:
    const QString& help_command_name() const override { return m_parent->name(); }

private:
    Command* m_parent;
};

} // namespace OrreryCtl
