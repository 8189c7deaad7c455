#pragma once
// The sending of the headers: the response code and status line.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class SapiSendHeaders : public Base
{
public:
    SapiSendHeaders(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    int32_t responseCode() const { return m_responseCode; }
    const StrRef& statusLine() const { return m_statusLine; }

private:
    int32_t m_responseCode = 0;
    StrRef m_statusLine;
};

} // namespace CT::Checkpoint
