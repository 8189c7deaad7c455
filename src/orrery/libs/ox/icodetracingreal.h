#pragma once
// Feed of code-trace data from the node link, registered as "ICodeTracingReal".

#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"
#include "data/php_request_id.h"
#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

namespace VornPHPX {

class OX_EXPORT ICodeTracingReal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void requested(orrery::data::php::RequestId id);
    void header(const orrery::data::codetrace::Header& data);
    void data(const orrery::data::codetrace::Data& data);
    void add_data(const orrery::data::codetrace::AddData& data);
};

} // namespace VornPHPX

#define VornPHPX_ICodeTracingReal_iid ORRERY_IID_PREFIX "VornPHPX.ICodeTracingReal/2.0"
Q_DECLARE_INTERFACE(VornPHPX::ICodeTracingReal, VornPHPX_ICodeTracingReal_iid)
