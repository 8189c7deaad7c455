#pragma once
// The lock over the node link's shared state (the request tracker, the dump intake, the RPC
// server's client records): one message is handled under it at a time, whichever thread handles
// it, the socket worker or a decode thread. A decode needs none of that state, so it runs outside
// the lock: a huge frame's decode holds up no other node's message.

#include <QMutex>

#include <utility>

namespace ZMQ {

class LinkLock {
public:
    LinkLock() = default;
    LinkLock(const LinkLock&) = delete;
    LinkLock& operator=(const LinkLock&) = delete;

    // Holds the lock on this thread for its scope.
    class Held {
    public:
        explicit Held(LinkLock& lock);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        LinkLock& m_lock;
        LinkLock* m_outer;
    };

    // Lets go of the lock that this thread holds, if any, for its scope. What was looked up under
    // the lock before (a tracked request) must be looked up again after it.
    class Outside {
    public:
        Outside();
        ~Outside();
        Outside(const Outside&) = delete;
        Outside& operator=(const Outside&) = delete;

    private:
        LinkLock* m_lock;
    };

    // Lets go of `value` outside the lock when its scope ends, by whichever path: what a huge
    // frame decodes to is many small blocks, and freeing them takes about as long as making them.
    // Declared right after the value, so that it goes first.
    template <class T> class FreedOutside {
    public:
        explicit FreedOutside(T& value) : m_value(value) {}
        ~FreedOutside()
        {
            const Outside outside;
            [[maybe_unused]] const T gone = std::move(m_value);
        }
        FreedOutside(const FreedOutside&) = delete;
        FreedOutside& operator=(const FreedOutside&) = delete;

    private:
        T& m_value;
    };

private:
    QMutex m_mutex;
};

} // namespace ZMQ
