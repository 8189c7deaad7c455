/*
 * Builds a command in its parent's module; the parent must not be null.
 */
#include "orreryctl_subcommand.h"

namespace OrreryCtl {

SubCommand::SubCommand(Command* parent, QString name, QString description)
    : Command(parent->module(), std::move(name), std::move(description)), m_parent(parent)
{
}

} // namespace OrreryCtl
