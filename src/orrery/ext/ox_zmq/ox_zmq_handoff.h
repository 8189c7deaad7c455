#pragma once
// Records on their way from the socket worker to the main thread. The worker appends; one posted
// event carries everything appended until the main thread takes it, so that a busy main thread
// takes many records per wake-up instead of one queued call each. Records are delivered on the
// main thread in the order they were appended.

#include <QMutex>
#include <QObject>
#include <QThread>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ZMQ {

// A call kept in place: the receiver, its signal and the record's handle do not fit the small
// buffer of a std::function, which would then allocate (and free) once for every record. Larger
// or throwing-to-move calls are kept on the heap.
class Delivery {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Delivery>>>
    Delivery(F&& call) // NOLINT(google-explicit-constructor): a lambda is what is posted
    {
        using Call = std::decay_t<F>;
        if constexpr (sizeof(Call) <= k_size && alignof(Call) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<Call>) {
            ::new (static_cast<void*>(m_storage)) Call(std::forward<F>(call));
            m_ops = &k_ops<Call>;
        } else {
            using Held = std::unique_ptr<Call>;
            ::new (static_cast<void*>(m_storage)) Held(std::make_unique<Call>(std::forward<F>(call)));
            m_ops = &k_held_ops<Call>;
        }
    }
    Delivery(Delivery&& other) noexcept : m_ops(other.m_ops) { m_ops->move(other.m_storage, m_storage); }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery() { m_ops->destroy(m_storage); }

    void operator()() { m_ops->call(m_storage); }

private:
    static constexpr std::size_t k_size = 48;
    struct Ops {
        void (*call)(void*);
        void (*move)(void* from, void* to); // constructs `to`; `from` is destroyed as moved-from
        void (*destroy)(void*);
    };
    template <class T>
    static void move_into(void* from, void* to)
    {
        ::new (to) T(std::move(*static_cast<T*>(from)));
    }
    template <class T>
    static void destroy(void* p)
    {
        static_cast<T*>(p)->~T();
    }
    template <class Call>
    static constexpr Ops k_ops = {[](void* p) { (*static_cast<Call*>(p))(); }, &move_into<Call>, &destroy<Call>};
    template <class Call>
    static constexpr Ops k_held_ops = {[](void* p) { (**static_cast<std::unique_ptr<Call>*>(p))(); },
                                       &move_into<std::unique_ptr<Call>>, &destroy<std::unique_ptr<Call>>};

    alignas(std::max_align_t) unsigned char m_storage[k_size];
    const Ops* m_ops;
};

class Handoff : public QObject {
    Q_OBJECT
public:
    explicit Handoff(QObject* parent = nullptr) : QObject(parent) {}

    // Any thread: the delivery runs later on this object's thread. When this returns, the record
    // is taken: it reaches the main thread's receivers whatever the worker does next.
    void post(Delivery delivery);
    // Posts from the thread leave the wake-up of this object's thread owed until that thread calls
    // flush(): a worker that takes many messages in a row then wakes the main thread once for all
    // of them, not once a record. Set before the thread posts.
    void defer_wakeups_from(QThread* thread) { m_deferring = thread; }
    // The deferring thread, before it waits for more to do: wakes this object's thread when it
    // posted since.
    void flush();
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
    // An event is on its way and will take whatever is appended before it runs, or is owed by
    // the deferring thread.
    bool m_posted = false;
    QThread* m_deferring = nullptr;
    // The deferring thread set m_posted without posting the event: its flush, or another thread's
    // post, posts it. Under m_lock.
    bool m_owed = false;
    // Main thread only.
    std::vector<Delivery> m_batch;
    bool m_delivering = false;
};

} // namespace ZMQ
