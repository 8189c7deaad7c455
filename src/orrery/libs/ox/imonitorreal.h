#pragma once
// Feed of monitoring events from the node link, registered as "IMonitorReal".

#include "data/monitor_event.h"
#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

namespace VornPHPX {

class OX_EXPORT IMonitorReal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void monitor_event(const orrery::data::monitor::Event& event);
};

} // namespace VornPHPX

#define VornPHPX_IMonitorReal_iid ORRERY_IID_PREFIX "VornPHPX.IMonitorReal/2.0"
Q_DECLARE_INTERFACE(VornPHPX::IMonitorReal, VornPHPX_IMonitorReal_iid)
