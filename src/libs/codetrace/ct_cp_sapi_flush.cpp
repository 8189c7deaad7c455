/*
 * Builds a flush checkpoint, which reads no own fields but is invalid without payload.
 */
#include "ct_cp_sapi_flush.h"

#include "ct_cursor.h"

namespace CT::Checkpoint {

SapiFlush::SapiFlush(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
    if (!needsPayload(pos))
        return;
}

} // namespace CT::Checkpoint
