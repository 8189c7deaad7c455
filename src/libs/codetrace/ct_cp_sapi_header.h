#pragma once
// A header operation: replace, add, delete (each with its header line), delete all, set status.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class SapiHeader : public Base
{
public:
    SapiHeader(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    uint8_t op() const { return m_op; }
    const StrRef& header() const { return m_header; }

private:
    uint8_t m_op = 0;
    StrRef m_header;
};

} // namespace CT::Checkpoint
