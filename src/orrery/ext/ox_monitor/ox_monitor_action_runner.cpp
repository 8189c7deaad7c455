/*
 * Holds the state common to all action runners; recording an error also takes back the runner's
 * readiness.
 */
#include "ox_monitor_action_runner.h"

namespace Monitor {

ActionRunner::ActionRunner(qint64 event_id, const Action& action, QObject* parent)
    : QObject(parent), m_event_id(event_id), m_action(&action), m_target(action.target)
{
}

void ActionRunner::set_error(const QString& text)
{
    m_ready = false;
    m_error = text;
}

} // namespace Monitor
