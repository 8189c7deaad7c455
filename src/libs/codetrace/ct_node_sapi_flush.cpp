/*
 * Renders an output flush as one fixed word; no data of its checkpoint is read, so toString()
 * always returns true.
 */
#include "ct_node_sapi_flush.h"

#include "ct_cp_sapi_flush.h"

namespace CT::Node {

SapiFlush::SapiFlush(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId)
    : Base(Kind::SapiFlush, std::move(checkpoint), baseTime, baseMemory, id, parentId)
{
}

bool SapiFlush::toString(QString& s) const
{
    s += QStringLiteral("FLUSH");
    return true;
}

} // namespace CT::Node
