#pragma once
// The end of an output write.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class SapiWriteEnd : public Base
{
public:
    SapiWriteEnd(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    const char* start() const { return m_start; }

private:
    const char* m_start = nullptr;
};

} // namespace CT::Checkpoint
