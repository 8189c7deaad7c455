#pragma once
// The readiness of a transport's connections through one epoll set, which one notifier watches on
// Qt's event loop. With a notifier per connection the loop polls every descriptor at every turn and
// delivers each ready one as an event and two signals; here one turn asks the set once and calls
// each ready connection directly. Level-triggered, as notifiers are: what a connection leaves
// unread is reported again at the next turn.

#include <QtGlobal>

#include <memory>
#include <vector>

class QSocketNotifier;

namespace Socket {

class Poller
{
public:
    class Watcher
    {
    public:
        virtual void poll_ready(bool readable, bool writable) = 0;

    protected:
        ~Watcher() = default;
    };

    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Watches the descriptor for what is asked; asked for nothing, it is no longer watched (a
    // peer's hang-up is not reported then, as with disabled notifiers). False when the kernel
    // refuses to watch it.
    bool watch(int descriptor, Watcher* watcher, bool read, bool write);

private:
    void ready();

    struct Entry {
        Watcher* watcher = nullptr;
        quint32 events = 0;
        // Told with every event: an event for a descriptor that was forgotten meanwhile, or
        // already belongs to another connection, is not delivered.
        quint32 generation = 0;
    };

    int m_epoll = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<Entry> m_entries; // by descriptor
    quint32 m_generation = 0;
};

} // namespace Socket
