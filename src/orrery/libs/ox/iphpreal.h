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

namespace VornPHPX {

class OX_EXPORT IPhpReal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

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
};

} // namespace VornPHPX

#define VornPHPX_IPhpReal_iid ORRERY_IID_PREFIX "VornPHPX.IPhpReal/2.0"
Q_DECLARE_INTERFACE(VornPHPX::IPhpReal, VornPHPX_IPhpReal_iid)
