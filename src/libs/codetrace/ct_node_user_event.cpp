/*
 * Renders a user event as its name and sequence number, in JSON as two members and in text as one
 * line. Both renderings read the start checkpoint and return false when it is not a user event.
 */
#include "ct_node_user_event.h"

#include "ct_cp_user_event.h"

namespace CT::Node {

UserEvent::UserEvent(CheckpointPtr checkpoint, Time baseTime, uint64_t baseMemory, int32_t id, int32_t parentId)
    : Base(Kind::UserEvent, std::move(checkpoint), baseTime, baseMemory, id, parentId)
{
}

bool UserEvent::toJson(QJsonObject& o) const
{
    if (!Base::toJson(o))
        return false;
    const auto* start = dynamic_cast<const Checkpoint::UserEvent*>(startCheckpoint().get());
    if (start == nullptr)
        return false;
    o.insert(QStringLiteral("event_name"), start->eventName().toQString());
    o.insert(QStringLiteral("event_sequence"), start->eventSequence());
    return true;
}

bool UserEvent::toString(QString& s) const
{
    const auto* start = dynamic_cast<const Checkpoint::UserEvent*>(startCheckpoint().get());
    // The type is checked before `s` is touched, so a false return leaves the caller's text as it
    // was.
    if (start == nullptr)
        return false;
    // One pass, so that a percent sign in the event name is never taken for a placeholder.
    s += QStringLiteral("(EVENT) Vorn Monitor Event: %1. Event sequence: %2")
             .arg(start->eventName().toQString(), QString::number(start->eventSequence()));
    return true;
}

} // namespace CT::Node
