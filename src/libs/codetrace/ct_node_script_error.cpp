/*
 * Renders a script error as its number and message, both read from the start checkpoint. A
 * checkpoint of another type makes either rendering return false.
 */
#include "ct_node_script_error.h"

#include "ct_cp_script_error.h"

namespace CT::Node {

ScriptError::ScriptError(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId)
    : Base(Kind::ScriptError, std::move(checkpoint), baseTime, baseMemory, id, parentId)
{
}

bool ScriptError::toJson(QJsonObject& o) const
{
    if (!Base::toJson(o))
        return false;
    const auto* start = dynamic_cast<const Checkpoint::ScriptError*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    o.insert(QStringLiteral("error_num"), start->errorNum());
    insertText(o, QStringLiteral("error_message"), start->errorMessage());
    return true;
}

bool ScriptError::toString(QString& s) const
{
    const auto* start = dynamic_cast<const Checkpoint::ScriptError*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    // Both values go into a single arg() call, so a "%1" inside the message is not replaced by
    // anything.
    s += QStringLiteral("Script error (%1) %2").arg(QString::number(start->errorNum()), start->errorMessage().escaped());
    return true;
}

} // namespace CT::Node
