/*
 * Adds to the common part only a pointer to the record that opened the include.
 */
#pragma once
// The end of an include.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class IncludeReturn : public Base
{
public:
    IncludeReturn(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    // Null without payload or when the reference could not be read.
    const char* start() const { return m_start; }

private:
    const char* m_start = nullptr;
};

} // namespace CT::Checkpoint
