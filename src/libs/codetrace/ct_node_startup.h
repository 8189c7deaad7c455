#pragma once
// The request itself, from its STARTUP to its SHUTDOWN checkpoint.

#include "ct_node.h"

namespace CT::Node {

class Startup : public Base
{
public:
    Startup(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id);

    bool isComplete() const override;
    bool toJson(QJsonObject& o) const override;
    bool toString(QString& s) const override;
};

} // namespace CT::Node
