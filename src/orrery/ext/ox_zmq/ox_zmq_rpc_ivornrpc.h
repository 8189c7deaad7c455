#pragma once
// The node link's one RPC registry as the other plug-ins see it (IVornRPC), and the update
// provider that keeps the daemon-wide update counter and the table of topic providers that the
// nodes poll.

#include "ivornrpc.h"

#include <vrpc.h>

#include <QHash>
#include <QReadWriteLock>

#include <atomic>
#include <memory>

namespace ZMQ::rpc {

class UpdateProvider : public orrery::rpc::UpdateProvider {
public:
    uint64_t currentUpdateId() const override { return m_counter.load(); }
    uint32_t changedTopics(uint64_t since) const override;
    bool collectUpdates(const orrery::rpc::UpdatesRequest& request, orrery::rpc::UpdatesReply& reply) override;

    quint64 nextUpdateId() { return m_counter.fetch_add(1) + 1; }
    void setTopic(quint32 topic, orrery::rpc::TopicUpdateProvider* provider);
    void removeTopic(quint32 topic);

private:
    std::atomic<quint64> m_counter{1};
    // Plug-ins loaded after the node link register while the worker polls: guarded.
    mutable QReadWriteLock m_lock;
    QHash<quint32, orrery::rpc::TopicUpdateProvider*> m_topics;
};

class VornRPC : public VornPHPX::IVornRPC {
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IVornRPC)
public:
    VornRPC();
    ~VornRPC() override;

    bool registerService(orrery::rpc::Service* service) override;
    bool unregisterService(orrery::rpc::Service* service) override;
    bool registerUpdateProvider(int topic, orrery::rpc::TopicUpdateProvider* provider) override;
    void unregisterUpdateProvider(int topic) override;
    quint64 nextUpdateId() override;

    const std::shared_ptr<orrery::rpc::Registry>& registry() const { return m_registry; }
    UpdateProvider* updateProvider() const { return m_updates.get(); }

private:
    std::shared_ptr<orrery::rpc::Registry> m_registry;
    std::unique_ptr<UpdateProvider> m_updates;
};

} // namespace ZMQ::rpc
