/*
 * Reads a user event: a name reference, then a signed sequence number. Printing it shows the
 * common part only.
 */
#include "ct_cp_user_event.h"

#include "ct_cursor.h"

namespace CT::Checkpoint {

UserEvent::UserEvent(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
    m_eventName = StrRef::fromReference(it, pos);
    m_eventSequence = pos.i32();
    finish(pos);
}

} // namespace CT::Checkpoint
