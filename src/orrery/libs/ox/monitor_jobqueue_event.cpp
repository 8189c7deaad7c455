/*
 * Allocates the payload at construction, so a new record is never null.
 */
#include "monitor_jobqueue_event.h"

namespace Monitor {

JobQueueEvent::JobQueueEvent() : d(new Data) {}

} // namespace Monitor
