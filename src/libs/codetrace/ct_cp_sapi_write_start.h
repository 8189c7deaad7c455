#pragma once
// The start of an output write, with the written text.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class SapiWriteStart : public Base
{
public:
    SapiWriteStart(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    const StrRef& body() const { return m_body; }

private:
    StrRef m_body;
};

} // namespace CT::Checkpoint
