/*
 * Renders a header operation from its numeric code: toJson() looks the code up in a name table and
 * toString() switches over it, so a new code needs an entry in both. Both return false when the
 * start checkpoint is of another type.
 */
#include "ct_node_sapi_header.h"

#include "ct_cp_sapi_header.h"

namespace CT::Node {

namespace {

// Indexed by the operation code, from 0 for REPLACE to 4 for SET STATUS; the order must match the
// switch in toString().
constexpr const char* OpNames[] = {"REPLACE", "ADD", "DELETE", "DELETE ALL", "SET STATUS"};

} // namespace

SapiHeader::SapiHeader(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId)
    : Base(Kind::SapiHeader, std::move(checkpoint), baseTime, baseMemory, id, parentId)
{
}

bool SapiHeader::toJson(QJsonObject& o) const
{
    if (!Base::toJson(o))
        return false;
    const auto* start = dynamic_cast<const Checkpoint::SapiHeader*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    if (start->op() < std::size(OpNames))
        o.insert(QStringLiteral("op"), QString::fromLatin1(OpNames[start->op()]));
    // Only codes 0 to 2 come with a header text. Code 3 gives just "op" as "DELETE ALL", and an
    // unknown 7 gives neither member.
    if (start->op() < 3)
        o.insert(QStringLiteral("header"), start->header().toJson());
    return true;
}

bool SapiHeader::toString(QString& s) const
{
    const auto* start = dynamic_cast<const Checkpoint::SapiHeader*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    switch (start->op()) {
    case 0:
        s += QStringLiteral("HEADER REPLACE \"%1\"").arg(start->header().escaped());
        break;
    case 1:
        s += QStringLiteral("HEADER \"%1\"").arg(start->header().escaped());
        break;
    case 2:
        s += QStringLiteral("HEADER DELETE \"%1\"").arg(start->header().escaped());
        break;
    case 3:
        s += QStringLiteral("HEADER DELETE ALL");
        break;
    case 4:
        s += QStringLiteral("HEADER SET STATUS");
        break;
    default:
        // An operation this reader does not know has no text, but the node still has a line.
        break;
    }
    return true;
}

} // namespace CT::Node
