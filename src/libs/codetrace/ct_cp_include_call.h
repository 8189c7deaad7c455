#pragma once
// An include of a file.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class IncludeCall : public Base
{
public:
    IncludeCall(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    const StrRef& include() const { return m_include; }

private:
    StrRef m_include;
};

} // namespace CT::Checkpoint
