#pragma once
// The end of the request; it has no fields of its own and may have no payload.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class Shutdown : public Base
{
public:
    Shutdown(const File::Iterator& it, Cursor& pos, Storage* storage);
};

} // namespace CT::Checkpoint
