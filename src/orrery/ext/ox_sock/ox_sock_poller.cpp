#include "ox_sock_poller.h"

#include <QSocketNotifier>

#include <VLogger.h>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

namespace Socket {

namespace {
// Events taken per turn of the loop; the rest are reported again at the next turn.
constexpr int k_events_per_turn = 64;
} // namespace

Poller::Poller() : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
{
    if (m_epoll < 0) {
        VLOG(VLogger::Error, "Cannot create the connections' epoll set: {}", std::strerror(errno));
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_epoll, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { ready(); });
}

Poller::~Poller()
{
    // The notifier goes before the descriptor it watches.
    m_notifier.reset();
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool Poller::watch(int descriptor, Watcher* watcher, bool read, bool write)
{
    if (descriptor < 0 || m_epoll < 0)
        return false;
    if (size_t(descriptor) >= m_entries.size())
        m_entries.resize(size_t(descriptor) + 1);
    Entry& entry = m_entries[size_t(descriptor)];
    const quint32 events = (read ? quint32(EPOLLIN) : 0u) | (write ? quint32(EPOLLOUT) : 0u);
    if (events == 0) {
        if (entry.events != 0)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, descriptor, nullptr);
        entry = Entry();
        return true;
    }
    if (entry.events == events && entry.watcher == watcher)
        return true;
    const bool added = entry.events == 0;
    const quint32 generation = added ? ++m_generation : entry.generation;
    epoll_event event{};
    event.events = events;
    event.data.u64 = (quint64(generation) << 32) | quint32(descriptor);
    if (::epoll_ctl(m_epoll, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, descriptor, &event) != 0)
        return false;
    entry.watcher = watcher;
    entry.events = events;
    entry.generation = generation;
    return true;
}

void Poller::ready()
{
    epoll_event events[k_events_per_turn];
    int count = 0;
    do
        count = ::epoll_wait(m_epoll, events, k_events_per_turn, 0);
    while (count < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) {
        const auto descriptor = size_t(quint32(events[i].data.u64));
        const auto generation = quint32(events[i].data.u64 >> 32);
        // Looked up for every event: an earlier one's handler may have forgotten or closed this one.
        if (descriptor >= m_entries.size())
            continue;
        const Entry entry = m_entries[descriptor];
        if (!entry.watcher || entry.generation != generation)
            continue;
        const quint32 got = events[i].events;
        // A hang-up or an error goes to what is watched: the read or the write then finds it.
        const bool broken = got & (EPOLLHUP | EPOLLERR);
        entry.watcher->poll_ready((entry.events & EPOLLIN) && ((got & EPOLLIN) || broken),
                                  (entry.events & EPOLLOUT) && ((got & EPOLLOUT) || broken));
    }
}

} // namespace Socket
