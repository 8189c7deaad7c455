#pragma once
// The return of a function or method call, with its value.

#include "ct_checkpoint.h"
#include "ct_value.h"

namespace CT::Checkpoint {

class FunctionReturn : public Base
{
public:
    FunctionReturn(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    // The record of the opening call; null when the reference names none.
    const char* start() const { return m_start; }
    const Value& returnValue() const { return m_returnValue; }

private:
    const char* m_start = nullptr;
    Value m_returnValue;
};

} // namespace CT::Checkpoint
