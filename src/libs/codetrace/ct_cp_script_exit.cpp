/*
 * Builds an exit checkpoint from the common part alone.
 */
#include "ct_cp_script_exit.h"

#include "ct_cursor.h"

namespace CT::Checkpoint {

ScriptExit::ScriptExit(const File::Iterator& it, Cursor& pos, Storage* storage) : Base(it, pos, storage)
{
}

} // namespace CT::Checkpoint
