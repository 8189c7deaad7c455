/*
 * Builds the shutdown checkpoint from the common part alone.
 */
#include "ct_cp_shutdown.h"

#include "ct_cursor.h"

namespace CT::Checkpoint {

Shutdown::Shutdown(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
}

} // namespace CT::Checkpoint
