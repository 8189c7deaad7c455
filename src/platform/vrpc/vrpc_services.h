#pragma once
// Service bases of the node protocol's version-3 services: each names its service, enters its
// methods (numbered from 1 in declaration order) into a registry and leaves one virtual handler
// per method.

#include "vrpc.h"

#include "orrery/codetrace.pb.h"
#include "orrery/common.pb.h"
#include "orrery/kite.pb.h"
#include "orrery/monitor.pb.h"
#include "orrery/php.pb.h"

namespace orrery::rpc {

// Shared registration for the bases below: the service's name and its method table.
class ServiceBase : public Service {
public:
    bool register_methods(Registry& registry) override { return registry.add(name(), methods()); }
    bool unregister_methods(Registry& registry) override { return registry.remove(name()); }

protected:
    virtual std::unordered_map<uint32_t, Registry::Handler> methods() = 0;
};

namespace v1 {
class DaemonService : public ServiceBase {
public:
    static constexpr const char* ServiceName = "orrery.rpc.v1.DaemonService";
    enum Method : uint32_t { Login = 1, GetInfo = 2, UpdateNodeData = 3 };
    std::string name() const override { return ServiceName; }

    virtual Status login(CallContext& context, const LoginRequest& request, LoginReply& reply) = 0;
    virtual Status getInfo(CallContext& context, const InfoRequest& request, InfoReply& reply) = 0;
    virtual Status updateNodeData(CallContext& context, const UpdateNodeDataRequest& request,
                                  UpdateNodeDataReply& reply) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        return {{Login, makeHandler(this, &DaemonService::login)},
                {GetInfo, makeHandler(this, &DaemonService::getInfo)},
                {UpdateNodeData, makeHandler(this, &DaemonService::updateNodeData)}};
    }
};
} // namespace v1

namespace php::v1 {
class PhpService : public ServiceBase {
public:
    static constexpr const char* ServiceName = "orrery.rpc.php.v1.PhpService";
    enum Method : uint32_t { GetRequestId = 1, HandleRinit = 2, Notify = 3, HandleRshutdown = 4 };
    std::string name() const override { return ServiceName; }

    virtual Status getRequestId(CallContext& context, const GetRequestIdRequest& request, GetRequestIdReply& reply) = 0;
    virtual Status handleRinit(CallContext& context, const RinitRequest& request, RinitReply& reply) = 0;
    virtual Status notify(CallContext& context, const NotifyRequest& request, NotifyReply& reply) = 0;
    virtual Status handleRshutdown(CallContext& context, const RshutdownRequest& request, RshutdownReply& reply) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        return {{GetRequestId, makeHandler(this, &PhpService::getRequestId)},
                {HandleRinit, makeHandler(this, &PhpService::handleRinit)},
                {Notify, makeHandler(this, &PhpService::notify)},
                {HandleRshutdown, makeHandler(this, &PhpService::handleRshutdown)}};
    }
};
} // namespace php::v1

namespace monitor::v1 {
class MonitorService : public ServiceBase {
public:
    static constexpr const char* ServiceName = "orrery.rpc.monitor.v1.MonitorService";
    enum Method : uint32_t { Notify = 1 };
    std::string name() const override { return ServiceName; }

    virtual Status notify(CallContext& context, const NotifyRequest& request, NotifyReply& reply) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        return {{Notify, makeHandler(this, &MonitorService::notify)}};
    }
};
} // namespace monitor::v1

namespace kite::v1 {
class KiteService : public ServiceBase {
public:
    static constexpr const char* ServiceName = "orrery.rpc.kite.v1.KiteService";
    enum Method : uint32_t { Notify = 1 };
    std::string name() const override { return ServiceName; }

    virtual Status notify(CallContext& context, const NotifyRequest& request, NotifyReply& reply) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        return {{Notify, makeHandler(this, &KiteService::notify)}};
    }
};
} // namespace kite::v1

namespace codetrace::v1 {
class CodetraceService : public ServiceBase {
public:
    static constexpr const char* ServiceName = "orrery.rpc.codetrace.v1.CodetraceService";
    enum Method : uint32_t { Notify = 1, Upload = 2 };
    std::string name() const override { return ServiceName; }

    virtual Status notify(CallContext& context, const NotifyRequest& request, NotifyReply& reply) = 0;
    virtual Status upload(CallContext& context, const UploadRequest& request, UploadReply& reply) = 0;

protected:
    std::unordered_map<uint32_t, Registry::Handler> methods() override
    {
        return {{Notify, makeHandler(this, &CodetraceService::notify)},
                {Upload, makeHandler(this, &CodetraceService::upload)}};
    }
};
} // namespace codetrace::v1

} // namespace orrery::rpc
