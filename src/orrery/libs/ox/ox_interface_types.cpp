// Value types that the interface signals carry between threads, registered under the names that
// the signals use.

#include "iconfig.h"
#include "jq_status.h"
#include "monitor_jobqueue_event.h"

namespace {

const struct InterfaceTypes {
    InterfaceTypes()
    {
        qRegisterMetaType<VornPHPX::IConfig::ConfID_t>("VornPHPX::IConfig::ConfID_t");
        qRegisterMetaType<JQ::Queue::Status>("JQ::Queue::Status");
        qRegisterMetaType<JQ::Job::Status>("JQ::Job::Status");
        // Both the job queue and monitoring load libox, so they name this one type id.
        qRegisterMetaType<Monitor::JobQueueEvent>("Monitor::JobQueueEvent");
    }
} interfaceTypes;

} // namespace
