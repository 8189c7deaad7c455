/*
 * Declares the node for a user event, which overrides both renderings but leaves isComplete() to
 * Base.
 */
#pragma once
// A user event (instant).

#include "ct_node.h"

namespace CT::Node {

class UserEvent : public Base
{
public:
    UserEvent(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId);

    bool toJson(QJsonObject& o) const override;
    bool toString(QString& s) const override;
};

} // namespace CT::Node
