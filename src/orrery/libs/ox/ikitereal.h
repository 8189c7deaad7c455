#pragma once
// Feed of request-inspection data from the node link, registered as "IKiteReal".

#include "data/kite_functions.h"
#include "data/kite_sql.h"
#include "data/kite_storage.h"
#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

#include <atomic>
#include <cstdint>

namespace VornPHPX {

class OX_EXPORT IKiteReal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The requests (one storage item each, from the first data the node link takes of them until
    // they are stored) that the node link takes while those taken before still wait; past it a
    // request's first data is refused, so that the history's storage queue never drops a request
    // that was taken. Set by the consumer that stores them, before the nodes are heard; read by the
    // node link's worker. Below the storage queue's 50,000 items, leaving room for what no node sent.
    static constexpr int64_t DefaultStorageItems = 40000;
    void setStorageItems(int64_t items) { m_storageItems.store(items, std::memory_order_relaxed); }
    int64_t storageItems() const { return m_storageItems.load(std::memory_order_relaxed); }

signals:
    void functions(const orrery::data::kite::Functions& data);
    void storage(const orrery::data::kite::Storage& data);
    void sql_queries(const orrery::data::kite::SqlQueries& data);

private:
    std::atomic<int64_t> m_storageItems{DefaultStorageItems};
};

} // namespace VornPHPX

#define VornPHPX_IKiteReal_iid ORRERY_IID_PREFIX "VornPHPX.IKiteReal/2.0"
Q_DECLARE_INTERFACE(VornPHPX::IKiteReal, VornPHPX_IKiteReal_iid)
