#pragma once
// The source of PHP request ids, registered as "IPhpRequest" by the request-inspection history.

#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

namespace VornPHPX {

class OX_EXPORT IPhpRequest : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The current value of a persistent counter, which then advances; after 2147483647 it
    // continues at 1. Locked by the implementation, so the node link's worker thread may call it.
    // 0 only while no id has been loaded yet.
    virtual unsigned int nextRequestId() = 0;
};

} // namespace VornPHPX

#define VornPHPX_IPhpRequest_iid ORRERY_IID_PREFIX "VornPHPX.IPhpRequest/1.0"
Q_DECLARE_INTERFACE(VornPHPX::IPhpRequest, VornPHPX_IPhpRequest_iid)
