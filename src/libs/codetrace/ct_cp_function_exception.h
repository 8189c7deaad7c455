#pragma once
// A function or method call left by an exception, with the thrown value.

#include "ct_checkpoint.h"
#include "ct_value.h"

namespace CT::Checkpoint {

class FunctionException : public Base
{
public:
    FunctionException(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    const char* start() const { return m_start; }
    const Value& exception() const { return m_exception; }

private:
    const char* m_start = nullptr;
    Value m_exception;
};

} // namespace CT::Checkpoint
