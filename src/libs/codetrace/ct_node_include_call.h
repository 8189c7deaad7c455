#pragma once
// An include, from its INCLUDE_CALL to its INCLUDE_RETURN or INCLUDE_EXCEPTION checkpoint.

#include "ct_node.h"

namespace CT::Node {

class IncludeCall : public Base
{
public:
    IncludeCall(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId);

    bool isComplete() const override;
    bool toJson(QJsonObject& o) const override;
    bool toString(QString& s) const override;
};

} // namespace CT::Node
