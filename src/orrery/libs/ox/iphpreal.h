#pragma once
// Feed of PHP request data from the node link, registered as "IPhpReal". Signals only; they are
// delivered on the main thread, in the order of emission.

#include "data/php_error.h"
#include "data/php_headers.h"
#include "data/php_post_data.h"
#include "data/php_request_id.h"
#include "data/php_response_body.h"
#include "data/php_rinit.h"
#include "data/php_rshutdown.h"
#include "data/php_superglobals.h"
#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

#include <atomic>
#include <cstdint>

namespace VornPHPX {

class OX_EXPORT IPhpReal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The bytes of request data (this feed's and "IKiteReal"'s) that the node link hands on while
    // what it handed on before is still held on its way to storage; past it the node's messages are
    // refused. Set by the consumer that stores them, before the nodes are heard; read by the node
    // link's worker.
    static constexpr int64_t DefaultStorageBound = int64_t(128) << 20;
    // A lone value read for every message: an atomic, not a lock.
    void setStorageBound(int64_t bytes) { m_storageBound.store(bytes, std::memory_order_relaxed); }
    int64_t storageBound() const { return m_storageBound.load(std::memory_order_relaxed); }

signals:
    void rinit(orrery::data::php::RequestId id);
    void rinit_data(const orrery::data::php::RInit& data);
    void request_headers(const orrery::data::php::RequestHeaders& data);
    void post_data(const orrery::data::php::PostData& data);
    void superglobals(const orrery::data::php::Superglobals& data);
    void php_error(const orrery::data::php::ErrorData& data);
    void job_scheduled(orrery::data::php::RequestId request_id, qint64 job_id);
    void superglobals_changed(const orrery::data::php::Superglobals& data);
    void response_headers(const orrery::data::php::ResponseHeaders& data);
    void response_body(const orrery::data::php::ResponseBody& data);
    void rshutdown_data(const orrery::data::php::RShutdown& data);
    // Also for a request that the node link dropped after the request time-out.
    void rshutdown(orrery::data::php::RequestId id);

private:
    std::atomic<int64_t> m_storageBound{DefaultStorageBound};
};

} // namespace VornPHPX

#define VornPHPX_IPhpReal_iid ORRERY_IID_PREFIX "VornPHPX.IPhpReal/2.1"
Q_DECLARE_INTERFACE(VornPHPX::IPhpReal, VornPHPX_IPhpReal_iid)
