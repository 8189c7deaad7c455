#pragma once
// An output write, from its SAPI_WRITE_START to its SAPI_WRITE_END checkpoint.

#include "ct_node.h"

namespace CT::Node {

class SapiWrite : public Base
{
public:
    SapiWrite(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId);

    bool isComplete() const override;
    bool toJson(QJsonObject& o) const override;
    bool toString(QString& s) const override;
};

} // namespace CT::Node
