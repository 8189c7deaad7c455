#pragma once
// Events into monitoring from other plug-ins, registered as "IMonitor" by the monitoring plug-in.

#include "ox_export.h"
#include "ox_version.h"

#include <QObject>
#include <QVariant>

namespace VornPHPX {

class OX_EXPORT IMonitor : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Any thread; the event type and the record in the variant are monitoring's. Reports nothing back.
    virtual void triggerEvent(int type, const QVariant& data) = 0;
};

} // namespace VornPHPX

// "::" between namespace and name, unlike the other identifiers; the same in every deliverable.
#define VornPHPX_IMonitor_iid ORRERY_IID_PREFIX "VornPHPX::IMonitor/1.0"
Q_DECLARE_INTERFACE(VornPHPX::IMonitor, VornPHPX_IMonitor_iid)
