/*
 * Renders an output write from its start checkpoint, which holds the body; in this class the end
 * checkpoint matters only to isComplete().
 */
#include "ct_node_sapi_write.h"

#include "ct_cp_sapi_write_start.h"

namespace CT::Node {

SapiWrite::SapiWrite(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId)
    : Base(Kind::SapiWrite, std::move(checkpoint), baseTime, baseMemory, id, parentId)
{
}

bool SapiWrite::isComplete() const
{
    return hasBothCheckpoints();
}

bool SapiWrite::toJson(QJsonObject& o) const
{
    if (!Base::toJson(o))
        return false;
    const auto* start = dynamic_cast<const Checkpoint::SapiWriteStart*>(startCheckpoint().get());
    // A start checkpoint of another type makes the cast null. Whatever Base::toJson() has put into
    // `o` by then stays there.
    if (start == nullptr)
        return false;
    o.insert(QStringLiteral("body"), start->body().toJson());
    return true;
}

bool SapiWrite::toString(QString& s) const
{
    const auto* start = dynamic_cast<const Checkpoint::SapiWriteStart*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    s += QStringLiteral("WRITE: \"%1\"").arg(start->body().escaped());
    return true;
}

} // namespace CT::Node
