#pragma once
// The node link's v3 RPC server as other plug-ins see it: they add their RPC services and the
// providers of the update topics that the nodes poll. Registered as "IVornRPC" by the node link.

#include "ox_export.h"
#include "ox_version.h"

#include <QObject>

#include <string_view>

namespace orrery::rpc {
class Service;             // common base of the RPC framework's service classes
class TopicUpdateProvider; // provider of one update topic
} // namespace orrery::rpc

namespace VornPHPX {

class OX_EXPORT IVornRPC : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The service stays owned by the caller.
    virtual bool registerService(orrery::rpc::Service* service) = 0;
    virtual bool unregisterService(orrery::rpc::Service* service) = 0;
    // Enters or replaces the provider of a topic (a bit of the 32-bit topic mask).
    virtual bool registerUpdateProvider(int topic, orrery::rpc::TopicUpdateProvider* provider) = 0;
    virtual void unregisterUpdateProvider(int topic) = 0;
    // Advances the daemon-wide update counter atomically; safe from any thread.
    virtual quint64 nextUpdateId() = 0;
};

} // namespace VornPHPX

// Unlike the others, this identifier is the first label of the system prefix followed by a
// lower-case namespace; both sides use this very string.
#define VornPHPX_IVornRPC_iid "org.vornphpx.IVornRPC/1.0"
Q_DECLARE_INTERFACE(VornPHPX::IVornRPC, VornPHPX_IVornRPC_iid)

static_assert(std::string_view(ORRERY_IID_PREFIX).substr(0, std::string_view(ORRERY_IID_PREFIX).find('.') + 1) ==
                  std::string_view(VornPHPX_IVornRPC_iid).substr(0, std::string_view(ORRERY_IID_PREFIX).find('.') + 1),
              "the IVornRPC identifier must start with the first label of the identifier prefix");
