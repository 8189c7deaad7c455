/*
 * Declares the node for a script error, which overrides both renderings but leaves isComplete() to
 * Base.
 */
#pragma once
// A script error (instant).

#include "ct_node.h"

namespace CT::Node {

class ScriptError : public Base
{
public:
    ScriptError(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId);

    bool toJson(QJsonObject& o) const override;
    bool toString(QString& s) const override;
};

} // namespace CT::Node
