#pragma once
// A function or method call, from its call checkpoint to the FUNCTION_RETURN or FUNCTION_EXCEPTION
// that closes it.

#include "ct_node.h"

namespace CT::Node {

class FunctionCall : public Base
{
public:
    // The kind is MethodCall for a METHOD_CALL checkpoint, FunctionCall otherwise.
    FunctionCall(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId);

    bool isComplete() const override;
    bool toJson(QJsonObject& o) const override;
    bool toString(QString& s) const override;
};

} // namespace CT::Node
