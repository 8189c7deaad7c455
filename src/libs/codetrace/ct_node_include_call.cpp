/*
 * Turns one include span into JSON members and a line of text, both added to what the caller
 * passes in. The start must be an INCLUDE_CALL checkpoint or rendering returns false, while the
 * type of the end checkpoint decides whether an exception is shown.
 */
#include "ct_node_include_call.h"

#include "ct_cp_include_call.h"
#include "ct_cp_include_exception.h"

namespace CT::Node {

IncludeCall::IncludeCall(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId)
    : Base(Kind::IncludeCall, std::move(checkpoint), baseTime, baseMemory, id, parentId)
{
}

bool IncludeCall::isComplete() const
{
    return hasBothCheckpoints();
}

bool IncludeCall::toJson(QJsonObject& o) const
{
    if (!Base::toJson(o))
        return false;
    const auto* start = dynamic_cast<const Checkpoint::IncludeCall*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    o.insert(QStringLiteral("include"), start->include().toJson());
    // The cast gives null when there is no end checkpoint or when the include returned normally,
    // so neither case gets an "exception" member.
    if (const auto* thrown = dynamic_cast<const Checkpoint::IncludeException*>(endCheckpoint().get()))
        o.insert(QStringLiteral("exception"), thrown->exception().toJson());
    return true;
}

bool IncludeCall::toString(QString& s) const
{
    const auto* start = dynamic_cast<const Checkpoint::IncludeCall*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    s += QStringLiteral("include %1").arg(start->include().toQString());
    const auto* thrown = dynamic_cast<const Checkpoint::IncludeException*>(endCheckpoint().get());
    // An undefined exception value is left out of the text, though toJson() still writes the
    // member.
    if (thrown != nullptr && thrown->exception().type() != Value::Undef)
        s += QStringLiteral(" Threw: %1").arg(thrown->exception().toDisplayString(true));
    return true;
}

} // namespace CT::Node
