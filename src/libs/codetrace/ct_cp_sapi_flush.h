#pragma once
// An output flush; it has no fields of its own but needs at least the common part.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class SapiFlush : public Base
{
public:
    SapiFlush(const File::Iterator& it, Cursor& pos, Storage* storage);
};

} // namespace CT::Checkpoint
