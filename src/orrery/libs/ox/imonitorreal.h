#pragma once
// Feed of monitoring events from the node link, registered as "IMonitorReal".

#include "data/monitor_event.h"
#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

#include <atomic>
#include <cstdint>

namespace VornPHPX {

class OX_EXPORT IMonitorReal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The bytes of monitoring events that the node link hands on while what it handed on before is
    // still held on its way to storage; past it the node's events are refused. Set by the consumer
    // that stores them, before the nodes are heard; read by the node link's worker.
    static constexpr int64_t DefaultStorageBound = int64_t(64) << 20;
    // A lone value read for every message: an atomic, not a lock.
    void setStorageBound(int64_t bytes) { m_storageBound.store(bytes, std::memory_order_relaxed); }
    int64_t storageBound() const { return m_storageBound.load(std::memory_order_relaxed); }
    // The events (one storage item each) taken and still held on their way to storage, counted
    // apart for each of StorageQueues queues (the request id modulo their count, as the monitoring
    // store shares requests out among its database threads); past it the node's events for that
    // queue are refused, so that the storage queue never drops an event that was taken. The
    // storage queues hold 50,000 items, split over up to two database threads, and each event can
    // bring its request's bookkeeping as an item of its own: the default leaves each queue room for
    // that and for what no node sent (job-queue events).
    static constexpr int StorageQueues = 2;
    static constexpr int64_t DefaultStorageItems = 12000;
    void setStorageItems(int64_t items) { m_storageItems.store(items, std::memory_order_relaxed); }
    int64_t storageItems() const { return m_storageItems.load(std::memory_order_relaxed); }

signals:
    void monitor_event(const orrery::data::monitor::Event& event);

private:
    std::atomic<int64_t> m_storageBound{DefaultStorageBound};
    std::atomic<int64_t> m_storageItems{DefaultStorageItems};
};

} // namespace VornPHPX

#define VornPHPX_IMonitorReal_iid ORRERY_IID_PREFIX "VornPHPX.IMonitorReal/2.1"
Q_DECLARE_INTERFACE(VornPHPX::IMonitorReal, VornPHPX_IMonitorReal_iid)
