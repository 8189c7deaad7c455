#pragma once
// The sending of the headers (instant).

#include "ct_node.h"

namespace CT::Node {

class SapiSendHeaders : public Base
{
public:
    SapiSendHeaders(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId);

    bool toJson(QJsonObject& o) const override;
    bool toString(QString& s) const override;
};

} // namespace CT::Node
