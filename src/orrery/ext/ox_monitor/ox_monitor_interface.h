#pragma once
// "IMonitor": how other plug-ins (the job queue) hand monitoring their events. The call only emits a
// signal, so it is safe from any thread; the queue receives it on the main thread.

#include <imonitor.h>

#include <QVariant>

namespace Monitor {

class MonitorInterface : public VornPHPX::IMonitor
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IMonitor)
public:
    using VornPHPX::IMonitor::IMonitor;

    void triggerEvent(int event_type, const QVariant& data) override;

signals:
    void event_triggered(int event_type, const QVariant& data);
};

} // namespace Monitor
