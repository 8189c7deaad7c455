#pragma once
// A script exit; it has no fields of its own and may have no payload.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class ScriptExit : public Base
{
public:
    ScriptExit(const File::Iterator& it, Cursor& pos, Storage* storage);
};

} // namespace CT::Checkpoint
