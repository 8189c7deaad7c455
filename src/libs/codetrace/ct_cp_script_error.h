#pragma once
// A script error: its number and message.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class ScriptError : public Base
{
public:
    ScriptError(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    int32_t errorNum() const { return m_errorNum; }
    const StrRef& errorMessage() const { return m_errorMessage; }

private:
    int32_t m_errorNum = 0;
    StrRef m_errorMessage;
};

} // namespace CT::Checkpoint
