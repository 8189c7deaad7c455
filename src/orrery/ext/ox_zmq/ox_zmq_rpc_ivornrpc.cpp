/*
 * Connects the other plug-ins to the node link's RPC registry and lets nodes poll for changes by
 * topic. Services register their methods in the registry; topic providers go into a locked table,
 * and a daemon-wide counter numbers the updates. A poll compares the caller's last seen id with
 * that counter first, and asks the providers only when the counter is ahead.
 */
#include "ox_zmq_rpc_ivornrpc.h"

#include <VLogger.h>

namespace ZMQ::rpc {

uint32_t UpdateProvider::changedTopics(uint64_t since) const
{
    // A caller that has seen nothing yet gets every topic bit set, whether or not a provider is
    // registered.
    if (since == 0)
        return 0xFFFFFFFFu;
    if (since >= m_counter.load())
        return 0;
    uint32_t mask = 0;
    QReadLocker locker(&m_lock);
    for (auto it = m_topics.cbegin(); it != m_topics.cend(); ++it) {
        // Topic keys serve as bit masks: changed topics 2 and 4 give 6.
        if (it.value() && it.value()->hasUpdatesSince(since))
            mask |= it.key();
    }
    return mask;
}

bool UpdateProvider::collectUpdates(const orrery::rpc::UpdatesRequest& request, orrery::rpc::UpdatesReply& reply)
{
    const quint64 current = m_counter.load();
    if (request.since() >= current)
        return false;
    const uint32_t mask = request.topics();
    bool filled = false;
    {
        // Providers run under the read lock, so they must not register or remove a topic from
        // inside fillUpdates: the write lock would wait for this very reader.
        QReadLocker locker(&m_lock);
        for (auto it = m_topics.cbegin(); it != m_topics.cend(); ++it) {
            // A topic is skipped if it has a bit outside the mask; mask 0 selects all topics. With
            // mask 6, key 2 passes, while keys 1 and 5 are left out.
            if (mask != 0 && (it.key() & ~mask) != 0)
                continue;
            if (it.value() && it.value()->fillUpdates(request, reply))
                filled = true;
        }
    }
    if (!filled)
        return false;
    reply.set_first_update_id(request.since());
    reply.set_last_update_id(m_counter.load());
    return true;
}

void UpdateProvider::setTopic(quint32 topic, orrery::rpc::TopicUpdateProvider* provider)
{
    // A provider already set for the topic is replaced. The table does not own the pointers, so a
    // provider has to be removed before it is destroyed.
    QWriteLocker locker(&m_lock);
    m_topics.insert(topic, provider);
}

void UpdateProvider::removeTopic(quint32 topic)
{
    // Waits for running polls to leave the table, so none of them still uses the provider once
    // this returns.
    QWriteLocker locker(&m_lock);
    m_topics.remove(topic);
}

VornRPC::VornRPC() : m_registry(orrery::rpc::Registry::make()), m_updates(std::make_unique<UpdateProvider>()) {}

VornRPC::~VornRPC() = default;

bool VornRPC::registerService(orrery::rpc::Service* service)
{
    if (!service)
        return false;
    const bool ok = service->register_methods(*m_registry);
    if (ok)
        VLOG(VLogger::Info, "Registered RPC service '{}' in the Orrery v3 RPC server", service->name());
    else
        VLOG(VLogger::Error, "Failed to register RPC service '{}' in the Orrery v3 RPC server", service->name());
    return ok;
}

bool VornRPC::unregisterService(orrery::rpc::Service* service)
{
    return service && service->unregister_methods(*m_registry);
}

bool VornRPC::registerUpdateProvider(int topic, orrery::rpc::TopicUpdateProvider* provider)
{
    m_updates->setTopic(static_cast<quint32>(topic), provider);
    return true;
}

void VornRPC::unregisterUpdateProvider(int topic)
{
    m_updates->removeTopic(static_cast<quint32>(topic));
}

// The counter starts at 1, so the first call returns 2 and a node that last saw 1 finds something
// new.
quint64 VornRPC::nextUpdateId()
{
    return m_updates->nextUpdateId();
}

} // namespace ZMQ::rpc
