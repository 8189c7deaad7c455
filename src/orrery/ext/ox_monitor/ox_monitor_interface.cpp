/*
 * Turns a plain call into a signal, leaving the handling to connected receivers.
 */
#include "ox_monitor_interface.h"

namespace Monitor {

void MonitorInterface::triggerEvent(int event_type, const QVariant& data)
{
    emit event_triggered(event_type, data);
}

} // namespace Monitor
