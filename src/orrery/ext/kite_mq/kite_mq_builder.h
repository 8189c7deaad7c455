#pragma once
// The live feed's notifications, made into text off the main thread. The document of a large
// request's headers or superglobals (up to the data bound each, hundreds of thousands of entries)
// takes the main thread long enough to hold up every other caller; one thread of the feed's own
// builds the documents and their compact JSON in the order they were posted, and hands the texts
// back to the owner's thread in the same order, where only the bytes go to the session. The queue is
// bounded in notifications and in bytes (what a waiting one is estimated to hold, what a built one
// holds): past either bound new notifications are dropped, counted and told in one warning per
// interval. What waits counts in the process's tally of what waits for readers.

#include <ox_output_bound.h>
#include <ox_rate_warning.h>

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <thread>

namespace KiteMQ {

class Builder : public QObject
{
    Q_OBJECT
public:
    // The texts of one notification or more (compact JSON); runs on the builder's thread.
    using Make = std::function<QList<QByteArray>()>;
    // Hands them on; runs on the owner's thread.
    using Send = std::function<void(const QList<QByteArray>& texts)>;

    // Notifications waiting to be built or to be handed on, at most: a stalled owner's thread
    // holds up the built ones too.
    static constexpr std::size_t Capacity = 10000;
    // Their bytes, at most; a notification alone is taken whatever its size (the node link bounds
    // the data it is built from).
    static constexpr qint64 MaxBytes = qint64(128) << 20;
    static constexpr qint64 WarningIntervalMs = 10000;

    explicit Builder(QObject* parent = nullptr);
    ~Builder() override;

    void start();
    // Queues a notification whose data is estimated at `cost` bytes until it is built; false when
    // the queue is full.
    bool post(Make make, Send send, qint64 cost = 0);
    // Waits until what was posted so far is built, then sends it on the calling (owner's) thread.
    void flush();
    // Ends the thread; what is queued or built and not yet sent is dropped.
    void stop();
    qint64 dropped() const;
    // What waits: estimated for the notifications not yet built, counted for the built ones.
    qint64 bytes() const;

private:
    struct Item {
        Make make;
        Send send;
        qint64 cost = 0;
    };
    struct Built {
        Send send;
        QList<QByteArray> texts;
        qint64 bytes = 0;
    };

    void run();
    // Owner's thread: sends everything built so far, in order.
    void deliver();

    mutable QMutex m_lock;
    QWaitCondition m_wake;
    QWaitCondition m_idle;
    std::deque<Item> m_queue;
    std::deque<Built> m_built;
    bool m_busy = false;
    bool m_stopping = false;
    // An event is on its way to deliver what is built.
    bool m_posted = false;
    qint64 m_bytes = 0;
    VornPHPX::OutputBound::Unsent m_unsent; // m_bytes, told under the lock
    qint64 m_dropped = 0;
    // The first drop of an interval told in full, the others counted (told at the next interval
    // and at the end).
    Orrery::RateWarning m_fullWarning{"The live feed's queue dropped notifications", WarningIntervalMs};
    std::thread m_thread;
};

} // namespace KiteMQ
