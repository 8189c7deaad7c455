#pragma once
// An output flush (instant).

#include "ct_node.h"

namespace CT::Node {

class SapiFlush : public Base
{
public:
    SapiFlush(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId);

    bool toString(QString& s) const override;
};

} // namespace CT::Node
