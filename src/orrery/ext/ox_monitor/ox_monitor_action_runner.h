#pragma once
// One action of a stored event on its way out: prepared (checked) when it is made, then run once
// with the id of the action's row; it reports the outcome to be written into that row.

#include "ox_monitor_rule.h"

#include <QByteArray>
#include <QObject>
#include <QString>

namespace Monitor {

class ActionRunner : public QObject
{
    Q_OBJECT
public:
    // The action is read only while the runner is prepared and started.
    ActionRunner(qint64 event_id, const Action& action, QObject* parent = nullptr);

    // Sends the action; false (with error()) when it could not be started.
    virtual bool run(qint64 action_id) = 0;

    bool ready() const { return m_ready; }
    const QString& error() const { return m_error; }
    qint64 event_id() const { return m_event_id; }

signals:
    // The status to write into the action's row.
    void finished(qlonglong action_id, QString status);

protected:
    void set_ready() { m_ready = true; }
    // Not ready, for the reason given.
    void set_error(const QString& text);

    const Action& action() const { return *m_action; }
    const QByteArray& target() const { return m_target; }

private:
    bool m_ready = false;
    QString m_error;
    qint64 m_event_id;
    const Action* m_action;
    QByteArray m_target;
};

} // namespace Monitor
