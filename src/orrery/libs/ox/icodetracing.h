#pragma once
// The state of code traces, registered as "ICodeTracing" by the code-tracing plug-in.

#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

namespace VornPHPX {

class OX_EXPORT ICodeTracing : public QObject
{
    Q_OBJECT
public:
    // Failed: the processing of the dump failed (the catalogue keeps the reason); tried again at the
    // next start.
    enum TraceStatus : int { NoTrace = 0, Pending = 1, Stored = 2, Processed = 3, Deleted = 4, NoDatabase = 5, Failed = 6 };

    using QObject::QObject;

    virtual int traceStatus(unsigned request_id) = 0;

signals:
    void dump_file_stored(uint request_id);
    void dump_file_processed(uint request_id);
    void dump_file_deleted(uint request_id);
};

} // namespace VornPHPX

#define VornPHPX_ICodeTracing_iid ORRERY_IID_PREFIX "VornPHPX.ICodeTracing/1.0"
Q_DECLARE_INTERFACE(VornPHPX::ICodeTracing, VornPHPX_ICodeTracing_iid)
