#pragma once
// A single-shot timer for periods of any length. QTimer counts milliseconds in an int, so a period
// beyond about 24.8 days would wrap into a short or negative one; this timer waits such a period in
// steps of at most a day and fires once, when the whole period has passed.

#include "ox_export.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace VornPHPX {

class OX_EXPORT LongTimer : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds MAX_STEP = std::chrono::hours(24);

    explicit LongTimer(QObject* parent = nullptr, std::chrono::milliseconds max_step = MAX_STEP);

    // (Re)starts the period from now; a negative period counts as 0.
    void start(std::chrono::milliseconds period);
    void stop();
    bool isActive() const { return m_timer.isActive(); }
    // The period of the last start, in milliseconds.
    qint64 interval() const { return m_period.count(); }
    // What is left of the period; 0 when the timer is stopped.
    std::chrono::milliseconds remaining() const;

signals:
    void timeout();

private:
    void step();

    QTimer m_timer;
    QDeadlineTimer m_deadline;
    std::chrono::milliseconds m_period{0};
    std::chrono::milliseconds m_max_step;
};

} // namespace VornPHPX
