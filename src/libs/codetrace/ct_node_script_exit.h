#pragma once
// A script exit (instant).

#include "ct_node.h"

namespace CT::Node {

class ScriptExit : public Base
{
public:
    ScriptExit(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId);

    bool toString(QString& s) const override;
};

} // namespace CT::Node
