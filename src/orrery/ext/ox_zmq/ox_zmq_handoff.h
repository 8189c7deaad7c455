#pragma once
// Records on their way from the socket worker to the main thread. The worker appends; one posted
// event carries everything appended until the main thread takes it, so that a busy main thread
// takes many records per wake-up instead of one queued call each. Records are delivered on the
// main thread in the order they were appended.

#include <QMutex>
#include <QObject>

#include <functional>
#include <vector>

namespace ZMQ {

class Handoff : public QObject {
    Q_OBJECT
public:
    using Delivery = std::function<void()>;

    explicit Handoff(QObject* parent = nullptr) : QObject(parent) {}

    // Any thread: the delivery runs later on this object's thread. When this returns, the record
    // is taken: it reaches the main thread's receivers whatever the worker does next.
    void post(Delivery delivery);
    // This object's thread: runs every delivery appended so far, and those appended meanwhile.
    void deliver();

protected:
    // One batch per event, then a new event for what came meanwhile: a worker that appends faster
    // than the main thread delivers does not keep the main thread's other work waiting.
    bool event(QEvent* event) override;

private:
    // Runs what is appended now; true when more came meanwhile (an event is still counted as posted).
    bool deliver_batch();

    QMutex m_lock;
    std::vector<Delivery> m_pending;
    // An event is on its way and will take whatever is appended before it runs.
    bool m_posted = false;
    // Main thread only.
    std::vector<Delivery> m_batch;
    bool m_delivering = false;
};

} // namespace ZMQ
