#pragma once
// The start of the request: its URLs, host and method.

#include "ct_checkpoint.h"

namespace CT::Checkpoint {

class Startup : public Base
{
public:
    Startup(const File::Iterator& it, Cursor& pos, Storage* storage);

    QTextStream& print(QTextStream& out) const override;

    const StrRef& finalUrl() const { return m_finalUrl; }
    const StrRef& origUri() const { return m_origUri; }
    const StrRef& host() const { return m_host; }
    const StrRef& method() const { return m_method; }

private:
    StrRef m_finalUrl;
    StrRef m_origUri;
    StrRef m_host;
    StrRef m_method;
};

} // namespace CT::Checkpoint
