/*
 * Renders a script exit as one fixed word; no data of its checkpoint is read, so toString() always
 * returns true.
 */
#include "ct_node_script_exit.h"

#include "ct_cp_script_exit.h"

namespace CT::Node {

ScriptExit::ScriptExit(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId)
    : Base(Kind::ScriptExit, std::move(checkpoint), baseTime, baseMemory, id, parentId)
{
}

bool ScriptExit::toString(QString& s) const
{
    s += QStringLiteral("SCRIPT_EXIT");
    return true;
}

} // namespace CT::Node
